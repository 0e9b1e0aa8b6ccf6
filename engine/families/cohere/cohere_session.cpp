// Sessions of the cohere_asr family and their decoder caches.
#include <memory>

#include "cohere.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"

namespace auralith::cohere {
void cohere_kv_release(CohereKvCache &cache) { kv_release(cache); }

bool cohere_kv_init_single(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                           int32_t n_layers, int32_t kv_type) {
    return kv_init_encdec(cache, backend, n_ctx, t_enc, hidden, n_layers, 1, kv_type, "cohere");
}

bool cohere_kv_init(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                    int32_t n_layers, int32_t n_seq, int32_t kv_type) {
    return kv_init_encdec(cache, backend, n_ctx, t_enc, hidden, n_layers, n_seq, kv_type, "cohere");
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
