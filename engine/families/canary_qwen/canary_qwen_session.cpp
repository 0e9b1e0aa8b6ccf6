// Sessions of the canary_qwen family: the single cache made at once, the
// batched one by the first batched run.
#include "canary_qwen.h"
#include "model/registry_records.h"
#include "runtime/log.h"

namespace auralith::canary_qwen {

CanaryQwenSession::~CanaryQwenSession() { kv_free(kv_batched); }

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<CanaryQwenSession>(
        canary_qwen_ops, model, params, out, [&](CanaryQwenSession &s) -> auralith_status {
            const auto &m = *static_cast<const CanaryQwenModel *>(model);
            s.encoder_flash = false;
            s.decoder_flash = true;
            apply_flash_attn_env(s.encoder_flash, s.decoder_flash);
            const LmAttnParams &a = m.dec.hp.attn;
            if (!kv_init(s.kv, m.backends.primary, kInitialCache, a.n_head_kv, a.head_dim, m.dec.hp.n_layers,
                         s.precision == 1 ? 0 : 1)) {
                return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                                "canary_qwen init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d "
                                "head-dim x %d layers) — out of memory.",
                                kInitialCache, a.n_head_kv, a.head_dim, m.dec.hp.n_layers);
            }
            return AURALITH_STATUS_OK;
        });
}

}  // namespace auralith::canary_qwen
