// Loaders of the two legacy ggml formats; they belong to the Whisper and the
// Silero families.
#pragma once

#include "auralith.h"

namespace auralith {

auralith_status legacy_whisper_load(const char *path, const auralith_model_params *params, auralith_model **out);
auralith_status legacy_silero_load(const char *path, const auralith_model_params *params, auralith_model **out);

}  // namespace auralith
