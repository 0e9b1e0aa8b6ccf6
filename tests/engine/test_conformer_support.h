// Runs small ggml graphs on the CPU for the encoder-block tests: tensors
// filled from host vectors, one computation, results back as doubles.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "blocks/conformer.h"
#include "conformer_reference.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph_compare.h"

namespace blocks_test {

using Vec = std::vector<double>;

// Draws random weights for an attention layer, places them in ggml tensors and computes graphs
// over them, so that the same numbers can feed a reference. GraphCase owns one context that holds
// the tensors, graphs and results together. random_attention makes the host-side weights,
// build_attention copies them into the engine's layer struct, and a test then gets values through
// compute, or through run followed by values_of. Tensors must not be used after their GraphCase is
// gone.
inline Vec random_vec(std::mt19937 &rng, size_t n, double scale) {
    std::uniform_real_distribution<double> dist(-scale, scale);
    Vec v(n);
    for (double &x : v) x = dist(rng);
    return v;
}

class GraphCase {
public:
    explicit GraphCase(size_t mem_mb = 64) {
        // With no_alloc false, tensor data lies in this one block and can be written at once.
        // Nothing is released before the destructor, so mem_mb has to cover the inputs,
        // intermediate results, graphs and work memory of all computations in the case.
        ggml_init_params params{mem_mb * 1024 * 1024, nullptr, false};
        ctx_ = ggml_init(params);
    }
    ~GraphCase() { ggml_free(ctx_); }
    GraphCase(const GraphCase &) = delete;
    GraphCase &operator=(const GraphCase &) = delete;

    ggml_context *ctx() { return ctx_; }

    // A tensor holding values (ggml order), in the given type.
    ggml_tensor *tensor(const Vec &values, ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                        int64_t ne3 = 1) {
        ggml_tensor *t = ggml_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3);
        EXPECT_EQ(static_cast<int64_t>(values.size()), ggml_nelements(t));
        std::vector<float> f(values.begin(), values.end());
        if (type == GGML_TYPE_F32) {
            std::memcpy(t->data, f.data(), f.size() * sizeof(float));
        } else if (type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(f.data(), static_cast<ggml_fp16_t *>(t->data), static_cast<int64_t>(f.size()));
        } else {
            // Quantizes row by row, so ne0 must be a multiple of the type's block size, for
            // example 32 for Q8_0. The null argument means no importance matrix.
            ggml_quantize_chunk(type, f.data(), t->data, 0, ggml_nrows(t), ne0, nullptr);
        }
        return t;
    }
    ggml_tensor *f32(const Vec &values, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return tensor(values, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    }
    // An empty vector stands for an absent weight and gives a null pointer instead of a tensor.
    ggml_tensor *opt(const Vec &values, ggml_type type, int64_t ne0) {
        return values.empty() ? nullptr : tensor(values, type, ne0);
    }

    Vec compute(ggml_tensor *out, int threads = 2) {
        // A view such as a transpose isn't laid out in ne order, so it is copied into a dense
        // tensor before the flat read below. The result must be F32, as its data is read as float.
        ggml_tensor *result = ggml_is_contiguous(out) ? out : ggml_cont(ctx_, out);
        ggml_cgraph *graph = ggml_new_graph_custom(ctx_, 16384, false);
        ggml_build_forward_expand(graph, result);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx_, graph, threads), GGML_STATUS_SUCCESS);
        const float *data = static_cast<const float *>(result->data);
        return Vec(data, data + ggml_nelements(result));
    }

    // Created on first use and then shared by later run calls, unlike compute, which makes a new
    // graph each time. A second run therefore computes the nodes of the first again as well.
    ggml_cgraph *graph() {
        if (!graph_) graph_ = ggml_new_graph_custom(ctx_, 16384, false);
        return graph_;
    }
    void run(ggml_tensor *out, int threads = 2) {
        ggml_build_forward_expand(graph(), out);
        // ASSERT_EQ needs a void function, so run returns nothing and the caller reads its tensors
        // with values_of.
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx_, graph(), threads), GGML_STATUS_SUCCESS);
    }

private:
    ggml_context *ctx_ = nullptr;
    ggml_cgraph *graph_ = nullptr;
};

// Reads the data flat, so the tensor must be contiguous F32 and already computed.
inline Vec values_of(const ggml_tensor *t) {
    const float *data = static_cast<const float *>(t->data);
    return Vec(data, data + ggml_nelements(t));
}

using graph_compare::worst_error;

inline reference::Linear random_linear(std::mt19937 &rng, int in, int out, bool bias = true) {
    reference::Linear l;
    l.in = in;
    l.out = out;
    // The range shrinks with the input width, to 0.125 for 64 inputs, so that sums over a row stay
    // of similar size.
    l.w = random_vec(rng, static_cast<size_t>(in) * out, 1.0 / std::sqrt(static_cast<double>(in)));
    if (bias) l.b = random_vec(rng, out, 0.1);
    return l;
}

inline reference::AttentionParams random_attention(std::mt19937 &rng, int d, int heads) {
    reference::AttentionParams a;
    a.d = d;
    a.heads = heads;
    a.q = random_linear(rng, d, d);
    a.k = random_linear(rng, d, d);
    a.v = random_linear(rng, d, d);
    a.out = random_linear(rng, d, d);
    // The position projection has no bias, so its b stays empty.
    a.pos = random_linear(rng, d, d, false);
    a.bias_u = random_vec(rng, d, 0.3);
    a.bias_v = random_vec(rng, d, 0.3);
    return a;
}

// The attention weights of a layer in the given type (biases stay float32).
inline void build_attention(GraphCase &g, const reference::AttentionParams &a, ggml_type type,
                            auralith::ConformerLayerWeights &w) {
    // d must be a multiple of heads: the d bias values are laid out as hd by heads, 16 by 4 for d
    // = 64 and 4 heads. With d = 10 the product would be 8 and the size check in tensor would
    // fail.
    const int d = a.d, hd = a.d / a.heads;
    auto lin = [&](const reference::Linear &l, ggml_tensor *&wt, ggml_tensor *&bt) {
        wt = g.tensor(l.w, type, l.in, l.out);
        bt = l.b.empty() ? nullptr : g.f32(l.b, l.out);
    };
    lin(a.q, w.attn_q_w, w.attn_q_b);
    lin(a.k, w.attn_k_w, w.attn_k_b);
    lin(a.v, w.attn_v_w, w.attn_v_b);
    lin(a.out, w.attn_out_w, w.attn_out_b);
    w.attn_pos_w = g.tensor(a.pos.w, type, d, d);
    w.attn_pos_bias_u = g.f32(a.bias_u, hd, a.heads);
    w.attn_pos_bias_v = g.f32(a.bias_v, hd, a.heads);
}

}  // namespace blocks_test
