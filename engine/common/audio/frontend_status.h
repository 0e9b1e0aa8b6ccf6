// What a family answers when its front end refuses the audio of a run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "auralith.h"
#include "runtime/log.h"

namespace auralith {

// The configuration is checked at load, so a front end that refuses finite
// audio (1) found it too short to frame: 21 with "<who>: audio too short for
// the front end (<n> samples)". Any other status goes on with
// "<who>: MelFrontend::compute failed (<text>)".
inline auralith_status frontend_refusal(const char *who, int32_t status, size_t n_samples) {
    if (status == AURALITH_STATUS_INVALID_ARGUMENT) {
        return log_fail(AURALITH_STATUS_AUDIO_TOO_SHORT, "%s: audio too short for the front end (%zu samples)", who,
                        n_samples);
    }
    return log_fail(status, "%s: MelFrontend::compute failed (%s)", who, auralith_status_string(status));
}

}  // namespace auralith
