// Sessions of the canary family and their decoder caches.
#include "canary.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"

namespace auralith::canary {

// Decoder caches are set up here for one sequence or a batch, both through kv_init_encdec, and a
// session opens with n_seq at 1 and its encoder-decoder state built on the model's backends.
// canary_kv_init checks kv_type before it picks a path, so a refused type leaves kv as it was.
bool canary_kv_init_single(CanaryKvCache &kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                           int32_t n_layers, int32_t kv_type) {
    return kv_init_encdec(kv, backend, n_ctx, t_enc, d_model, n_layers, 1, kv_type, "canary");
}

bool canary_kv_init(CanaryKvCache &kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                    int32_t n_layers, int32_t n_seq, int32_t kv_type) {
    if (kv_type != 0 && kv_type != 1) {
        if (n_seq < 2) {
            auralith_log(AURALITH_LOG_ERROR, "canary kv_cache: unsupported kv_type=%d", kv_type);
        } else {
            auralith_log(AURALITH_LOG_ERROR, "canary kv_cache(batched): unsupported kv_type");
        }
        return false;
    }
    // Counts below 2 take the single path, which passes a fixed 1: n_seq 0 and 1 give the same
    // cache, while 4 goes on as 4.
    if (n_seq < 2) return canary_kv_init_single(kv, backend, n_ctx, t_enc, d_model, n_layers, kv_type);
    return kv_init_encdec(kv, backend, n_ctx, t_enc, d_model, n_layers, n_seq, kv_type, "canary");
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<CanarySession>(canary_ops, model, params, out, [&](CanarySession &s) {
        s.kv.n_seq = 1;
        init_encdec_session(s, static_cast<const CanaryModel *>(model)->backends);
        return AURALITH_STATUS_OK;
    });
}

}  // namespace auralith::canary
