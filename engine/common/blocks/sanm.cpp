/*
 * Builds the ggml graph of a SANM encoder and binds the weights it needs. Loading fills a
 * SanmStack from tables of tensor rows, whose symbolic shapes are resolved against a small array
 * of extents. The graph then runs the first layer, the remaining layers, a norm, the tp layers and
 * a last norm, passing chosen results through the caller's mark. Each layer adds a convolution
 * over its values to its attention output. The sinusoidal table is plain data, computed apart from
 * the graph.
 */
#include "blocks/sanm.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "blocks/graph_ops.h"
#include "model/tensor_binder.h"

namespace auralith {
namespace {

// Slots in the extents array handed to TensorBinder; the symbols below name these slots, so both
// must keep the same order.
enum : int32_t { kDin, kD, kF, kK, kExtents };
constexpr Sym Din{kDin}, D{kD}, F{kF}, K{kK};

#define ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(SanmLayer, member, name, kind, __VA_ARGS__)
// One table serves every layer. Only Din varies within a stack: it is the input width for the
// first layer and d_model for the rest.
constexpr TensorRow kSanmRows[] = {
    ROW(norm_attn_w, ".norm_attn.weight", f32, Din),
    ROW(norm_attn_b, ".norm_attn.bias", f32, Din),
    ROW(qkv_w, ".attn.qkv.weight", matrix, Din, 3 * D),
    ROW(qkv_b, ".attn.qkv.bias", f32, 3 * D),
    ROW(out_w, ".attn.out.weight", matrix, D, D),
    ROW(out_b, ".attn.out.bias", f32, D),
    ROW(fsmn_w, ".attn.fsmn.weight", conv, K, 1, D),
    ROW(norm_ffn_w, ".norm_ffn.weight", f32, D),
    ROW(norm_ffn_b, ".norm_ffn.bias", f32, D),
    ROW(fc1_w, ".ffn.fc1.weight", matrix, D, F),
    ROW(fc1_b, ".ffn.fc1.bias", f32, F),
    ROW(fc2_w, ".ffn.fc2.weight", matrix, F, D),
    ROW(fc2_b, ".ffn.fc2.bias", f32, D),
};
#undef ROW

constexpr TensorRow kAfterNormRows[] = {
    AURALITH_TENSOR_ROW(SanmStack, after_norm_w, "enc.after_norm.weight", f32, D),
    AURALITH_TENSOR_ROW(SanmStack, after_norm_b, "enc.after_norm.bias", f32, D),
};
constexpr TensorRow kTpNormRows[] = {
    AURALITH_TENSOR_ROW(SanmStack, tp_norm_w, "enc.tp_norm.weight", f32, D),
    AURALITH_TENSOR_ROW(SanmStack, tp_norm_b, "enc.tp_norm.bias", f32, D),
};

constexpr const char *kLayerStages[3] = {"encoder.encoders.0", "encoder.encoders.mid", "encoder.encoders.last"};
constexpr const char *kTpStages[3] = {"encoder.tp_encoders.0", "encoder.tp_encoders.mid", "encoder.tp_encoders.last"};

// Layer 0, the middle (L / 2) and the last layer carry names; the others do not.
ggml_tensor *named_layers(ggml_context *ctx, ggml_tensor *x, const std::vector<SanmLayer> &layers, const SanmParams &p,
                          const char *prefix, const char *const (&stages)[3], const SanmMark &mark) {
    // Four layers mark 0, 2 and 3. With two layers, index 1 is both middle and last, and the
    // middle test wins, so the last stage name goes unused. An empty list returns x unchanged.
    const int32_t L = int32_t(layers.size());
    for (int32_t i = 0; i < L; ++i) {
        x = sanm_encoder_layer(ctx, x, layers[size_t(i)], p);
        const int32_t which = i == 0 ? 0 : i == L / 2 ? 1 : i == L - 1 ? 2 : -1;
        if (which < 0) continue;
        // The name is a temporary string that dies with this statement, so mark must not keep the
        // pointer. What mark returns feeds the next layer.
        x = mark(x, (std::string(prefix) + std::to_string(i) + ".out").c_str(), stages[which]);
    }
    return x;
}

constexpr double kLnTenThousand = 9.210340371976184;

}  // namespace

ggml_tensor *sanm_layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *weight, ggml_tensor *bias) {
    ggml_tensor *y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-12f), weight);
    return bias ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor *fsmn_memory_block(ggml_context *ctx, ggml_tensor *v, ggml_tensor *kernel, int32_t K,
                               ggml_tensor *memory_mask) {
    // The mask silences frames only on their way into the convolution; the sum at the end uses the
    // unmasked v.
    ggml_tensor *u = memory_mask ? ggml_mul(ctx, v, memory_mask) : v;
    ggml_tensor *t = swap01(ctx, u);  // [T, C, B]
    // An odd K keeps the length: K = 11 pads 5 frames each side, and T + 10 - 10 = T. An even K
    // would come out one frame short and no longer fit the add.
    ggml_tensor *m = depthwise_conv1d(ctx, kernel, t, 1, (K - 1) / 2, 1);
    return ggml_add(ctx, swap01(ctx, m), v);
}

