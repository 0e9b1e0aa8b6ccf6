/*
 * Wraps ggml calls into the building blocks of the model graphs: a weight lookup that logs and
 * returns null on a mismatch, then norms, projections, attention, convolutions and views. The
 * builders only add nodes; the arithmetic written out here is the row norm, which runs as the
 * callback of a custom node when the graph is evaluated. The product, norm and attention helpers
 * first ask the step_ functions for a combined node and build plain ggml nodes when they get null.
 * Products with F16 or BF16 weights request F32 accumulation.
 */
#include "blocks/graph_ops.h"

#include <cmath>
#include <cstring>
#include <string>

#include "auralith.h"
#include "blocks/step_nodes.h"
#include "runtime/env.h"

namespace auralith {

namespace {

// Longest list of type names put in the mismatch message; a name that would pass it is dropped
// whole, along with those after it.
constexpr size_t kTypeListLimit = 191;

bool is_half(const ggml_tensor *t) { return t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16; }

}  // namespace

// Checks run in order of presence, type and sizes, and the first failure is logged and returned as
// null. A null or empty allowed list matches no type, so it rejects every tensor. type_out is
// written on success alone.
ggml_tensor *get_tensor_checked(ggml_context *ctx, const char *name, const ggml_type *allowed, size_t n_allowed,
                                const int64_t *expected_ne, size_t n_expected, const char *family,
                                ggml_type *type_out) {
    const char *fam = family ? family : "auralith";
    ggml_tensor *t = ctx && name ? ggml_get_tensor(ctx, name) : nullptr;
    if (!t) {
        auralith_log(AURALITH_LOG_ERROR, "%s: missing tensor \"%s\"", fam, name ? name : "");
        return nullptr;
    }
    bool type_ok = false;
    for (size_t i = 0; i < n_allowed && allowed; ++i) type_ok = type_ok || allowed[i] == t->type;
    if (!type_ok) {
        std::string names;
        for (size_t i = 0; i < n_allowed && allowed; ++i) {
            const char *tn = ggml_type_name(allowed[i]);
            const size_t extra = std::strlen(tn ? tn : "?") + (names.empty() ? 0 : 1);
            if (names.size() + extra > kTypeListLimit) break;
            if (!names.empty()) names += ",";
            names += tn ? tn : "?";
        }
        auralith_log(AURALITH_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", fam, name,
                     names.c_str(), ggml_type_name(t->type));
        return nullptr;
    }
    // A ggml tensor has four dimensions, so a longer list would index past ne.
    if (n_expected < 1 || n_expected > 4 || !expected_ne) {
        auralith_log(AURALITH_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", fam, n_expected, name);
        return nullptr;
    }
    for (size_t i = 0; i < n_expected; ++i) {
        if (t->ne[i] != expected_ne[i]) {
            auralith_log(AURALITH_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", fam,
                         name, i, static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    // Dimensions the caller did not list must be 1: with expected {512, 1000}, a tensor [512,
    // 1000, 1, 1] passes and [512, 1000, 2, 1] does not.
    for (size_t i = n_expected; i < 4; ++i) {
        if (t->ne[i] != 1) {
            auralith_log(AURALITH_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", fam,
                         name, i, static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    if (type_out) *type_out = t->type;
    return t;
}

ggml_tensor *name_tensor(ggml_tensor *t, const char *name) {
    if (t && name) ggml_set_name(t, name);
    return t;
}

namespace {
// Shared by the plain nodes, the custom node and the step product, so that the choice between them
// does not change the epsilon.
constexpr float kLayerNormEps = 1e-5f;
}  // namespace

ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *gain, ggml_tensor *bias) {
    ggml_tensor *y = ggml_norm(ctx, x, kLayerNormEps);
    if (gain) y = ggml_mul(ctx, y, gain);
    return bias ? ggml_add(ctx, y, bias) : y;
}

namespace {

// Normalizes the rows of one thread: thread ith takes rows ith, ith + nth and so on, so no two
// threads write the same row. Row r is a flat index over the outer dimensions; with ne[1] = 3 and
// ne[2] = 2, row 7 is i1 = 1, i2 = 0, i3 = 1. Byte strides locate each row, so x may have gaps
// between rows but not within one.
void layer_norm_rows(ggml_tensor *dst, const ggml_tensor *x, const ggml_tensor *gain, const ggml_tensor *bias, int ith,
                     int nth) {
    const int64_t d = x->ne[0], rows = x->ne[1] * x->ne[2] * x->ne[3];
    const float *g = static_cast<const float *>(gain->data);
    const float *b = bias ? static_cast<const float *>(bias->data) : nullptr;
    for (int64_t r = ith; r < rows; r += nth) {
        const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
        const float *in = reinterpret_cast<const float *>(static_cast<const char *>(x->data) + i1 * x->nb[1] +
                                                          i2 * x->nb[2] + i3 * x->nb[3]);
        float *out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                               i3 * dst->nb[3]);
        double sum = 0.0;
        for (int64_t i = 0; i < d; ++i) sum += in[i];
        const float mean = float(sum / double(d));
        double sq = 0.0;
        for (int64_t i = 0; i < d; ++i) {
            const float c = in[i] - mean;
            // The centred values wait in the output row, so the last pass scales them without
            // subtracting the mean again.
            out[i] = c;
            sq += double(c) * double(c);
        }
        // The epsilon sits under the root: a row of equal values has variance 0 yet gets a finite
        // scale, and comes out as the bias, or as zeros without one.
        const float scale = 1.0f / std::sqrt(float(sq / double(d)) + kLayerNormEps);
        if (b) {
            for (int64_t i = 0; i < d; ++i) out[i] = out[i] * scale * g[i] + b[i];
        } else {
            for (int64_t i = 0; i < d; ++i) out[i] = out[i] * scale * g[i];
        }
    }
}

void layer_norm_affine_op(ggml_tensor *dst, const ggml_tensor *x, const ggml_tensor *gain, const ggml_tensor *bias,
                          int ith, int nth, void *) {
    layer_norm_rows(dst, x, gain, bias, ith, nth);
}

void layer_norm_gain_op(ggml_tensor *dst, const ggml_tensor *x, const ggml_tensor *gain, int ith, int nth, void *) {
    layer_norm_rows(dst, x, gain, nullptr, ith, nth);
}

}  // namespace

bool f32_vector(const ggml_tensor *t, int64_t n) {
    return t && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

ggml_tensor *layer_norm_one_node(ggml_context *ctx, ggml_tensor *x, ggml_tensor *gain, ggml_tensor *bias) {
    // The callback walks raw floats, hence the demand for F32 and packed elements. A null gain
    // fails f32_vector and so takes the plain path as well.
    if (!x || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || !f32_vector(gain, x->ne[0]) ||
        (bias && !f32_vector(bias, x->ne[0])))
        return layer_norm(ctx, x, gain, bias);
    return bias ? ggml_map_custom3(ctx, x, gain, bias, layer_norm_affine_op, GGML_N_TASKS_MAX, nullptr)
                : ggml_map_custom2(ctx, x, gain, layer_norm_gain_op, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor *mul_mat_f32acc(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    if (ggml_tensor *y = step_product(ctx, w, x, nullptr)) return y;
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    // The precision request changes the accumulation, not the stored weight type.
    if (is_half(w)) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    // The bias is offered to the step node first, so that product and sum can become one node; the
    // fallback adds it as a node of its own.
    if (ggml_tensor *y = step_product(ctx, w, x, b)) return y;
    ggml_tensor *y = mul_mat_f32acc(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *norm_linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *gain, ggml_tensor *gain_bias, ggml_tensor *w,
                         ggml_tensor *b, ggml_tensor **normed, StepActivation act) {
    // When the combined node is built, *normed stays as it was. Otherwise the first caller fills
    // it and later products of the same x reuse it, so a caller must pass a fresh null for each
    // new x or norm.
    if (ggml_tensor *y = step_norm_product(ctx, x, gain, gain_bias, kLayerNormEps, w, b, act)) return y;
    if (!*normed) *normed = layer_norm(ctx, x, gain, gain_bias);
    ggml_tensor *y = linear(ctx, w, b, *normed);
    switch (act) {
        case StepActivation::relu:
            return ggml_relu(ctx, y);
        case StepActivation::gelu_erf:
            return ggml_gelu_erf(ctx, y);
        case StepActivation::none:
            break;
    }
    return y;
}

ggml_tensor *linear_residual(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x, ggml_tensor *residual) {
    if (ggml_tensor *y = step_product(ctx, w, x, b, residual)) return y;
    return ggml_add(ctx, residual, linear(ctx, w, b, x));
}

ggml_tensor *input(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The strides swap the usual order: a step along rows is d elements and a step along heads is hd.
// With hd = 64, heads = 8 and d = 512, head 3 starts 192 elements after the offset and its next
// row lies 512 further. The view shares the cache's memory.
ggml_tensor *layer_view(ggml_context *ctx, ggml_tensor *cache, int64_t hd, int64_t rows, int64_t heads, int64_t d,
                        int64_t offset_elems) {
    const size_t es = ggml_element_size(cache);
    return ggml_view_3d(ctx, cache, hd, rows, heads, size_t(d) * es, size_t(hd) * es, size_t(offset_elems) * es);
}

ggml_tensor *split_heads(ggml_context *ctx, ggml_tensor *x, int64_t hd, int64_t heads) {
    // The reshape needs a contiguous x with hd * heads values per column; the permuted result is a
    // view that is no longer contiguous.
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, heads, x->ne[1]), 0, 2, 1, 3);
}

// Both routes end in the same [hd * heads, n_q * B] layout. The flash route tries step_attention
// and then ggml's flash node; the other spells out the product, the softmax and the weighted sum.
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask, float scale,
                    bool flash) {
    const int64_t hd = q->ne[0], n_q = q->ne[1], heads = q->ne[2], batch = q->ne[3];
    if (flash) {
        ggml_tensor *o = step_attention(ctx, q, k, v, mask, scale);
        if (!o) {
            o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
            ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        }
        return ggml_reshape_2d(ctx, o, hd * heads, n_q * batch);
    }
    ggml_tensor *kq = ggml_mul_mat(ctx, k, q);  // [n_kv, n_q, heads, B]
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    // The softmax applies scale to the scores before it adds the mask, so mask values are not
    // scaled.
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    // ggml multiplies along the first dimension, so the values are turned to have the keys there,
    // matching the rows of kq.
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, hd, heads, B]
    ggml_tensor *o = ggml_mul_mat(ctx, vt, kq);                          // [hd, n_q, heads, B]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                // [hd, heads, n_q, B]
    return ggml_reshape_2d(ctx, o, hd * heads, n_q * batch);
}

ggml_tensor *swap01(ggml_context *ctx, ggml_tensor *x) { return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); }

ggml_tensor *conv1d_im2col(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int stride, int padding,
                           int dilation) {
    const bool float_kernel = kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_F32;
    // An F16 kernel gets F16 columns, which rounds the input; conv1d_im2col_f32 widens the kernel
    // beforehand to avoid that.
    const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor *cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, col_type);
    const int64_t kc = cols->ne[0], t_out = cols->ne[1], batch = cols->ne[2];
    // Each output channel becomes one vector of K * C_in weights, the same length as an im2col
    // column, so the convolution is a single matrix product.
    ggml_tensor *k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    if (batch == 1 && float_kernel) {
        // columns x kernel lands time-innermost without a permutation.
        ggml_tensor *y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, kc, t_out), k2);
        if (is_half(kernel)) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, y, t_out, kernel->ne[2], 1);
    }
    // With a batch, or a kernel of another type, the kernel goes first in the product. That leaves
    // channels innermost, and swap01 puts time back in front.
    ggml_tensor *y = mul_mat_f32acc(ctx, k2, cols);  // [C_out, T', B]
    return swap01(ctx, y);
}

ggml_tensor *conv1d_im2col_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int stride, int padding,
                               int dilation) {
    if (is_half(kernel)) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
    return conv1d_im2col(ctx, kernel, input, stride, padding, dilation);
}

ggml_tensor *depthwise_conv1d(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int stride, int padding,
                              int dilation) {
    const int64_t k = kernel->ne[0];
    const int64_t channels = input->ne[1];
    // For a single item the channels take im2col's batch place: the input becomes [T, 1, C] and
    // each channel is multiplied by its own [K, 1] kernel slice.
    if (input->ne[2] == 1) {
        ggml_tensor *k3 = ggml_reshape_3d(ctx, kernel, k, 1, channels);
        ggml_tensor *in = ggml_reshape_4d(ctx, input, input->ne[0], 1, channels, 1);
        const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ggml_tensor *cols = ggml_im2col(ctx, k3, in, stride, 0, padding, 0, dilation, 0, false, col_type);
        ggml_tensor *y = ggml_mul_mat(ctx, cols, k3);  // [T', 1, C]
        if (is_half(kernel)) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, y, y->ne[0], channels, 1);
    }
    // A batch needs that place itself, so the signal is treated as an image of width T and height
    // 1, with stride 1, no padding and dilation 1 along the height.
    ggml_tensor *k4 = ggml_reshape_4d(ctx, kernel, k, 1, 1, channels);
    ggml_tensor *in = ggml_reshape_4d(ctx, input, input->ne[0], 1, channels, input->ne[2]);
    ggml_tensor *y = conv2d_f32(ctx, k4, in, stride, 1, padding, 0, dilation, 1);
    return ggml_reshape_3d(ctx, y, y->ne[0], channels, input->ne[2]);
}

