/*
 * Looks up weights by name, has their type and shape checked, and stores the tensor pointers in a
 * family's record. A row's kind selects the list of accepted types, and its extents are resolved
 * against the family's sizes before the shared check sees them. The failed_ flag is shared by
 * bind_rows and get and is never cleared, so a caller may chain many binds and test the outcome
 * once at the end.
 */
#include "model/tensor_binder.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "blocks/graph_ops.h"
#include "ggml-cpu.h"

namespace auralith {
namespace {

constexpr ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                 GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                 GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
constexpr ggml_type kConv[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr ggml_type kF32[] = {GGML_TYPE_F32};

// Every type with a conversion to float (row lookups) and a dot product on
// the CPU (the products): what a table taken in any type can still compute.
const std::vector<ggml_type> &computable_types() {
    // Built once on first use and never changed afterwards, so the data pointer that weight_types
    // hands out stays valid.
    static const std::vector<ggml_type> types = [] {
        std::vector<ggml_type> v = {GGML_TYPE_F32};
        for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
            const ggml_type type = ggml_type(t);
            // F32 is already in the list, and type numbers without a block size stand for no
            // usable type.
            if (type == GGML_TYPE_F32 || ggml_blck_size(type) < 1 || !ggml_get_type_traits(type)->to_float) continue;
            if (ggml_get_type_traits_cpu(type)->vec_dot) v.push_back(type);
        }
        return v;
    }();
    return types;
}

}  // namespace

// Sets n on every path and returns a list with static lifetime, which the caller must not free.
// The f32 kind leaves the switch for the shared ending.
const ggml_type *weight_types(WeightKind kind, size_t &n) {
    switch (kind) {
        case WeightKind::matrix:
            n = std::size(kMatrix);
            return kMatrix;
        case WeightKind::conv:
            n = std::size(kConv);
            return kConv;
        case WeightKind::any_matrix:
            n = computable_types().size();
            return computable_types().data();
        case WeightKind::f32:
            break;
    }
    n = std::size(kF32);
    return kF32;
}

ggml_tensor *TensorBinder::get(const std::string &name, WeightKind kind, std::initializer_list<int64_t> shape) {
    if (failed_) return nullptr;
    size_t n_types = 0;
    const ggml_type *types = weight_types(kind, n_types);
    ggml_tensor *t = get_tensor_checked(ctx_, name.c_str(), types, n_types, shape.begin(), shape.size(), owner_);
    if (!t) failed_ = true;
    return t;
}

bool TensorBinder::bind_rows(unsigned char *record, const TensorRow *rows, size_t n, const char *prefix,
                             int32_t layer) {
    char name[192];
    for (size_t i = 0; i < n && !failed_; ++i) {
        const TensorRow &row = rows[i];
        int used = 0;
        if (prefix) used = std::snprintf(name, sizeof name, prefix, layer);
        // Keeps the remaining size below from wrapping around when the prefix fails to format or
        // fills the buffer. Normally a prefix "enc.%d." with layer 3 gives used = 6, and the row
        // name "w" completes "enc.3.w".
        if (used < 0 || size_t(used) >= sizeof name) used = 0;
        std::snprintf(name + used, sizeof name - size_t(used), "%s", row.name);
        int64_t shape[4] = {1, 1, 1, 1};
        for (size_t d = 0; d < row.rank && d < 4; ++d) {
            const Extent &e = row.shape[d];
            // A constant has symbol -1 and stands for itself. A row extent of 4 * Sym{0} with
            // extents_[0] = 512 becomes 2048.
            const bool named = e.symbol >= 0 && size_t(e.symbol) < n_extents_;
            shape[d] = named ? extents_[e.symbol] * e.value : e.value;
        }
        size_t n_types = 0;
        const ggml_type *types = weight_types(row.kind, n_types);
        ggml_tensor *t = get_tensor_checked(ctx_, name, types, n_types, shape, row.rank, owner_);
        if (!t) {
            failed_ = true;
            break;
        }
        // Writes the pointer at the member's byte offset, so the member must be a ggml_tensor
        // pointer. Rows bound before a failure stay written, so the record is complete only when
        // the result is true.
        std::memcpy(record + row.slot, &t, sizeof t);
    }
    return !failed_;
}

}  // namespace auralith
