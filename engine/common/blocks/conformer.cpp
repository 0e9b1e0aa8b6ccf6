/*
 * Builds the ggml nodes of one conformer layer and holds the CPU callbacks that can stand in for
 * runs of its small elementwise nodes. conformer_block checks the input and weights, then chains
 * half-step feed-forward, attention, convolution module, second half-step feed-forward and a
 * closing layer norm, the first four each with a residual add. Frames travel as [d_model, T, B];
 * the convolution module turns them time first for its depthwise step and back again. Streaming
 * state lives in cache tensors from the options, whose updates are extra copy nodes placed in
 * opt.graph. Nothing is computed while building, so hooks see tensors without values, and the
 * callbacks run later, once per thread.
 */
#include "blocks/conformer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "auralith.h"
#include "blocks/rel_pos_attention.h"
#include "blocks/rotary_attention.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"

namespace auralith {

namespace {

ggml_tensor *add_opt(ggml_context *ctx, ggml_tensor *x, ggml_tensor *b) { return b ? ggml_add(ctx, x, b) : x; }

// For v below about -88 the exponential overflows to infinity and the quotient becomes 0 rather
// than NaN, so strongly negative inputs need no clamp.
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The gate of [2C, T, B] products and their bias, written as [T, C, B] for
// the depthwise convolution: (a + ba) sigmoid(g + bg) of the two halves.
void gate_op(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *y = dst->src[0];
    const int64_t t = dst->ne[0], c = dst->ne[1], batch = dst->ne[2];
    const float *b = static_cast<const float *>(dst->src[1]->data);
    // Threads split the channels, not the frames: each channel is one row of dst, so two threads
    // never write the same row. With c = 512 and nth = 3 the ranges are 0..169, 170..340 and
    // 341..511; the integer division leaves no gap or overlap, and with more threads than channels
    // some ranges are empty.
    const int64_t lo = c * ith / nth, hi = c * (ith + 1) / nth;
    for (int64_t k = 0; k < batch; ++k) {
        for (int64_t j = 0; j < t; ++j) {
            const float *in =
                reinterpret_cast<const float *>(static_cast<const char *>(y->data) + j * y->nb[1] + k * y->nb[2]);
            char *out = static_cast<char *>(dst->data) + j * dst->nb[0] + k * dst->nb[2];
            // The input row holds the C values first and their C gates after them, and the bias
            // has the same 2C layout, hence the c + ch offsets. Input steps by one float while
            // output steps by nb[1], which performs the transpose to time first in the same pass.
            for (int64_t ch = lo; ch < hi; ++ch)
                *reinterpret_cast<float *>(out + ch * dst->nb[1]) = (in[ch] + b[ch]) * sigmoid(in[c + ch] + b[c + ch]);
        }
    }
}

// The depthwise convolution of [T, C, B] (its padding read from the output's
// length, stride 1) with its bias, the batch norm's scale and shift and the
// SiLU, written as [C, T', B] for the second product.
constexpr int64_t kMaxOneNodeKernel = 256;

void depthwise_norm_silu_op(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *y = dst->src[0], *kernel = dst->src[1];
    const float *bias = static_cast<const float *>(dst->src[2]->data);
    const float *scale = static_cast<const float *>(dst->src[3]->data);
    const float *shift = static_cast<const float *>(dst->src[4]->data);
    const int64_t c = dst->ne[0], t_out = dst->ne[1], batch = dst->ne[2];
    // The op receives no padding parameter, so it inverts the builder's length formula t_out =
    // t_in + 2 * pad - k + 1. For t_in = 100, k = 9 and t_out = 100 this gives pad = 4; for t_out
    // = 92 it gives 0, the case where the padding was already added to the input.
    const int64_t t_in = y->ne[0], k = kernel->ne[0], pad = (t_out - t_in + k - 1) / 2;
    const int64_t lo = c * ith / nth, hi = c * (ith + 1) / nth;
    // A fixed stack buffer, so the builder must keep k at or below kMaxOneNodeKernel;
    // conformer_conv_module tests this before it creates the node.
    float taps[kMaxOneNodeKernel];
    for (int64_t ch = lo; ch < hi; ++ch) {
        // Rows are found by element count rather than by the kernel's strides, so any contiguous
        // shape with the k taps in dimension 0 works. Converting half-precision taps once per
        // channel keeps the conversion out of the frame loop.
        const char *row = static_cast<const char *>(kernel->data) + ch * k * int64_t(ggml_element_size(kernel));
        for (int64_t i = 0; i < k; ++i) {
            taps[i] = kernel->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(row)[i])
                                                    : reinterpret_cast<const float *>(row)[i];
        }
        for (int64_t b = 0; b < batch; ++b) {
            const float *in =
                reinterpret_cast<const float *>(static_cast<const char *>(y->data) + ch * y->nb[1] + b * y->nb[2]);
            for (int64_t j = 0; j < t_out; ++j) {
                float sum = 0.0f;
                for (int64_t i = 0; i < k; ++i) {
                    const int64_t at = j + i - pad;
                    // Frames outside the input count as zeros, which is the padding itself. With
                    // pad = 4, output frame 0 reads inputs -4..4 and the first four taps add
                    // nothing.
                    if (at >= 0 && at < t_in) sum += taps[i] * in[at];
                }
                // The order is fixed: convolution bias first, then the norm's scale and shift,
                // then the activation v * sigmoid(v). Adding the bias after the scale would give
                // another result.
                const float v = (sum + bias[ch]) * scale[ch] + shift[ch];
                *reinterpret_cast<float *>(static_cast<char *>(dst->data) + ch * dst->nb[0] + j * dst->nb[1] +
                                           b * dst->nb[2]) = v * sigmoid(v);
            }
        }
    }
}

// x + (h + b) / 2, the feed-forward modules' residual; b may be absent.
void half_residual_op(ggml_tensor *dst, int ith, int nth, void *) {
    // Rows are addressed as r * d without strides, so x and h must both be contiguous and of dst's
    // shape; ffn_half_residual tests this and otherwise builds ordinary nodes. Threads take every
    // nth row, so with four threads thread 1 handles rows 1, 5, 9 and so on.
    const ggml_tensor *x = dst->src[0], *h = dst->src[1], *bias = dst->src[2];
    const int64_t d = dst->ne[0], rows = ggml_nrows(dst);
    const float *b = bias ? static_cast<const float *>(bias->data) : nullptr;
    for (int64_t r = ith; r < rows; r += nth) {
        const float *xr = static_cast<const float *>(x->data) + r * d;
        const float *hr = static_cast<const float *>(h->data) + r * d;
        float *out = static_cast<float *>(dst->data) + r * d;
        if (b) {
            for (int64_t i = 0; i < d; ++i) out[i] = xr[i] + (hr[i] + b[i]) * 0.5f;
        } else {
            for (int64_t i = 0; i < d; ++i) out[i] = xr[i] + hr[i] * 0.5f;
        }
    }
}

// SiLU(h + b) of the feed-forward modules' first product.
void bias_silu_op(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *h = dst->src[0];
    const float *b = static_cast<const float *>(dst->src[1]->data);
    const int64_t d = dst->ne[0], rows = ggml_nrows(dst);
    for (int64_t r = ith; r < rows; r += nth) {
        const float *hr = static_cast<const float *>(h->data) + r * d;
        float *out = static_cast<float *>(dst->data) + r * d;
        for (int64_t i = 0; i < d; ++i) {
            const float v = hr[i] + b[i];
            out[i] = v * sigmoid(v);
        }
    }
}

// The callbacks read a row as a plain float array and gate_op and depthwise_norm_silu_op loop over
// three dimensions, hence the tests for adjacent elements and for a fourth dimension of 1.
bool f32_rows(const ggml_tensor *t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[3] == 1; }

ggml_tensor *block_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *gain, ggml_tensor *bias,
                        const ConformerBlockOptions &opt) {
    return opt.switches.one_node_ops ? layer_norm_one_node(ctx, x, gain, bias) : layer_norm(ctx, x, gain, bias);
}

