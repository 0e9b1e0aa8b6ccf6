// The context budget a decoder family publishes in its capabilities.
#pragma once

#include <cstdint>

#include "auralith.h"

struct auralith_capabilities;

namespace auralith {

struct ContextBudget {
    int32_t context_tokens = 0;          // the decoder's token context
    int32_t prompt_overhead_tokens = 0;  // what the fixed prompt takes besides the audio
    int32_t output_reserve_tokens = 0;   // kept free for the output
    double ms_per_audio_token = 0.0;     // audio per encoder position
    int64_t kv_values_per_token = 0;     // cache values one position costs
};

// Sets has_context_budget and the budget; encoder_decoder marks the families
// whose decoder attends to the encoder output.
void set_context_budget(auralith_capabilities &caps, const ContextBudget &budget, bool encoder_decoder);

// The audio an encoder's positions cover, positions x factor x hop samples
// at rate, into caps.max_audio_ms (left alone when any of them is not
// positive); 4 with "<owner>: pos_emb_max_len (p) x subsampling_factor (f) x
// hop_length (h) is out of range" when the product does not fit.
auralith_status set_max_audio_ms(auralith_capabilities &caps, int32_t positions, int32_t factor, int32_t hop,
                                 int32_t rate, const char *owner);

}  // namespace auralith
