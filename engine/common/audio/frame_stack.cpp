#include "audio/frame_stack.h"

#include <algorithm>
#include <cstring>

namespace auralith {

int32_t stack_frames(const float *frames, int32_t T, int32_t width, int32_t m, int32_t n, int32_t left,
                     std::vector<float> &out) {
    out.clear();
    if (!frames || T <= 0 || width <= 0 || m <= 0 || n <= 0) return 0;
    const int64_t rows = (int64_t(T) + n - 1) / n;
    const int64_t row = int64_t(m) * width;
    out.assign(size_t(rows * row), 0.0f);
    for (int64_t k = 0; k < rows; ++k) {
        for (int32_t r = 0; r < m; ++r) {
            const int64_t i = std::clamp<int64_t>(k * n - left + r, 0, int64_t(T) - 1);
            std::memcpy(out.data() + k * row + int64_t(r) * width, frames + i * width, size_t(width) * sizeof(float));
        }
    }
    return int32_t(rows);
}

}  // namespace auralith
