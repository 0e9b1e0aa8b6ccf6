// The input of the families whose encoder takes the 16 kHz samples
// themselves, with no spectral front end.
#pragma once

#include <cstdint>
#include <vector>

namespace auralith {

// The samples as the encoder's input, one value per frame; false (out
// emptied, frames 0) for no samples.
bool raw_sample_input(const float *samples, int n, std::vector<float> &out, int32_t &frames);

}  // namespace auralith
