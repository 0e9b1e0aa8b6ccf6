// Graphs of the family tests computed against their references: one graph on
// a backend with its own allocator, read back in double precision, and the
// relative error that the numeric tests bound.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "runtime/threads.h"

namespace graph_compare {

using Vec = std::vector<double>;

// inputs() fills the allocated inputs; after() reads further outputs.
inline Vec compute(ggml_backend_t backend, ggml_cgraph *g, ggml_tensor *out, const std::function<void()> &inputs,
                   const std::function<void()> &after = {}) {
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, g));
    inputs();
    // The tests run side by side: threads beyond the free processors would spin in ggml's barrier against
    // the other tests' threads (a graph's values do not depend on its thread count).
    if (ggml_backend_is_cpu(backend))
        ggml_backend_cpu_set_n_threads(backend, std::min<int32_t>(4, auralith::free_processor_count()));
    EXPECT_EQ(ggml_backend_graph_compute(backend, g), GGML_STATUS_SUCCESS);
    std::vector<float> v(size_t(ggml_nelements(out)));
    ggml_backend_tensor_get(out, v.data(), 0, v.size() * sizeof(float));
    if (after) after();
    ggml_gallocr_free(ga);
    return Vec(v.begin(), v.end());
}

// Largest |got - want| / max(1, |want|); infinite when a value is not finite.
// The largest difference over the largest reference value: for quantised
// products, whose rounding scales with the values' range rather than with
// each value.
inline double range_error(const Vec &got, const Vec &want) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0, range = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!std::isfinite(got[i])) return INFINITY;
        worst = std::max(worst, std::fabs(got[i] - want[i]));
        range = std::max(range, std::fabs(want[i]));
    }
    return range > 0 ? worst / range : worst;
}

inline double worst_error(const Vec &got, const Vec &want) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!std::isfinite(got[i])) return INFINITY;
        worst = std::max(worst, std::fabs(got[i] - want[i]) / std::max(1.0, std::fabs(want[i])));
    }
    return worst;
}

// Columns from .. to - 1 of a matrix of `rows` values per column.
inline Vec columns(const Vec &v, int rows, int from, int to) {
    return Vec(v.begin() + std::ptrdiff_t(rows) * from, v.begin() + std::ptrdiff_t(rows) * to);
}

}  // namespace graph_compare
