#include "model/context_budget.h"

#include "model/model.h"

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

}  // namespace auralith