// The last m frames (dimension 1) of x copied into dst as part of graph.
void copy_tail_frames(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, ggml_tensor *dst, int dim) {
    const int64_t m = dst->ne[dim];
    const int64_t total = x->ne[dim];
    // An empty or oversized request adds no node, and dst keeps its earlier contents. Otherwise
    // the last m frames are taken: a 70-frame cache joined with 8 new frames has total = 78, so
    // the view starts at frame 8.
    if (m <= 0 || m > total) return;
    ggml_tensor *tail = dim == 0
                            ? ggml_view_3d(ctx, x, m, x->ne[1], x->ne[2], x->nb[1], x->nb[2], (total - m) * x->nb[0])
                            : ggml_view_3d(ctx, x, x->ne[0], m, x->ne[2], x->nb[1], x->nb[2], (total - m) * x->nb[1]);
    // The block's output does not depend on this copy, so ggml would leave it out of the graph
    // unless it is expanded here. The tensor that the view reads is pulled in ahead of it as a
    // dependency.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, dst));
}

// The block's own weights must be present and fit the model width: a
// missing or ill-sized one would otherwise abort in a ggml assertion.
const char *block_weights_problem(const ggml_tensor *x, const ConformerLayerWeights &w,
                                  const ConformerBlockOptions &opt) {
    const int64_t d = opt.d_model;
    if (!x || d < 1 || x->ne[0] != d || x->ne[3] != 1) return "input does not match the model width";
    // A missing vector is a problem only when it is required; a present one must always be float32
    // with exactly n elements, whatever its shape.
    auto vec_ok = [&](const ggml_tensor *t, int64_t n, bool required) {
        return t ? ggml_nelements(t) == n && t->type == GGML_TYPE_F32 : !required;
    };
    auto mat_ok = [&](const ggml_tensor *t, int64_t in) {
        return t && t->ne[0] == in && t->ne[2] == 1 && t->ne[3] == 1;
    };
    const ggml_tensor *norms[][2] = {{w.ff1_norm_w, w.ff1_norm_b},
                                     {w.attn_norm_w, w.attn_norm_b},
                                     {w.conv_norm_w, w.conv_norm_b},
                                     {w.ff2_norm_w, w.ff2_norm_b},
                                     {w.out_norm_w, w.out_norm_b}};
    for (const auto &n : norms)
        if (!vec_ok(n[0], d, true) || !vec_ok(n[1], d, false)) return "layer norm weights missing or not [d_model]";
    const ggml_tensor *ffn[][4] = {{w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2}, {w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2}};
    for (const auto &f : ffn) {
        // The tests rely on short-circuit order: f[0] is known to be non-null before its ne[1],
        // the hidden width, is used to size the second matrix and the first bias.
        if (!mat_ok(f[0], d) || !mat_ok(f[2], f[0]->ne[1]) || f[2]->ne[1] != d || !vec_ok(f[1], f[0]->ne[1], false) ||
            !vec_ok(f[3], d, false))
            return "feed-forward weights missing or ill-sized";
    }
    const ggml_tensor *proj[][2] = {
        {w.attn_q_w, w.attn_q_b}, {w.attn_k_w, w.attn_k_b}, {w.attn_v_w, w.attn_v_b}, {w.attn_out_w, w.attn_out_b}};
    for (const auto &p : proj)
        if (!mat_ok(p[0], d) || p[0]->ne[1] != d || !vec_ok(p[1], d, false)) return "attention projections ill-sized";
    // The positional weight is needed only by relative-position attention that was not handed
    // pos_proj.
    if (opt.rotary == RotarySite::none && !opt.pos_proj && (!mat_ok(w.attn_pos_w, d) || w.attn_pos_w->ne[1] != d))
        return "positional projection missing or ill-sized";
    const ggml_tensor *dw = w.conv_dw_w;
    // The first two dimensions must multiply to d, so for d = 512 the first kernel may be [1, 512,
    // 1024] or [512, 1, 1024], while a flat [512, 1024] is refused. The module reshapes the
    // accepted forms as its path needs.
    if (!w.conv_pw1_w || ggml_nelements(w.conv_pw1_w) != 2 * d * d || w.conv_pw1_w->ne[0] * w.conv_pw1_w->ne[1] != d ||
        !vec_ok(w.conv_pw1_b, 2 * d, false) || !w.conv_pw2_w || ggml_nelements(w.conv_pw2_w) != d * d ||
        w.conv_pw2_w->ne[0] * w.conv_pw2_w->ne[1] != d || !vec_ok(w.conv_pw2_b, d, false) || !dw || dw->ne[0] < 1 ||
        ggml_nelements(dw) != dw->ne[0] * d || !vec_ok(w.conv_dw_b, d, false))
        return "convolution weights missing or ill-sized";
    if (dw->type != GGML_TYPE_F32 && dw->type != GGML_TYPE_F16) return "depthwise kernel must be f32 or f16";
    // The two norm kinds use separate weights. The layer norm may lack its bias, but the other
    // kind needs both scale and shift.
    if (opt.conv_norm_kind == 1 ? !vec_ok(w.conv_ln_w, d, true) || !vec_ok(w.conv_ln_b, d, false)
                                : !vec_ok(w.conv_bn_scale, d, true) || !vec_ok(w.conv_bn_shift, d, true))
        return "convolution norm weights missing or not [d_model]";
    int left = opt.conv_pad_left, right = opt.conv_pad_right;
    // One negative pad makes both symmetric, the same rule as in conformer_conv_module; the two
    // places must stay in step or this check would judge other lengths than the ones built. A
    // kernel of 31 gives 15 and 15, so even a single frame passes, as 1 + 30 is not below 31.
    if (left < 0 || right < 0) left = right = static_cast<int>((dw->ne[0] - 1) / 2);
    if (x->ne[1] + left + right < dw->ne[0]) return "too few frames for the depthwise kernel";
    // The cache is tested only where the module would read it, that is with unequal pads and a
    // positive left one. It is time first, [left, d_model, B], unlike the attention caches below.
    if (left != right && opt.conv_cache && left > 0 &&
        (opt.conv_cache->ne[0] != left || opt.conv_cache->ne[1] != d || opt.conv_cache->ne[2] != x->ne[2]))
        return "convolution cache does not match";
    // These caches are [d_model, frames, B]. Their frame count is left free because the new frames
    // are appended along that dimension.
    for (const ggml_tensor *c : {opt.attn_cache, opt.k_cache, opt.v_cache})
        if (c && (c->ne[0] != d || c->ne[2] != x->ne[2] || c->type != GGML_TYPE_F32))
            return "attention cache does not match";
    return nullptr;
}

}  // namespace

