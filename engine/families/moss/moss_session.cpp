// Sessions of the moss family: the single cache made at once, the batched
// one by the first batched run.
#include "blocks/graph_ops.h"
#include "decode/lm_audio_batch.h"
#include "model/registry_records.h"
#include "moss.h"

namespace auralith::moss {

MossSession::~MossSession() {
    kv_free(kv);
    kv_free(kv_batched);
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<MossSession>(moss_ops, model, params, out, [&](MossSession &s) -> auralith_status {
        const auto &m = *static_cast<const MossModel *>(model);
        apply_flash_attn_env(s.encoder_flash, s.decoder_flash);
        return lm_session_cache(s.kv, m.backends, m.dec, kInitialCache, s.precision == 1 ? 0 : 1, "moss");
    });
}

}  // namespace auralith::moss
