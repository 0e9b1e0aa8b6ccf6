// A decoder step's work as CPU nodes of its own: the attention of its few
// queries over a cache, and its F16 weight products.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace auralith {

// The most queries per sequence the node takes: steps, batched steps and
// short prompts. Longer passes keep ggml's flash attention (its tiled kernel).
constexpr int64_t kStepAttentionQueries = 8;

// ggml_flash_attn_ext(q, k, v, mask, scale) as one custom CPU node, for the
// operands it takes: q F32 [hd, n_q, heads, B] with n_q at most
// kStepAttentionQueries, k and v both F16 or both F32 [hd, n_kv, kv_heads,
// B] (rows contiguous, heads a multiple of kv_heads) in host memory, mask
// null or F16 as ggml_flash_attn_ext takes it. Each
// query and head is one task: its scores, ggml's softmax kernel, its
// weighted sum in float32. Returns [hd, heads, n_q, B] as the flash node
// does; null (nothing added) for any other operands.
ggml_tensor *step_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                            float scale);

// Step graphs build ggml's flash node instead while this is off (the
// benchmarks and the tests that hold the two side by side).
void use_step_attention(bool on);
bool step_attention_on();

// The most columns a step product takes: steps, batched steps and short
// prompts. Longer passes keep ggml's products (tinyBLAS).
constexpr int64_t kStepProductColumns = 8;

// w x (+ b) as one custom CPU node for F16 weights w [K, R] (contiguous, in
// host memory, not repacked) and float32 x [K, n...] with contiguous columns,
// n at most kStepProductColumns in all, b null or a float32 [R]: x stays
// float32 and only the weights are widened, four rows at a time share its
// loads, and each thread owns one even range of rows (no barrier inside, the
// bias added by the row's owner). Returns [R, n...]; null (nothing added)
// for any other operands.
ggml_tensor *step_product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, ggml_tensor *b);

// Off: step graphs build ggml's products instead.
void use_step_products(bool on);

}  // namespace auralith