ggml_tensor *conv2d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride0, int stride1, int pad0,
                        int pad1, int dilation0, int dilation1) {
    if (kernel && kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
    return ggml_conv_2d_dw_direct(ctx, kernel, x, stride0, stride1, pad0, pad1, dilation0, dilation1);
}

ggml_tensor *channel_affine(ggml_context *ctx, ggml_tensor *x, ggml_tensor *scale, ggml_tensor *bias) {
    // A [1, C] shape broadcasts over time and over the batch.
    auto column = [&](ggml_tensor *v) { return ggml_reshape_2d(ctx, v, 1, ggml_nelements(v)); };
    if (scale) x = ggml_mul(ctx, x, column(scale));
    if (bias) x = ggml_add(ctx, x, column(bias));
    return x;
}

ggml_tensor *rel_shift(ggml_context *ctx, ggml_tensor *s, int64_t n_keys, int64_t first) {
    // Stepping one element back per row skews the rows in place: no copy.
    const size_t es = ggml_element_size(s);
    // With n_keys = 3, rows of 5 and first = 2, the rows start at elements 2, 6 and 10, which are
    // columns 2, 1 and 0 of rows 0, 1 and 2. A single row has nothing to skew and takes a packed
    // stride.
    const size_t row_stride = s->ne[1] == 1 ? n_keys * es : s->nb[1] - es;
    return ggml_view_4d(ctx, s, n_keys, s->ne[1], s->ne[2], s->ne[3], row_stride, s->nb[2], s->nb[3], first * es);
}

ggml_tensor *rel_shift(ggml_context *ctx, ggml_tensor *s) { return rel_shift(ctx, s, s->ne[1], s->ne[1] - 1); }

// The force variable is tested first, so it wins when both are set.
bool env_switch(const char *force_var, const char *forbid_var, bool default_value) {
    if (env_flag(force_var)) return true;
    if (env_flag(forbid_var)) return false;
    return default_value;
}

// Applied in this order, force overrides the ban when both are set; with neither, the flags keep
// the caller's values.
void apply_flash_attn_env(bool &flash_a, bool &flash_b) {
    if (env_flag("AURALITH_NO_FLASH")) flash_a = flash_b = false;
    if (env_flag("AURALITH_FORCE_FLASH")) flash_a = flash_b = true;
}

}  // namespace auralith