ggml_tensor *sanm_attention(ggml_context *ctx, ggml_tensor *x, const SanmLayer &l, const SanmParams &p) {
    const int64_t d = p.d_model, heads = p.n_heads, h = d / heads, T = x->ne[1], B = x->ne[2];
    const float scale = 1.0f / std::sqrt(float(h));
    ggml_tensor *qkv = linear(ctx, l.qkv_w, l.qkv_b, x);  // [3d, T, B]
    const size_t es = ggml_element_size(qkv);
    // Queries, keys and values lie side by side in each 3d-wide row, so part i starts i * d
    // elements in. The view has gaps between rows, and ggml_cont packs it for the later reshape.
    auto part = [&](int64_t i) {
        return ggml_cont(ctx, ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2], size_t(i * d) * es));
    };
    ggml_tensor *q = part(0), *k = part(1), *v = part(2);
    // The memory is taken from the values before they are split into heads, and joins after the
    // output projection, so it is not projected itself.
    ggml_tensor *mem = fsmn_memory_block(ctx, v, l.fsmn_w, p.kernel_size, p.memory_mask);
    auto heads_of = [&](ggml_tensor *a) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, a, h, heads, T, B), 0, 2, 1, 3));
    };
    ggml_tensor *qh = heads_of(q), *kh = heads_of(k), *vh = heads_of(v);  // [h, T, heads, B]
    ggml_tensor *o = nullptr;
    // A mask forces this explicit path even when flash attention is allowed.
    if (!p.allow_flash || p.attn_mask) {
        ggml_tensor *s = ggml_mul_mat(ctx, kh, qh);  // [T_k, T_q, heads, B]
        if (p.attn_mask) s = ggml_add(ctx, s, p.attn_mask);
        // The scale applies to the sum of score and mask, so mask entries shrink by sqrt(h) too
        // and must be large enough to still dominate.
        ggml_tensor *a = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));          // [T, h, heads, B]
        o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, a), 0, 2, 1, 3));  // [h, heads, T, B]
    } else {
        o = ggml_flash_attn_ext(ctx, qh, kh, vh, nullptr, scale, 0.0f, 0.0f);  // [h, heads, T, B]
    }
    o = ggml_reshape_3d(ctx, ggml_cont(ctx, o), d, T, B);
    return ggml_add(ctx, linear(ctx, l.out_w, l.out_b, o), mem);
}

ggml_tensor *sanm_feed_forward(ggml_context *ctx, ggml_tensor *x, const SanmLayer &l) {
    return linear(ctx, l.fc2_w, l.fc2_b, ggml_relu(ctx, linear(ctx, l.fc1_w, l.fc1_b, x)));
}

ggml_tensor *sanm_encoder_layer(ggml_context *ctx, ggml_tensor *x, const SanmLayer &l, const SanmParams &p) {
    ggml_tensor *a = ggml_add(ctx, x, sanm_attention(ctx, sanm_layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b), l, p));
    return ggml_add(ctx, a, sanm_feed_forward(ctx, sanm_layer_norm(ctx, a, l.norm_ffn_w, l.norm_ffn_b), l));
}

ggml_tensor *sanm_encoder_layer_no_residual(ggml_context *ctx, ggml_tensor *x, const SanmLayer &l,
                                            const SanmParams &p) {
    // The attention output is d_model wide while x has the input width, so x cannot be added here;
    // the feed-forward half keeps its residual.
    ggml_tensor *a = sanm_attention(ctx, sanm_layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b), l, p);
    return ggml_add(ctx, a, sanm_feed_forward(ctx, sanm_layer_norm(ctx, a, l.norm_ffn_w, l.norm_ffn_b), l));
}

