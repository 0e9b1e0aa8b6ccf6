// General ggml graph operations the families build on: the weight check of
// the loaders, names and inputs, norms, projections, attention and 1-D
// convolutions, and the environment switches of the kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks/step_nodes.h"
#include "ggml.h"

namespace auralith {

// Fetches a weight and checks its type and sizes; logs why and yields null
// otherwise, so that no ill-shaped weight ever reaches a ggml assertion.
ggml_tensor *get_tensor_checked(ggml_context *ctx, const char *name, const ggml_type *allowed, size_t n_allowed,
                                const int64_t *expected_ne, size_t n_expected, const char *family,
                                ggml_type *type_out = nullptr);

ggml_tensor *name_tensor(ggml_tensor *t, const char *name);

ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *gain, ggml_tensor *bias);

// A contiguous float32 tensor of n elements: an operand a custom CPU node reads as a plain vector.
bool f32_vector(const ggml_tensor *t, int64_t n);

// layer_norm as one node of the CPU backend (a custom operation), for graphs
// where each node's barrier costs more than its work: float32 x, gain and
// bias of x's width (bias may be null), rows split across the threads. Other
// operands take layer_norm's three nodes. It equals layer_norm within float32
// rounding (its sums are in double precision).
ggml_tensor *layer_norm_one_node(ggml_context *ctx, ggml_tensor *x, ggml_tensor *gain, ggml_tensor *bias);

// Matrix product with float32 accumulation requested for half-precision weights.
ggml_tensor *mul_mat_f32acc(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x);

// w x (+ b), accumulated as mul_mat_f32acc; b may be null.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x);

// act(linear(w, b, layer_norm(x, gain, gain_bias))): one node in a decoder
// step. *normed holds the norm once a product needs it built apart (null
// before), so that the products of one input share it.
ggml_tensor *norm_linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *gain, ggml_tensor *gain_bias, ggml_tensor *w,
                         ggml_tensor *b, ggml_tensor **normed, StepActivation act = StepActivation::none);

// residual + linear(w, b, x): one node in a decoder step.
ggml_tensor *linear_residual(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x, ggml_tensor *residual);

// Names a tensor and marks it as a graph input.
ggml_tensor *input(ggml_tensor *t, const char *name);

// One layer's rows of a flat [d]-wide cache, from offset_elems, as [hd, rows, heads].
ggml_tensor *layer_view(ggml_context *ctx, ggml_tensor *cache, int64_t hd, int64_t rows, int64_t heads, int64_t d,
                        int64_t offset_elems);

// [D, n] -> [hd, n, heads].
ggml_tensor *split_heads(ggml_context *ctx, ggml_tensor *x, int64_t hd, int64_t heads);

// q [hd, n_q, heads, B] against k, v [hd, n_kv, heads, B]; mask F16
// [n_kv, n_q, 1, B] or null. Returns [D, n_q * B].
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask, float scale,
                    bool flash);

// [a, b, ...] -> [b, a, ...], contiguous.
ggml_tensor *swap01(ggml_context *ctx, ggml_tensor *x);

// kernel [K, C_in, C_out], input [T, C_in, B] -> [T', C_out, B].
ggml_tensor *conv1d_im2col(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int stride, int padding,
                           int dilation);
// The same with the input kept in float32: a half-precision kernel is widened
// in the graph, since its columns would round the input to its type.
ggml_tensor *conv1d_im2col_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int stride, int padding,
                               int dilation);

// kernel [K, 1, C], input [T, C, B] -> [T', C, B].
ggml_tensor *depthwise_conv1d(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int stride, int padding,
                              int dilation);

// Depthwise 2-D convolution (ggml_conv_2d_dw_direct) with the kernel widened
// to float32 first, the only kernel type the direct path takes.
ggml_tensor *conv2d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride0, int stride1, int pad0,
                        int pad1, int dilation0, int dilation1);

// x * scale + bias with one factor and offset per index of x's dimension 1
// (channels of a [T, C, B] activation); either vector may be null.
ggml_tensor *channel_affine(ggml_context *ctx, ggml_tensor *x, ggml_tensor *scale, ggml_tensor *bias);

// Aligns relative-position scores s [P, rows, ...] (contiguous rows) to their
// keys: a view [n_keys, rows, ...] whose row i starts at column first - i,
// out[j, i] = s[first - i + j, i].
ggml_tensor *rel_shift(ggml_context *ctx, ggml_tensor *s, int64_t n_keys, int64_t first);
// The square case of scores over 2n - 1 distances (n = s->ne[1]), largest
// first: [n, n, ...] with out[j, i] = s[n - 1 - i + j, i].
ggml_tensor *rel_shift(ggml_context *ctx, ggml_tensor *s);

bool env_switch(const char *force_var, const char *forbid_var, bool default_value);
void apply_flash_attn_env(bool &flash_a, bool &flash_b);

}  // namespace auralith
