// Binding a family's weights from a table: each row names a tensor (a
// pattern with the layer index for per-layer rows), the record member that
// receives it, the element types it may have and its shape in the family's
// extents. Rows bind in table order and the first failure stops the binder
// with the shared check's line, so that no ill-shaped weight reaches a graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "auralith.h"
#include "ggml.h"

namespace auralith {

// The element types a weight may have: matrices of products (float and the
// quantised types the families accept), convolution kernels, float32, and
// any type whose rows the tensor library can both read and multiply.
enum class WeightKind : uint8_t { matrix, conv, f32, any_matrix };

// The element types a weight of that kind may have.
const ggml_type *weight_types(WeightKind kind, size_t &n);

// A named size of the family (its index in the binder's extent list).
struct Sym {
    int32_t index;
};

// One extent of a shape: a constant, or a family size times a factor.
struct Extent {
    int32_t symbol = -1;
    int64_t value = 1;
    constexpr Extent(int64_t constant) : value(constant) {}  // NOLINT: constants read as numbers in the tables
    constexpr Extent(Sym s, int64_t factor = 1) : symbol(s.index), value(factor) {}  // NOLINT: likewise
};
constexpr Extent operator*(int64_t factor, Sym s) { return Extent(s, factor); }

struct TensorRow {
    const char *name;
    size_t slot;  // offsetof the member in the record the table binds
    WeightKind kind;
    uint8_t rank;
    Extent shape[4];
};

// A row of a table over Record, its shape innermost first.
#define AURALITH_TENSOR_ROW(Record, member, name, kind, ...) \
    ::auralith::tensor_row(name, offsetof(Record, member), ::auralith::WeightKind::kind, {__VA_ARGS__})

constexpr TensorRow tensor_row(const char *name, size_t slot, WeightKind kind, std::initializer_list<Extent> shape) {
    TensorRow r{name, slot, kind, uint8_t(shape.size()), {Extent(1), Extent(1), Extent(1), Extent(1)}};
    size_t i = 0;
    for (const Extent &e : shape) {
        if (i < 4) r.shape[i] = e;
        ++i;
    }
    return r;
}

class TensorBinder {
public:
    // extents: the family's named sizes, indexed by the rows' symbols.
    TensorBinder(ggml_context *ctx, const char *owner, const int64_t *extents, size_t n_extents)
        : ctx_(ctx), owner_(owner), extents_(extents), n_extents_(n_extents) {}

    // Binds rows [rows, rows + n) into record; per-layer rows are named
    // prefix (a pattern with one %d, the layer) followed by the row's name.
    template <class Record, size_t N>
    bool bind(Record &record, const TensorRow (&rows)[N], const char *prefix = nullptr, int32_t layer = 0) {
        return bind_rows(reinterpret_cast<unsigned char *>(&record), rows, N, prefix, layer);
    }

    // One tensor outside a table.
    ggml_tensor *get(const std::string &name, WeightKind kind, std::initializer_list<int64_t> shape);

    bool failed() const { return failed_; }
    auralith_status status() const { return failed_ ? AURALITH_STATUS_GGUF_LOAD_ERROR : AURALITH_STATUS_OK; }

private:
    bool bind_rows(unsigned char *record, const TensorRow *rows, size_t n, const char *prefix, int32_t layer);

    ggml_context *ctx_;
    const char *owner_;
    const int64_t *extents_;
    size_t n_extents_;
    bool failed_ = false;
};

}  // namespace auralith
