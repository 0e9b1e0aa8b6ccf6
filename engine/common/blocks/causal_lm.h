// The decoder core shared by the causal language-model families: decoder
// block graphs over a KvCache, and the packing of gate and up projections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "auralith.h"
#include "decode/kv_cache.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace auralith {

struct LmAttnParams {
    int32_t n_head = 0;
    int32_t n_head_kv = 0;
    int32_t head_dim = 0;
    int32_t n_ctx_orig = 0;
    float rms_eps = 0.0f;
    float rope_theta = 0.0f;
    // Granite-style decoders scale the scores by a multiplier of their own
    // (0: 1/sqrt(head_dim)) and both residual branches.
    float attn_scale = 0.0f;
    float residual_scale = 1.0f;
};

// Shapes in ggml order: wq n_embd x (n_head*head_dim), ffn_gate_up
// n_embd x (2*n_ff) with the gate rows first. q_norm, k_norm, ffn_scale may
// be null.
struct LmBlockWeights {
    ggml_tensor *attn_norm = nullptr;
    ggml_tensor *ffn_norm = nullptr;
    ggml_tensor *wq = nullptr;
    ggml_tensor *wk = nullptr;
    ggml_tensor *wv = nullptr;
    ggml_tensor *wo = nullptr;
    ggml_tensor *q_norm = nullptr;
    ggml_tensor *k_norm = nullptr;
    ggml_tensor *ffn_gate_up = nullptr;
    ggml_tensor *ffn_down = nullptr;
    ggml_tensor *ffn_scale = nullptr;
};

struct LmPrefillOptions {
    bool flash = true;
    // Only the last token leaves the block (for the final block of a prompt).
    bool last_only = false;
    int32_t seq = 0;
};

// Every builder adds its two cache writes to gf before the attention that
// reads the cache and returns the block output, or null (logged) when a shape
// does not fit the weights, the parameters or the cache.

// Whole prompt of T tokens into rows 0..T-1 of sequence opts.seq; the mask is
// T x T.
ggml_tensor *block_prefill(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                           const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t T, ggml_tensor *mask,
                           ggml_tensor *positions, const LmPrefillOptions &opts, int32_t n_seq);

// One token written at kv_idx, attending to rows 0..n_kv-1.
ggml_tensor *block_step(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                        const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t n_kv, ggml_tensor *mask,
                        ggml_tensor *positions, ggml_tensor *kv_idx, bool flash);

// T tokens written at their kv_idx rows, attending to rows 0..n_kv-1.
ggml_tensor *block_prefill_chunk(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                                 const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t T, int32_t n_kv,
                                 ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx, bool flash);

// One token per sequence of a cache of n_batch sequences; mask n_kv x n_batch.
// Flash attention only.
ggml_tensor *block_step_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                                const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t n_kv, int32_t n_batch,
                                ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx, bool flash);

// T tokens per sequence (x is n_embd x T x n_batch, indices T x n_batch);
// mask T x T, or T x T x 1 x n_batch. Flash attention only.
ggml_tensor *block_prefill_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                                   const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t T, int32_t n_batch,
                                   ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx, bool flash);

// T tokens that all see each other, with no cache and no mask (a
// non-autoregressive decoder); gf is unused and may be null.
ggml_tensor *block_bidirectional(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                                 const LmAttnParams &p, int32_t layer, int32_t T, ggml_tensor *positions, bool flash);

struct GateUpPair {
    ggml_tensor *gate = nullptr;
    ggml_tensor *up = nullptr;
    ggml_tensor **out = nullptr;
};

struct PackedWeights {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Gives each pair one hidden x (2*intermediate) tensor, aliasing gate and up
// where they already lie back to back, else copying. Status 0, 4, 7 or 8.
auralith_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                             const std::vector<GateUpPair> &pairs, PackedWeights &packed, const char *name);

void free_packed_weights(PackedWeights &packed);

}  // namespace auralith
