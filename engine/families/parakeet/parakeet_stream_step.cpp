// The cache-aware streaming step's state: the per-layer caches a session
// keeps between chunks and the attention mask that hides the cache columns
// holding no history yet.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet.h"
#include "parakeet_stream.h"
#include "runtime/backend_set.h"
#include "runtime/graph_step.h"

namespace auralith::parakeet {

int32_t stream_cache_frames(const ParakeetHParams &hp) { return hp.att_context_left; }

int32_t stream_time_cache_width(const ParakeetHParams &hp) {
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

namespace {

void free_caches(ParakeetSession &s) {
    guarded_buffer_free(s.cache_buffer);
    if (s.cache_ctx) ggml_free(s.cache_ctx);
    s.cache_buffer = nullptr;
    s.cache_ctx = nullptr;
    s.cache_tensors.clear();
    s.caches_ready = false;
}

}  // namespace

auralith_status init_caches(ParakeetSession &s, const ParakeetModel &m) {
    const int32_t n_layer = int32_t(m.w.layers.size());
    const int32_t d_model = m.hp.d_model;
    const int32_t t_cache = stream_cache_frames(m.hp);
    const int32_t k = stream_time_cache_width(m.hp);
    if (n_layer <= 0 || d_model <= 0 || t_cache <= 0 || k <= 0) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
                        n_layer, d_model, t_cache, k);
    }
    free_caches(s);
    ggml_init_params ip = {ggml_tensor_overhead() * size_t(kCacheSlots * n_layer + 8), nullptr, true};
    s.cache_ctx = ggml_init(ip);
    if (!s.cache_ctx) return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "parakeet stream init_caches: ggml_init failed");
    static const char *const names[kCacheSlots] = {"stream.cache.last_channel.%d", "stream.cache.last_time.%d",
                                                   "stream.cache.last_k.%d", "stream.cache.last_v.%d"};
    s.cache_tensors.reserve(size_t(kCacheSlots * n_layer));
    for (int32_t i = 0; i < n_layer; ++i) {
        for (int32_t slot = 0; slot < kCacheSlots; ++slot) {
            ggml_tensor *t = slot == kCacheTime ? ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, k, d_model)
                                                : ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, d_model, t_cache);
            if (!t) {
                free_caches(s);
                return AURALITH_STATUS_OUT_OF_MEMORY;
            }
            ggml_format_name(t, names[slot], i);
            s.cache_tensors.push_back(t);
        }
    }
    ggml_backend_buffer_type_t buft =
        m.backends.primary ? ggml_backend_get_default_buffer_type(m.backends.primary) : ggml_backend_cpu_buffer_type();
    s.cache_buffer = ggml_backend_alloc_ctx_tensors_from_buft(s.cache_ctx, buft);
    if (!s.cache_buffer) {
        free_caches(s);
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "parakeet stream init_caches: backend buffer alloc failed");
    }
    // A new stream starts without history.
    ggml_backend_buffer_clear(s.cache_buffer, 0);
    s.cache_valid = 0;
    s.mel_consumed = 0;
    s.caches_ready = true;
    return AURALITH_STATUS_OK;
}

auralith_status ensure_stream_caches(ParakeetSession &s, const ParakeetModel &m) {
    return s.caches_ready ? AURALITH_STATUS_OK : init_caches(s, m);
}

void fill_stream_chunk_mask(std::vector<float> &out, int32_t KT, int32_t Tq, int32_t L, int32_t R, int32_t cache_frames,
                            int32_t valid) {
    constexpr float kHidden = -std::numeric_limits<float>::infinity();
    out.assign(size_t(std::max(KT, 0)) * size_t(std::max(Tq, 0)), kHidden);
    if (KT <= 0 || Tq <= 0) return;
    const int32_t cf = std::max(R, 0) + 1;
    const int32_t left_chunks = std::max(L, 0) / cf;
    const int32_t invalid = cache_frames - std::clamp(valid, 0, std::max(cache_frames, 0));
    for (int32_t q = 0; q < Tq; ++q) {
        const int32_t i = KT - Tq + q;
        const int32_t c = i / cf;
        const int32_t lo = std::max(c - left_chunks, 0) * cf;
        const int32_t hi = std::min((c + 1) * cf, KT);
        float *row = out.data() + size_t(q) * size_t(KT);
        for (int32_t j = std::max(lo, invalid); j < hi; ++j) row[j] = 0.0f;
    }
}

}  // namespace auralith::parakeet