ggml_tensor *ffn_half_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                               ggml_tensor *w1, ggml_tensor *b1, ggml_tensor *w2, ggml_tensor *b2, bool one_node) {
    if (!one_node) {
        ggml_tensor *h = layer_norm(ctx, x, norm_w, norm_b);
        h = ggml_silu(ctx, add_opt(ctx, mul_mat_f32acc(ctx, w1, h), b1));
        h = add_opt(ctx, mul_mat_f32acc(ctx, w2, h), b2);
        return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
    }
    ggml_tensor *h = mul_mat_f32acc(ctx, w1, layer_norm_one_node(ctx, x, norm_w, norm_b));
    // The combined bias and activation node reads its bias unconditionally, so without a fitting
    // b1 the separate nodes are used. Both forms give the same values and shape.
    if (f32_vector(b1, h->ne[0])) {
        ggml_tensor *args[2] = {h, b1};
        h = ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0], h->ne[1], h->ne[2], h->ne[3], args, 2, bias_silu_op,
                           GGML_N_TASKS_MAX, nullptr);
    } else {
        h = ggml_silu(ctx, add_opt(ctx, h, b1));
    }
    h = mul_mat_f32acc(ctx, w2, h);
    // half_residual_op walks x and h by plain row offsets, so a strided x, a shape mismatch or an
    // unfit bias falls back to ggml's own scale and add.
    if (!f32_rows(x) || !ggml_is_contiguous(x) || !ggml_are_same_shape(x, h) || (b2 && !f32_vector(b2, h->ne[0])))
        return ggml_add(ctx, x, ggml_scale(ctx, add_opt(ctx, h, b2), 0.5f));
    ggml_tensor *args[3] = {x, h, b2};
    // Passing two arguments instead of three leaves src[2] null, which is how half_residual_op
    // learns that there is no bias.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, b2 ? 3 : 2,
                          half_residual_op, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor *conformer_conv_module(ggml_context *ctx, ggml_tensor *x, const ConformerLayerWeights &w,
                                   const ConformerBlockOptions &opt) {
    const int64_t c = x->ne[0];
    const int64_t t = x->ne[1];
    const int64_t batch = x->ne[2];
    const int64_t k = w.conv_dw_w->ne[0];
    int left = opt.conv_pad_left, right = opt.conv_pad_right;
    // The output has T + left + right - k + 1 frames. conformer_block adds it to the module's
    // input, so left + right has to be k - 1 for the lengths to agree; an odd kernel gives that
    // here, for example 4 + 4 for k = 9.
    if (left < 0 || right < 0) left = right = static_cast<int>((k - 1) / 2);
    // The unfolding reads the pointwise kernels as [1, C, *], which only float layouts allow.
    const bool float_pw = !ggml_is_quantized(w.conv_pw1_w->type) && !ggml_is_quantized(w.conv_pw2_w->type);
    // The cast is a graph node, so the widened kernel takes compute memory on each run while the
    // stored weight stays half precision. Quantized kernels pass through unchanged.
    const auto widened = [&](ggml_tensor *k) {
        return opt.switches.pw_cast_f32 && k->type == GGML_TYPE_F16 ? ggml_cast(ctx, k, GGML_TYPE_F32) : k;
    };
    ggml_tensor *pw1_w = widened(w.conv_pw1_w), *pw2_w = widened(w.conv_pw2_w);
    // A 1-wide convolution and a matrix product over channels compute the same thing. The unfolded
    // form is used only for a single batch entry with float kernels when direct_pw is off.
    const bool unfold_pw = batch < 2 && !opt.switches.direct_pw && float_pw;
    // The gate and the norm with its activation as one node each, where the
    // operands are float32 rows and every bias is there.
    const bool one_node = opt.switches.one_node_ops && !unfold_pw && !opt.conv_mask && opt.conv_norm_kind != 1 &&
                          f32_rows(x) && ggml_is_contiguous(x) && f32_vector(w.conv_pw1_b, 2 * c) &&
                          f32_vector(w.conv_dw_b, c) && f32_vector(w.conv_bn_scale, c) &&
                          f32_vector(w.conv_bn_shift, c);

    ggml_tensor *y;
    if (unfold_pw) {
        ggml_tensor *pw1 = ggml_reshape_3d(ctx, pw1_w, 1, c, 2 * c);
        // The unfolded convolution wants time first and leaves [T, 2C, B], so the gate's halves
        // lie c rows apart, at c * nb[1]. In the matrix path below they sit inside each row, at c
        // * nb[0]. Mixing up the two offsets would pair the wrong values.
        y = conv1d_im2col(ctx, pw1, swap01(ctx, x), 1, 0, 1);  // [T, 2C, B]
        y = channel_affine(ctx, y, nullptr, w.conv_pw1_b);
        ggml_tensor *a = ggml_view_3d(ctx, y, t, c, batch, y->nb[1], y->nb[2], 0);
        ggml_tensor *g = ggml_view_3d(ctx, y, t, c, batch, y->nb[1], y->nb[2], c * y->nb[1]);
        y = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
    } else if (one_node) {
        ggml_tensor *args[2] = {mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, pw1_w, c, 2 * c), x), w.conv_pw1_b};
        // The output shape is stated by hand because the callback also transposes: its input is
        // [2C, T, B] and its result [T, C, B], matching what the other two paths leave in y.
        y = ggml_custom_4d(ctx, GGML_TYPE_F32, t, c, batch, 1, args, 2, gate_op, GGML_N_TASKS_MAX, nullptr);
    } else {
        y = add_opt(ctx, mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, pw1_w, c, 2 * c), x), w.conv_pw1_b);
        ggml_tensor *a = ggml_view_3d(ctx, y, c, t, batch, y->nb[1], y->nb[2], 0);
        ggml_tensor *g = ggml_view_3d(ctx, y, c, t, batch, y->nb[1], y->nb[2], c * y->nb[0]);
        y = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
        y = swap01(ctx, y);  // [T, C, B]
    }
    // The mask is applied before the depthwise step, the only one in this module that mixes
    // frames, so frames multiplied by zero cannot leak into their neighbours.
    if (opt.conv_mask) y = ggml_mul(ctx, y, opt.conv_mask);

    int pad = left;
    // Equal pads are left to the convolution itself. Unequal ones become real frames in y, and pad
    // is then zero so that they are not added twice. With k = 9, left = 8, right = 0 and T = 10, y
    // grows to 18 frames and the convolution returns 10.
    if (left != right) {
        if (opt.conv_cache && left > 0) {
            y = ggml_concat(ctx, opt.conv_cache, y, 0);
            // The tail is saved before the right padding is appended; the other order would store
            // padding zeros as history for the next call.
            if (opt.conv_cache_out && opt.graph) copy_tail_frames(ctx, opt.graph, y, opt.conv_cache_out, 0);
        } else if (left > 0) {
            y = ggml_pad_ext(ctx, y, left, 0, 0, 0, 0, 0, 0, 0);
        }
        if (right > 0) y = ggml_pad_ext(ctx, y, 0, right, 0, 0, 0, 0, 0, 0);
        pad = 0;
    }

    // The first half of the one-node path has already run, but y is [T, C, B] on every path, so a
    // kernel that is too long, not contiguous or longer than the padded input can still take the
    // general route below.
    if (one_node && f32_rows(y) && y->ne[1] == c && k <= kMaxOneNodeKernel && y->ne[0] + 2 * pad >= k &&
        ggml_is_contiguous(w.conv_dw_w)) {
        ggml_tensor *args[5] = {y, w.conv_dw_w, w.conv_dw_b, w.conv_bn_scale, w.conv_bn_shift};
        y = ggml_custom_4d(ctx, GGML_TYPE_F32, c, y->ne[0] + 2 * pad - k + 1, batch, 1, args, 5, depthwise_norm_silu_op,
                           GGML_N_TASKS_MAX, nullptr);  // [C, T', B]
        // The callback already wrote channels first, so the second product needs no swap here,
        // unlike the general return at the end.
        return add_opt(ctx, mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, pw2_w, c, c), y), w.conv_pw2_b);
    }
    if (opt.switches.direct_dw) {
        // The direct form treats the signal as an image of height 1 with one kernel per channel,
        // hence the inserted unit dimensions, which the reshape afterwards removes.
        ggml_tensor *k4 = ggml_reshape_4d(ctx, w.conv_dw_w, k, 1, 1, c);
        ggml_tensor *in = ggml_reshape_4d(ctx, y, y->ne[0], 1, c, batch);
        y = conv2d_f32(ctx, k4, in, 1, 1, pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], c, batch);
    } else {
        y = depthwise_conv1d(ctx, w.conv_dw_w, y, 1, pad, 1);
    }
    y = channel_affine(ctx, y, nullptr, w.conv_dw_b);

    if (opt.conv_norm_kind == 1) {
        // Layer norm works along dimension 0, so the channels are brought there for it and moved
        // back, since the code after it expects time first.
        y = swap01(ctx, block_norm(ctx, swap01(ctx, y), w.conv_ln_w, w.conv_ln_b, opt));
    } else {
        y = channel_affine(ctx, y, w.conv_bn_scale, w.conv_bn_shift);
    }
    y = ggml_silu(ctx, y);

    if (unfold_pw) {
        ggml_tensor *pw2 = ggml_reshape_3d(ctx, pw2_w, 1, c, c);
        y = conv1d_im2col(ctx, pw2, y, 1, 0, 1);
        y = channel_affine(ctx, y, nullptr, w.conv_pw2_b);
        return swap01(ctx, y);
    }
    return add_opt(ctx, mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, pw2_w, c, c), swap01(ctx, y)), w.conv_pw2_b);
}

