// Sessions of the voxtral family: the single cache made at once, the
// batched one by the first batched run.
#include "blocks/graph_ops.h"
#include "decode/lm_audio_batch.h"
#include "model/registry_records.h"
#include "voxtral.h"

namespace auralith::voxtral {

VoxtralSession::~VoxtralSession() {
    kv_free(kv);
    kv_free(kv_batched);
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<VoxtralSession>(
        voxtral_ops, model, params, out, [&](VoxtralSession &s) -> auralith_status {
            const auto &m = *static_cast<const VoxtralModel *>(model);
            apply_flash_attn_env(s.flash_enc, s.flash_dec);
            return lm_session_cache(s.kv, m.backends, m.dec, kInitialCache, s.precision == 1 ? 0 : 1, "voxtral");
        });
}

}  // namespace auralith::voxtral
