// Sessions of the qwen3_asr family: the single cache made at once, the
// batched one by the first batched run.
#include "blocks/graph_ops.h"
#include "decode/lm_audio_batch.h"
#include "model/registry_records.h"
#include "qwen3_asr.h"
#include "runtime/log.h"

namespace auralith::qwen3_asr {

QwenAsrSession::~QwenAsrSession() {
    kv_free(kv);
    kv_free(kv_batched);
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<QwenAsrSession>(
        qwen3_asr_ops, model, params, out, [&](QwenAsrSession &s) -> auralith_status {
            const auto &m = *static_cast<const QwenAsrModel *>(model);
            apply_flash_attn_env(s.flash_attn, s.flash_attn_step);
            return lm_session_cache(s.kv, m.backends, m.dec, kInitialCache, s.precision == 1 ? 0 : 1, "qwen3_asr");
        });
}

}  // namespace auralith::qwen3_asr
