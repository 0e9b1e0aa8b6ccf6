// Sessions of the cohere_asr family and their decoder caches.
#include <memory>

#include "cohere.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"

namespace auralith::cohere {
namespace {

bool alloc_cache(CohereKvCache &cache, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems,
                 ggml_type type) {
    ggml_init_params ip = {4 * ggml_tensor_overhead() + 256, nullptr, true};
    cache.ctx = ggml_init(ip);
    if (!cache.ctx) {
        auralith_log(AURALITH_LOG_ERROR, "cohere kv_cache: ggml_init failed");
        return false;
    }
    cache.self_k = ggml_new_tensor_1d(cache.ctx, type, self_elems);
    cache.self_v = ggml_new_tensor_1d(cache.ctx, type, self_elems);
    cache.cross_k = ggml_new_tensor_1d(cache.ctx, type, cross_elems);
    cache.cross_v = ggml_new_tensor_1d(cache.ctx, type, cross_elems);
    ggml_set_name(cache.self_k, "kv_self_k");
    ggml_set_name(cache.self_v, "kv_self_v");
    ggml_set_name(cache.cross_k, "kv_cross_k");
    ggml_set_name(cache.cross_v, "kv_cross_v");
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (!cache.buffer) {
        auralith_log(AURALITH_LOG_ERROR, "cohere kv_cache: buffer alloc failed");
        ggml_free(cache.ctx);
        cache = CohereKvCache{};
        return false;
    }
    ggml_backend_buffer_clear(cache.buffer, 0);
    return true;
}

}  // namespace

void cohere_kv_release(CohereKvCache &cache) {
    guarded_buffer_free(cache.buffer);
    if (cache.ctx) ggml_free(cache.ctx);
    cache = CohereKvCache{};
}

bool cohere_kv_init_single(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                           int32_t n_layers, int32_t kv_type) {
    if (kv_type < 0 || kv_type > 1) {
        auralith_log(AURALITH_LOG_ERROR, "cohere kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
        return false;
    }
    const ggml_type type = static_cast<ggml_type>(kv_type);
    const int64_t self_elems = int64_t(hidden) * n_layers * n_ctx;
    const int64_t cross_elems = int64_t(hidden) * n_layers * t_enc;
    if (!alloc_cache(cache, backend, self_elems, cross_elems, type)) return false;
    cache.n_ctx = n_ctx;
    cache.t_enc = t_enc;
    cache.used = cache.used_mirror = 0;
    cache.n_seq = 1;
    cache.cross_ready = false;
    const double mb = double(ggml_nbytes(cache.self_k) + ggml_nbytes(cache.self_v) + ggml_nbytes(cache.cross_k) +
                             ggml_nbytes(cache.cross_v)) /
                      1048576.0;
    auralith_log(AURALITH_LOG_INFO,
                 "cohere kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
                 mb, ggml_type_name(type), n_ctx, n_layers, t_enc, n_layers);
    return true;
}

bool cohere_kv_init(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                    int32_t n_layers, int32_t n_seq, int32_t kv_type) {
    if (n_seq < 2) {
        if (!cohere_kv_init_single(cache, backend, n_ctx, t_enc, hidden, n_layers, kv_type)) return false;
        cache.n_seq = 1;
        return true;
    }
    if (kv_type < 0 || kv_type > 1) {
        auralith_log(AURALITH_LOG_ERROR, "cohere kv_cache(batched): unsupported kv_type");
        return false;
    }
    const int64_t self_elems = int64_t(hidden) * n_layers * n_ctx * n_seq;
    const int64_t cross_elems = int64_t(hidden) * n_layers * t_enc * n_seq;
    if (!alloc_cache(cache, backend, self_elems, cross_elems, static_cast<ggml_type>(kv_type))) return false;
    cache.n_ctx = n_ctx;
    cache.t_enc = t_enc;
    cache.used = cache.used_mirror = 0;
    cache.n_seq = n_seq;
    cache.cross_ready = false;
    return true;
}

CohereSession::~CohereSession() {
    cohere_kv_release(kv);
    features = {};
    pos_table = {};
    inv_freq = {};
    enc_host = {};
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    if (!model || !out || model->arch != &cohere_asr_ops) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<CohereSession>();
    s->model = model;
    if (params) {
        s->n_threads = params->n_threads;
        s->precision = params->precision;
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    // The prompt is written to the cache before any capacity check could stop
    // the decoder, so a smaller context would write past its end.
    if (s->n_ctx > 0 && s->n_ctx < kPromptLength) {
        auralith_log(AURALITH_LOG_ERROR, "cohere: session n_ctx (%d) is smaller than the %d-token prompt", s->n_ctx,
                     kPromptLength);
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    const auto *m = static_cast<const CohereModel *>(model);
    s->encoder_flash = m->backends.kind != BACKEND_KIND_METAL;
    s->decoder_flash = true;
    apply_flash_attn_env(s->encoder_flash, s->decoder_flash);
    *out = s.release();
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::cohere
