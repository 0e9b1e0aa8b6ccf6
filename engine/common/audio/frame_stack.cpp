/*
 * Joins neighbouring feature frames into wider rows, and lengthens short audio so that its frame
 * count is a multiple. stack_frames settles the row count, sizes the output once and fills it slot
 * by slot. pad_audio_to_frames may return the caller's own samples or the padded buffer, so
 * whichever one it points at must outlive the result.
 */
#include "audio/frame_stack.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace auralith {

int32_t stack_frames(const float *frames, int32_t T, int32_t width, int32_t m, int32_t n, int32_t left,
                     std::vector<float> &out, const StackOptions &opt) {
    out.clear();
    if (!frames || T <= 0 || width <= 0 || m <= 0 || n <= 0) return 0;
    // For T = 10, m = 7 and n = 6, whole windows give (10 - 7) / 6 + 1 = 1 row, the other mode
    // ceil(10 / 6) = 2.
    const int64_t rows = opt.whole_windows ? (T < m ? 0 : (int64_t(T) - m) / n + 1) : (int64_t(T) + n - 1) / n;
    if (rows < 1) return 0;
    const int64_t cols = opt.deltas ? 2 * int64_t(width) : width;
    const int64_t row = int64_t(m) * cols;
    out.assign(size_t(rows * row), 0.0f);
    const int64_t last = int64_t(T) - 1;
    auto at = [&](int64_t frame, int64_t c) {
        return opt.mel_major ? frames[c * T + frame] : frames[frame * width + c];
    };
    for (int64_t k = 0; k < rows; ++k) {
        for (int32_t r = 0; r < m; ++r) {
            // With left = 3 and m = 7, row 0 asks for frames -3 to 3 and gets 0, 0, 0, 0, 1, 2, 3.
            const int64_t i = std::clamp<int64_t>(k * n - left + r, 0, last);
            float *dst = out.data() + k * row + int64_t(r) * cols;
            if (!opt.mel_major && !opt.deltas) {
                std::memcpy(dst, frames + i * width, size_t(width) * sizeof(float));
                continue;
            }
            for (int64_t c = 0; c < width; ++c) dst[c] = at(i, c);
            if (opt.deltas)
                for (int64_t c = 0; c < width; ++c)
                    dst[width + c] = 0.5f * (at(std::min(i + 1, last), c) - at(std::max<int64_t>(i - 1, 0), c));
        }
    }
    return int32_t(rows);
}

bool pad_audio_to_frames(const float *samples, int64_t n, int32_t hop, int32_t multiple, std::vector<float> &padded,
                         PaddedAudio &out) {
    if (!samples || n <= 0 || hop <= 0 || multiple <= 0) return false;
    const int64_t f0 = n / hop;
    if (f0 <= 0) return false;
    const int64_t f = (f0 + multiple - 1) / multiple * multiple;
    if (f > INT32_MAX) return false;
    // The last frame needs just its first sample: 1000 samples at hop 160 are 6 frames, rounded up
    // to 8 for a multiple of 8, so 160 * 7 + 1 = 1121 samples are needed.
    const int64_t need = int64_t(hop) * (f - 1) + 1;
    out.frames = int32_t(f);
    if (n >= need) {
        out.samples = samples;
        out.count = n;
        return true;
    }
    padded.assign(size_t(need), 0.0f);
    std::memcpy(padded.data(), samples, size_t(n) * sizeof(float));
    out.samples = padded.data();
    out.count = need;
    return true;
}

}  // namespace auralith
