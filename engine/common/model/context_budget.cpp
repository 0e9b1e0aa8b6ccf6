/*
 * Fills in the limits a decoder family publishes: a plain copy of its token budget, and the
 * longest audio worked out from the encoder's position count.
 */
#include "model/context_budget.h"

#include "model/model.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith {

void set_context_budget(auralith_capabilities &caps, const ContextBudget &b, bool encoder_decoder) {
    caps.has_context_budget = true;
    caps.encoder_decoder = encoder_decoder;
    caps.context_tokens = b.context_tokens;
    caps.prompt_overhead_tokens = b.prompt_overhead_tokens;
    caps.output_reserve_tokens = b.output_reserve_tokens;
    caps.ms_per_audio_token = b.ms_per_audio_token;
    caps.kv_values_per_token = b.kv_values_per_token;
}

auralith_status set_max_audio_ms(auralith_capabilities &caps, int32_t positions, int32_t factor, int32_t hop,
                                 int32_t rate, const char *owner) {
    if (positions <= 0 || factor <= 0 || hop <= 0 || rate <= 0) return AURALITH_STATUS_OK;
    // Multiplying by 1000 before dividing keeps the milliseconds: 5000 positions x 8 x 160 samples
    // at 16000 Hz give 400000 ms. Each product is checked, since several 32-bit factors together
    // can exceed 64 bits.
    int64_t v = positions;
    if (__builtin_mul_overflow(v, int64_t(factor), &v) || __builtin_mul_overflow(v, int64_t(hop), &v) ||
        __builtin_mul_overflow(v, int64_t(1000), &v)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: pos_emb_max_len (%d) x subsampling_factor (%d) x hop_length (%d) is out of range", owner,
                        positions, factor, hop);
    }
    caps.max_audio_ms = v / rate;
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
