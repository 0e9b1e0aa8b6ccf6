// Key/value caches of the decoders (self-attention, and cross-attention for
// the encoder-decoder families), their sizing, the causal prefill mask and the
// prefill chunk length.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace auralith {

// Element (layer l, sequence s, row p, head j, dim d) lies at
// (((l * n_seq + s) * n_ctx + p) * n_kv_head + j) * head_dim + d, in k and in v.
struct KvCache {
    ggml_tensor *k = nullptr;
    ggml_tensor *v = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t used = 0;
    // Kept equal to used by the families; the core only zeroes and carries it.
    int32_t n_past = 0;
    int32_t n_seq = 0;
    // Encoder-decoder caches only (null otherwise): the cross-attention keys
    // and values, n_cross rows per sequence in the same layer and sequence
    // order, row (l, s, p) at ((l * n_seq + s) * n_cross + p) * width.
    ggml_tensor *cross_k = nullptr;
    ggml_tensor *cross_v = nullptr;
    int32_t n_cross = 0;
    bool cross_ready = false;
};

// kv_type: 0 F32, 1 F16.
bool kv_init(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layers, int32_t kv_type);
bool kv_init_batched(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                     int32_t n_layers, int32_t n_seq, int32_t kv_type);

// Replaces a single-sequence cache by a larger one, keeping its used rows.
// False (cache untouched) when there is nothing to grow or the new one fails.
bool kv_grow(KvCache &cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layers);

// Self and cross caches of an encoder-decoder decoder whose rows are `width`
// values wide, replacing whatever the cache held. Element counts are checked
// for overflow; messages begin with "<owner> kv_cache". A single-sequence
// cache logs its size.
bool kv_init_encdec(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t width,
                    int32_t n_layers, int32_t n_seq, int32_t kv_type, const char *owner);

// Keeps a cache of exactly this geometry and type for a new run (counters
// zeroed, cross rows stale, the buffer zeroed when clear), else allocates it
// anew with kv_init_encdec.
bool kv_reuse_encdec(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t width,
                     int32_t n_layers, int32_t n_seq, int32_t kv_type, bool clear, const char *owner);

// Frees the tensors and zeroes the counters; the geometry fields stay.
void kv_free(KvCache &cache);
// kv_free, then every field back to its default.
void kv_release(KvCache &cache);

// Rows to allocate for a need: 1024, 2048, 4096, then multiples of 4096,
// capped at maximum.
int32_t kv_alloc_size(int32_t needed, int32_t maximum);

// T_chunk rows of n_kv F16 values: row r sees columns 0 .. n_past + r.
void fill_prefill_mask(ggml_fp16_t *buffer, int32_t n_kv, int32_t T_chunk, int32_t n_past);

// AURALITH_PREFILL_CHUNK (1..32768), else 2048; read at every call.
int32_t prefill_chunk_size();

}  // namespace auralith
