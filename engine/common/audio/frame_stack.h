// Low-frame-rate stacking: m consecutive frames side by side in one row,
// every n frames, the edge frames repeated where the window runs past them.
#pragma once

#include <cstdint>
#include <vector>

namespace auralith {

// Rows of ceil(T / n), each m x width values: row k holds frames
// k n - left + r for r = 0 .. m - 1, clamped into [0, T). frames is T rows of
// width, row-major; out is replaced. 0 (out empty) for no frame or a size
// below 1.
int32_t stack_frames(const float *frames, int32_t T, int32_t width, int32_t m, int32_t n, int32_t left,
                     std::vector<float> &out);

// The centred window of the Kaldi-style recipes: (m - 1) / 2 frames before.
inline int32_t stack_frames_centred(const float *frames, int32_t T, int32_t width, int32_t m, int32_t n,
                                    std::vector<float> &out) {
    return stack_frames(frames, T, width, m, n, (m - 1) / 2, out);
}

}  // namespace auralith
