// Sessions of the canary family and their decoder caches.
#include <memory>

#include "canary.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"
#include "runtime/graph_step.h"

namespace auralith::canary {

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
    if (n_seq < 2) return canary_kv_init_single(kv, backend, n_ctx, t_enc, d_model, n_layers, kv_type);
    return kv_init_encdec(kv, backend, n_ctx, t_enc, d_model, n_layers, n_seq, kv_type, "canary");
}

CanarySession::~CanarySession() {
    kv_release(kv);
    enc_out_host = {};
    inv_freq = {};
    pos_emb_host = {};
    mel_host = {};
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    if (!model || !out || model->arch != &canary_ops) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<CanarySession>();
    s->model = model;
    if (params) {
        s->n_threads = params->n_threads;
        s->precision = params->precision;
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    s->kv.n_seq = 1;
    const auto *m = static_cast<const CanaryModel *>(model);
    s->enc_flash_attn = m->backends.kind != BACKEND_KIND_METAL;
    s->dec_flash_attn = true;
    apply_flash_attn_env(s->enc_flash_attn, s->dec_flash_attn);
    *out = s.release();
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::canary
