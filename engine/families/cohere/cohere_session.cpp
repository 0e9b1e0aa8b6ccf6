// Sessions of the cohere_asr family and their decoder caches.
#include "cohere.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"
#include "runtime/log.h"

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

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<CohereSession>(
        cohere_asr_ops, model, params, out, [&](CohereSession &s) -> auralith_status {
            // The prompt is written to the cache before any capacity check could
            // stop the decoder, so a smaller context would write past its end.
            if (s.n_ctx > 0 && s.n_ctx < kPromptLength) {
                return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                                "cohere: session n_ctx (%d) is smaller than the %d-token prompt", s.n_ctx,
                                kPromptLength);
            }
            init_encdec_session(s, static_cast<const CohereModel *>(model)->backends);
            return AURALITH_STATUS_OK;
        });
}

}  // namespace auralith::cohere
