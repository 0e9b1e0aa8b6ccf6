/*
 * Checks the samples and copies them into the caller's vector, one frame per sample.
 */
#include "audio/raw_input.h"

namespace auralith {

bool raw_sample_input(const float *samples, int n, std::vector<float> &out, int32_t &frames) {
    out.clear();
    frames = 0;
    if (!samples || n < 1) return false;
    out.assign(samples, samples + n);
    frames = n;
    return true;
}

}  // namespace auralith