ggml_tensor *conformer_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const ConformerLayerWeights &w,
                             const ConformerBlockOptions &opt, const BlockHooks *hooks) {
    // All checks come before the first node is made, so this failure leaves the context and graph
    // untouched.
    if (const char *problem = block_weights_problem(x, w, opt)) {
        std::fprintf(stderr, "conformer block: %s\n", problem);
        return nullptr;
    }
    auto hook = [&](const char *stage, ggml_tensor *t) {
        if (hooks && hooks->callback) hooks->callback(hooks->user_data, stage, t);
    };
    const bool one_node = opt.switches.one_node_ops;
    ggml_tensor *x1 =
        ffn_half_residual(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2, one_node);
    hook("after_ff1", x1);

    ggml_tensor *h = block_norm(ctx, x1, w.attn_norm_w, w.attn_norm_b, opt);
    ggml_tensor *att;
    // Rotary attention takes precedence, and the branches after it choose by cache. The key and
    // value branch is reached only when attn_cache is set too, although that branch does not read
    // it.
    if (opt.rotary != RotarySite::none) {
        att = rotary_mhsa(ctx, h, w, opt);
    } else if (!opt.attn_cache) {
        att = rel_pos_mhsa(ctx, h, pos_emb, w, opt, nullptr, nullptr, nullptr);
    } else if (opt.k_cache && opt.v_cache) {
        // Only the new frames are projected; the cached ones are stored already projected. Queries
        // come from h alone, while keys and values span the cached and new frames.
        ggml_tensor *k_new = add_opt(ctx, mul_mat_f32acc(ctx, w.attn_k_w, h), w.attn_k_b);
        ggml_tensor *v_new = add_opt(ctx, mul_mat_f32acc(ctx, w.attn_v_w, h), w.attn_v_b);
        ggml_tensor *keys = ggml_concat(ctx, opt.k_cache, k_new, 1);
        ggml_tensor *values = ggml_concat(ctx, opt.v_cache, v_new, 1);
        if (opt.k_cache_out && opt.v_cache_out && opt.graph) {
            copy_tail_frames(ctx, opt.graph, keys, opt.k_cache_out, 1);
            copy_tail_frames(ctx, opt.graph, values, opt.v_cache_out, 1);
        }
        att = rel_pos_mhsa(ctx, h, pos_emb, w, opt, h, keys, values);
    } else {
        // This cache holds normalised attention inputs, not projections, so the cached frames are
        // projected again on each call. Its contents must come from h, after the norm, and not
        // from x1.
        ggml_tensor *source = ggml_concat(ctx, opt.attn_cache, h, 1);
        if (opt.attn_cache_out && opt.graph) copy_tail_frames(ctx, opt.graph, source, opt.attn_cache_out, 1);
        att = rel_pos_mhsa(ctx, source, pos_emb, w, opt, h, nullptr, nullptr);
    }
    // A failed attention ends the build here; by then cache copies may already have been added to
    // opt.graph.
    if (!att) return nullptr;
    ggml_tensor *x2 = ggml_add(ctx, x1, att);
    hook("after_attn", x2);

    ggml_tensor *x3 =
        ggml_add(ctx, x2, conformer_conv_module(ctx, block_norm(ctx, x2, w.conv_norm_w, w.conv_norm_b, opt), w, opt));
    hook("after_conv", x3);

    ggml_tensor *x4 =
        ffn_half_residual(ctx, x3, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2, one_node);
    hook("after_ff2", x4);

    ggml_tensor *y = block_norm(ctx, x4, w.out_norm_w, w.out_norm_b, opt);
    hook("out", y);
    return y;
}