void sinusoidal_position_table(std::vector<float> &out, int32_t dim, int32_t n) {
    out.assign(size_t(dim > 0 ? dim : 0) * size_t(n > 0 ? n : 0), 0.0f);
    // A dim of 2 or 3 gives half = 1, and the division by half - 1 below would be zero over zero.
    if (n <= 0 || dim <= 3) return;
    const int32_t half = dim / 2;
    std::vector<double> inv(static_cast<size_t>(half));
    // Rates fall geometrically from 1 to 1/10000. For dim 8 they are about 1, 0.0464, 0.00215 and
    // 0.0001.
    for (int32_t i = 0; i < half; ++i) inv[size_t(i)] = std::exp(-i * kLnTenThousand / double(half - 1));
    for (int32_t p = 1; p <= n; ++p) {
        // Sines fill the first half of the row and cosines the second; an odd dim leaves its last
        // column at zero.
        float *row = out.data() + size_t(p - 1) * size_t(dim);
        for (int32_t j = 0; j < half; ++j) {
            row[j] = float(std::sin(p * inv[size_t(j)]));
            row[half + j] = float(std::cos(p * inv[size_t(j)]));
        }
    }
}

auralith_status load_sanm_layer(ggml_context *weights, const char *prefix, int32_t layer, int32_t d_in, int32_t d_model,
                                int32_t d_ff, int32_t K, const char *owner, SanmLayer &out) {
    int64_t x[kExtents] = {};
    x[kDin] = d_in, x[kD] = d_model, x[kF] = d_ff, x[kK] = K;
    TensorBinder bind(weights, owner, x, kExtents);
    bind.bind(out, kSanmRows, prefix, layer);
    return bind.status();
}

auralith_status load_sanm_stack(ggml_context *weights, const SanmStackShape &sh, const char *owner, SanmStack &out) {
    const int32_t D_ = sh.d_model, F_ = sh.d_ff, K_ = sh.kernel;
    if (auralith_status s = load_sanm_layer(weights, "enc.encoders0.%d", 0, sh.d_input, D_, F_, K_, owner, out.first))
        return s;
    // n_blocks counts the first layer, so 50 blocks give 49 entries here, named from
    // enc.encoders.0 to enc.encoders.48. An early return leaves out partly filled.
    out.layers.assign(size_t(sh.n_blocks > 1 ? sh.n_blocks - 1 : 0), {});
    for (size_t i = 0; i < out.layers.size(); ++i) {
        if (auralith_status s =
                load_sanm_layer(weights, "enc.encoders.%d", int32_t(i), D_, D_, F_, K_, owner, out.layers[i]))
            return s;
    }
    int64_t x[kExtents] = {};
    // The norm rows use D alone, so the other extents can stay zero.
    x[kD] = D_;
    TensorBinder bind(weights, owner, x, kExtents);
    if (!bind.bind(out, kAfterNormRows)) return bind.status();
    out.tp_layers.assign(size_t(sh.tp_blocks > 0 ? sh.tp_blocks : 0), {});
    for (size_t i = 0; i < out.tp_layers.size(); ++i) {
        if (auralith_status s =
                load_sanm_layer(weights, "enc.tp_encoders.%d", int32_t(i), D_, D_, F_, K_, owner, out.tp_layers[i]))
            return s;
    }
    bind.bind(out, kTpNormRows);
    return bind.status();
}

ggml_tensor *sanm_stack_graph(ggml_context *ctx, ggml_tensor *x, const SanmStack &w, const SanmParams &p,
                              const SanmMark &mark) {
    // The same p, masks included, goes to every layer, so the frame count must stay constant
    // through the stack.
    x = mark(sanm_encoder_layer_no_residual(ctx, x, w.first, p), "enc.encoders0.0.out", "encoder.encoders0.0");
    x = named_layers(ctx, x, w.layers, p, "enc.encoders.", kLayerStages, mark);
    x = mark(sanm_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out", "encoder.after_norm");
    // Without tp layers, x passes straight from the after-norm to the tp-norm, which is applied
    // regardless.
    x = named_layers(ctx, x, w.tp_layers, p, "enc.tp_encoders.", kTpStages, mark);
    return mark(sanm_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out", "encoder.tp_norm");
}

}  // namespace auralith
