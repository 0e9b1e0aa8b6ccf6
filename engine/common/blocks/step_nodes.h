// A decoder step's work as CPU nodes of its own: the attention of its few
// queries over a cache, and its weight products with their bias and residual.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace auralith {

// The most queries per sequence the node takes: steps, batched steps and
// short prompts. Longer passes keep ggml's flash attention (its tiled kernel).
constexpr int64_t kStepAttentionQueries = 8;

// ggml_flash_attn_ext(q, k, v, mask, scale) as two custom CPU nodes, for
// the operands it takes: q F32 [hd, n_q, heads, B] with n_q at most
// kStepAttentionQueries, k and v both F16 or both F32 [hd, n_kv, kv_heads,
// B] (rows contiguous, heads a multiple of kv_heads) in host memory, mask
// null or F16 as ggml_flash_attn_ext takes it. The first splits the cache
// rows into chunks, each thread its chunks for every head (scores, ggml's
// softmax kernel, the values' sums in float32); the second joins the chunks.
// Returns [hd, heads, n_q, B] as the flash node does; null (nothing added)
// for any other operands.
ggml_tensor *step_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                            float scale);

// Step graphs build ggml's flash node instead while this is off (the
// benchmarks and the tests that hold the two side by side).
void use_step_attention(bool on);
bool step_attention_on();

// The most columns a step product takes: steps, batched steps and short
// prompts. Longer passes keep ggml's products (tinyBLAS).
constexpr int64_t kStepProductColumns = 8;

// residual + w x + b as one custom CPU node (b and residual may be null),
// for weights w [K, R] of any type with a CPU dot kernel (contiguous, in host
// memory, not repacked) and float32 x [K, n...] with contiguous columns, n
// at most kStepProductColumns in all; residual float32 [R, n...]. Each
// thread owns one even range of rows and converts x for itself with ggml's
// kernel, so that no barrier falls inside; each row's dot is ggml's own, so
// one column equals ggml's mul_mat and add nodes bit for bit. Returns [R,
// n...]; null (nothing added) for any other operands.
ggml_tensor *step_product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, ggml_tensor *b,
                          ggml_tensor *residual = nullptr);

// What the product of a step applies to its rows after the bias, as ggml's
// relu and gelu_erf nodes compute them.
enum class StepActivation { none, relu, gelu_erf };

// act(w layer_norm(x) + b) as one node as step_product takes it:
// layer_norm(x) is ggml_norm(x, eps) times gain plus gain_bias (either may be
// null), each thread normalising the columns for itself exactly as ggml's
// nodes do, so that one column equals ggml's nodes bit for bit.
ggml_tensor *step_norm_product(ggml_context *ctx, ggml_tensor *x, ggml_tensor *gain, ggml_tensor *gain_bias, float eps,
                               ggml_tensor *w, ggml_tensor *b, StepActivation act = StepActivation::none);

// Off: step graphs build ggml's products instead, and the loaders repack the
// weights of a step with the others (read when a model loads).
void use_step_products(bool on);
bool step_products_on();

}  // namespace auralith