// The stage's position in the list fixes its slot, shifted by one because slot 0 is the caller's:
// "after_conv" is entry 2 and goes to slots[3]. The layer number in the name is a constant 0, so
// this hook belongs on the first layer only. Unknown stages are ignored.
void record_block0_stage(void *user_data, const char *stage, ggml_tensor *tensor) {
    static const char *const stages[] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
    auto *capture = static_cast<BlockCapture *>(user_data);
    if (!capture || !stage || !tensor) return;
    for (int i = 0; i < 5; ++i) {
        if (std::strcmp(stage, stages[i]) != 0) continue;
        ggml_format_name(tensor, "enc.block.0.%s", stage);
        debug_mark_output(tensor);
        capture->slots[i + 1] = tensor;
        return;
    }
}

void dump_block_stage(void *user_data, const char *stage, ggml_tensor *tensor) {
    auto *collect = static_cast<BlockCollect *>(user_data);
    // The closing "out" stage is dropped on purpose, so a layer contributes at most four entries.
    if (!collect || !collect->tensors || !stage || !tensor || std::strcmp(stage, "out") == 0) return;
    static const char *const renames[][2] = {
        {"after_ff1", "ff1"}, {"after_attn", "attn"}, {"after_conv", "conv"}, {"after_ff2", "ff2"}};
    // A stage without a short form keeps its own name. With layer = 3, "after_ff1" becomes
    // "enc.block.3.ff1"; the caller has to update collect->layer between layers, or names would
    // repeat.
    const char *shown = stage;
    for (const auto &r : renames)
        if (std::strcmp(stage, r[0]) == 0) shown = r[1];
    ggml_format_name(tensor, "enc.block.%d.%s", collect->layer, shown);
    debug_mark_output(tensor);
    // The name is copied into a string, but the tensor is a bare pointer that is valid only as
    // long as its ggml context.
    collect->tensors->emplace_back(ggml_get_name(tensor), tensor);
}

bool direct_pw_conv_enabled(const char *backend_description) {
    // A null description counts as not Vulkan, so the default handed to env_switch is then true.
    // The match is case-sensitive and may occur anywhere in the text.
    const bool vulkan = backend_description && std::strstr(backend_description, "Vulkan");
    return env_switch("AURALITH_CONV_DIRECT_PW", "AURALITH_CONV_NO_DIRECT_PW", !vulkan);
}

}  // namespace auralith
