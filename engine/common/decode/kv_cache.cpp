/*
 * Allocates, grows, reuses and frees the key/value caches, and prepares the prefill's mask and
 * chunk size. Every allocation goes through alloc_cache, which makes one flat tensor for the keys
 * and one for the values, plus a cross pair for encoder-decoder use. KvCache holds plain pointers
 * that are copied by assignment, so exactly one copy may be freed. Layers lie one after another
 * with a stride of n_ctx rows, which is why growing has to move each layer separately.
 */
#include "decode/kv_cache.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "auralith.h"
#include "runtime/backend_set.h"
#include "runtime/env.h"

namespace auralith {

namespace {

constexpr int32_t kDefaultPrefillChunk = 2048;
constexpr int32_t kMaxPrefillChunk = 32768;

// Element count of one cache tensor, or -1 when the geometry is unusable.
// The limit keeps byte offsets of F32 data inside size_t and int64.
int64_t cache_elements(int32_t n_ctx, int32_t n_kv_head, int32_t head_dim, int32_t n_layers, int32_t n_seq) {
    if (n_ctx < 1 || n_kv_head < 1 || head_dim < 1 || n_layers < 1 || n_seq < 1) return -1;
    const int64_t limit = INT64_C(1) << 56;
    int64_t total = 1;
    for (int64_t factor : {int64_t(n_ctx), int64_t(n_kv_head), int64_t(head_dim), int64_t(n_layers), int64_t(n_seq)}) {
        // Dividing the limit tests the product before it is formed, so the multiplication cannot
        // overflow. The factors are at least 1 here, so the division is valid.
        if (total > limit / factor) return -1;
        total *= factor;
    }
    return total;
}

// What one allocation asks for; cross_rows 0 makes a self-only cache.
struct CacheShape {
    // kv_type is 0 for F32 and 1 for F16, this code's own numbering and not a general ggml
    // convention to rely on elsewhere.
    int32_t n_ctx, n_cross, n_kv_head, head_dim, n_layers, n_seq, kv_type;
};

// The cross names may be null for a self-only cache, where they are not read.
struct CacheNames {
    const char *self_k, *self_v, *cross_k, *cross_v;
};

// Assembles the cache in a local and assigns it only at the end, so a failure leaves the caller's
// cache as it was. It does not free what that cache held; a caller passing a filled one must
// release it first.
bool alloc_cache(KvCache &cache, ggml_backend_t backend, const CacheShape &c, const CacheNames &names,
                 const char *owner, const char *op) {
    if (c.kv_type != 0 && c.kv_type != 1) {
        auralith_log(AURALITH_LOG_ERROR, "%s %s: unsupported kv_type=%d (only F16/F32)", owner, op, c.kv_type);
        return false;
    }
    // Any nonzero count asks for a cross pair, including a negative one, which cache_elements then
    // rejects as bad geometry.
    const bool cross = c.n_cross != 0;
    const int64_t elements = cache_elements(c.n_ctx, c.n_kv_head, c.head_dim, c.n_layers, c.n_seq);
    const int64_t cross_elements = cross ? cache_elements(c.n_cross, c.n_kv_head, c.head_dim, c.n_layers, c.n_seq) : 0;
    if (elements < 0 || cross_elements < 0 || !backend) {
        auralith_log(AURALITH_LOG_ERROR,
                     "%s %s: bad geometry (n_ctx=%d n_cross=%d n_kv_head=%d head_dim=%d n_layers=%d n_seq=%d)", owner,
                     op, c.n_ctx, c.n_cross, c.n_kv_head, c.head_dim, c.n_layers, c.n_seq);
        return false;
    }
    // The context holds only tensor descriptions, at most four of them; no_alloc is true because
    // the data goes into the backend buffer allocated below.
    ggml_init_params params = {4 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context *ctx = ggml_init(params);
    if (!ctx) {
        auralith_log(AURALITH_LOG_ERROR, "%s %s: ggml_init failed", owner, op);
        return false;
    }
    const ggml_type type = c.kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    KvCache made;
    made.k = ggml_new_tensor_1d(ctx, type, elements);
    made.v = ggml_new_tensor_1d(ctx, type, elements);
    ggml_set_name(made.k, names.self_k);
    ggml_set_name(made.v, names.self_v);
    if (cross) {
        made.cross_k = ggml_new_tensor_1d(ctx, type, cross_elements);
        made.cross_v = ggml_new_tensor_1d(ctx, type, cross_elements);
        ggml_set_name(made.cross_k, names.cross_k);
        ggml_set_name(made.cross_v, names.cross_v);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buffer) {
        auralith_log(AURALITH_LOG_ERROR, "%s %s: buffer alloc failed", owner, op);
        // Nothing else refers to the context yet, so it has to be freed on this path.
        ggml_free(ctx);
        return false;
    }
    // Fresh backend memory has unspecified contents, so every row starts as zeros.
    ggml_backend_buffer_clear(buffer, 0);
    made.ctx = ctx;
    made.buffer = buffer;
    made.n_ctx = c.n_ctx;
    made.n_seq = c.n_seq;
    made.n_cross = c.n_cross;
    cache = made;
    return true;
}

bool init_cache(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                int32_t n_layers, int32_t n_seq, int32_t kv_type, bool batched) {
    const CacheNames names = batched ? CacheNames{"kv_self_k_batched", "kv_self_v_batched", nullptr, nullptr}
                                     : CacheNames{"kv_self_k", "kv_self_v", nullptr, nullptr};
    return alloc_cache(cache, backend, {n_ctx, 0, n_kv_head, head_dim, n_layers, n_seq, kv_type}, names, "causal_lm",
                       batched ? "kv_init_batched" : "kv_init");
}

}  // namespace

bool kv_init(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layers, int32_t kv_type) {
    return init_cache(cache, backend, n_ctx, n_kv_head, head_dim, n_layers, 1, kv_type, false);
}

bool kv_init_batched(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                     int32_t n_layers, int32_t n_seq, int32_t kv_type) {
    // One sequence or fewer gives an ordinary cache with n_seq 1, the form kv_grow accepts.
    if (n_seq <= 1) return init_cache(cache, backend, n_ctx, n_kv_head, head_dim, n_layers, 1, kv_type, false);
    return init_cache(cache, backend, n_ctx, n_kv_head, head_dim, n_layers, n_seq, kv_type, true);
}

// Replaces a single-sequence, self-only cache with a larger one and keeps its filled rows. Until
// the copy is complete the old cache is untouched, so on false the caller can go on using it. Both
// caches exist at once during the copy, so memory must hold the two together. False is also the
// answer when the cache is already large enough.
bool kv_grow(KvCache &cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layers) {
    if (!cache.k || !cache.v || cache.cross_k || cache.n_seq != 1 || cache.n_ctx >= new_n_ctx) return false;
    // The copy below walks the old tensors by this geometry; a mismatch would
    // read past them.
    if (cache_elements(cache.n_ctx, n_kv_head, head_dim, n_layers, 1) != ggml_nelements(cache.k)) {
        auralith_log(AURALITH_LOG_ERROR,
                     "causal_lm kv_grow: geometry does not match the cache (n_kv_head=%d head_dim=%d n_layers=%d)",
                     n_kv_head, head_dim, n_layers);
        return false;
    }
    // Any other tensor type becomes -1, which alloc_cache refuses with an error.
    const int32_t kv_type = cache.k->type == GGML_TYPE_F32 ? 0 : cache.k->type == GGML_TYPE_F16 ? 1 : -1;
    KvCache grown;
    if (!kv_init(grown, backend, new_n_ctx, n_kv_head, head_dim, n_layers, kv_type)) return false;

    const size_t row_bytes = size_t(n_kv_head) * ggml_type_size(cache.k->type) * size_t(head_dim);
    // Only rows in use are copied, and the clamp keeps a counter outside 0 to n_ctx from reading
    // beyond a layer.
    const int32_t rows = std::max(0, std::min(cache.n_ctx, cache.used));
    const size_t layer_bytes = row_bytes * size_t(rows);
    if (layer_bytes > 0) {
        std::vector<uint8_t> scratch(layer_bytes, 0);
        for (auto [from, to] : {std::pair{cache.k, grown.k}, std::pair{cache.v, grown.v}}) {
            // The layer stride changes with n_ctx, so one block copy would misplace every layer
            // after the first. Growing from 1024 to 2048 rows moves layer 2 from row 2048 to row
            // 4096. The data passes through host memory, which works for any backend.
            for (int32_t l = 0; l < n_layers; ++l) {
                ggml_backend_tensor_get(from, scratch.data(), size_t(l) * size_t(cache.n_ctx) * row_bytes, layer_bytes);
                ggml_backend_tensor_set(to, scratch.data(), size_t(l) * size_t(new_n_ctx) * row_bytes, layer_bytes);
            }
        }
    }
    grown.used = cache.used;
    grown.n_past = cache.n_past;
    // The old buffer goes only after its rows have been copied, and the assignment then hands
    // ownership of the new one to the caller's cache.
    kv_free(cache);
    cache = grown;
    return true;
}

// Releases the old cache before allocating, so the two never need memory together; after a failure
// the cache is empty rather than unchanged.
bool kv_init_encdec(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t width,
                    int32_t n_layers, int32_t n_seq, int32_t kv_type, const char *owner) {
    kv_release(cache);
    const bool batched = n_seq >= 2;
    const CacheNames names = batched ? CacheNames{"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"}
                                     : CacheNames{"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
    // n_cross 0 would make a self-only cache, which no encoder-decoder runs on.
    const int32_t cross_rows = n_cross < 1 ? -1 : n_cross;
    // The whole width is passed as one head, since only the product of heads and head size matters
    // for the tensor's length.
    if (!alloc_cache(cache, backend, {n_ctx, cross_rows, 1, width, n_layers, batched ? n_seq : 1, kv_type}, names,
                     owner, "kv_cache")) {
        return false;
    }
    if (!batched) {
        const double mb = double(ggml_nbytes(cache.k) + ggml_nbytes(cache.v) + ggml_nbytes(cache.cross_k) +
                                 ggml_nbytes(cache.cross_v)) /
                          1048576.0;
        auralith_log(AURALITH_LOG_INFO,
                     "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
                     owner, mb, ggml_type_name(cache.k->type), n_ctx, n_layers, n_cross, n_layers);
    }
    return true;
}

// Keeps the existing buffer when type and geometry agree, and otherwise allocates anew. The cross
// tensors need no length check of their own: with n_ctx and the sequence count equal, a matching
// self length fixes width times layers, and n_cross is compared directly.
bool kv_reuse_encdec(KvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t width,
                     int32_t n_layers, int32_t n_seq, int32_t kv_type, bool clear, const char *owner) {
    const int32_t seqs = n_seq >= 2 ? n_seq : 1;
    const ggml_type type = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const bool same = cache.buffer && cache.cross_k && cache.n_ctx == n_ctx && cache.n_cross == n_cross &&
                      cache.n_seq == seqs && (kv_type == 0 || kv_type == 1) && cache.k->type == type &&
                      ggml_nelements(cache.k) == cache_elements(n_ctx, 1, width, n_layers, seqs);
    if (!same) return kv_init_encdec(cache, backend, n_ctx, n_cross, width, n_layers, n_seq, kv_type, owner);
    // Without clear, the old values stay in the buffer, and the caller's masks must keep unwritten
    // rows out of attention.
    if (clear) ggml_backend_buffer_clear(cache.buffer, 0);
    // The counters and the flag are reset even when the data stays, so the next run starts at
    // position 0 and has to fill the cross cache again.
    cache.used = cache.n_past = 0;
    cache.cross_ready = false;
    return true;
}

// The tensors live in the freed context, so their pointers are nulled too. The geometry fields
// keep their values; kv_release resets those as well.
void kv_free(KvCache &cache) {
    release_buffer_and_ctx(cache.buffer, cache.ctx);
    cache.k = nullptr;
    cache.v = nullptr;
    cache.cross_k = nullptr;
    cache.cross_v = nullptr;
    cache.used = 0;
    cache.n_past = 0;
    cache.cross_ready = false;
}

void kv_release(KvCache &cache) {
    kv_free(cache);
    cache = KvCache{};
}

// Rounds up to 1024, 2048, 4096 or a further multiple of 4096, so slightly different requests get
// the same size. 5000 gives (5000 + 4095) / 4096 = 2 blocks, or 8192 rows. The maximum wins last:
// 3000 under a maximum of 2500 gives 2500, so the result can be less than what was needed.
int32_t kv_alloc_size(int32_t needed, int32_t maximum) {
    if (maximum <= 0) return 0;
    int64_t rows;
    if (needed <= 1024) {
        rows = 1024;
    } else if (needed <= 2048) {
        rows = 2048;
    } else if (needed <= 4096) {
        rows = 4096;
    } else {
        // Computed in 64 bits because adding 4095 to a count near the int32 limit would overflow.
        rows = (int64_t(needed) + 4095) / 4096 * 4096;
    }
    return int32_t(std::min<int64_t>(rows, maximum));
}

// Row r belongs to the token at position n_past + r, which sees all cached positions and the chunk
// up to itself. With n_kv 6, n_past 3 and two tokens, row 0 opens columns 0 to 3 and row 1 opens 0
// to 4. On bad geometry the buffer is left unwritten.
void fill_prefill_mask(ggml_fp16_t *buffer, int32_t n_kv, int32_t T_chunk, int32_t n_past) {
    if (!buffer || n_kv < 1 || T_chunk < 1 || n_past < 0 || int64_t(n_kv) < int64_t(T_chunk) + n_past) {
        auralith_log(AURALITH_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)",
                     n_kv, T_chunk, n_past);
        return;
    }
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
    for (int32_t r = 0; r < T_chunk; ++r) {
        ggml_fp16_t *row = buffer + size_t(r) * size_t(n_kv);
        for (int32_t c = 0; c < n_kv; ++c) row[c] = c <= n_past + r ? open : closed;
    }
}

int32_t prefill_chunk_size() {
    const char *text = env_str("AURALITH_PREFILL_CHUNK");
    if (!text) return kDefaultPrefillChunk;
    // strtol reports overflow only through errno and never resets it, so an old error would
    // otherwise reject a good value.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // end equal to text means that no digits were read, which the returned 0 alone would not tell
    // apart from a real zero.
    if (end != text && errno == 0 && value >= 1 && value <= kMaxPrefillChunk) return int32_t(value);
    auralith_log(AURALITH_LOG_WARN, "AURALITH_PREFILL_CHUNK=%s out of range (1..%d) — using %d", text, kMaxPrefillChunk,
                 kDefaultPrefillChunk);
    return kDefaultPrefillChunk;
}

}  // namespace auralith
