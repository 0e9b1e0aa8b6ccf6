// Sessions of the canary_qwen family: the single cache made at once, the
// batched one by the first batched run.
#include "canary_qwen.h"
#include "decode/lm_decode.h"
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
            return lm_session_cache(s.kv, m.backends, m.dec, kInitialCache, s.precision == 1 ? 0 : 1, "canary_qwen");
        });
}

}  // namespace auralith::canary_qwen
