// Low-frame-rate stacking: m consecutive frames side by side in one row,
// every n frames, the edge frames repeated where the window runs past them.
#pragma once

#include <cstdint>
#include <vector>

namespace auralith {

struct StackOptions {
    // The frames come as width rows of T values each (a mel front end's
    // mel-major output) rather than T rows of width.
    bool mel_major = false;
    // floor((T - m) / n) + 1 rows, only windows the frames fill, instead of
    // ceil(T / n) rows with the edge frames repeated.
    bool whole_windows = false;
    // Each frame is followed by its first-order deltas over three frames,
    // 0.5 (x[t + 1] - x[t - 1]) with the edge frames repeated: rows of
    // m x 2 width values.
    bool deltas = false;
};

// Rows of ceil(T / n), each m x width values: row k holds frames
// k n - left + r for r = 0 .. m - 1, clamped into [0, T). frames is T rows of
// width, row-major (or as the options say); out is replaced. 0 (out empty)
// for no frame or a size below 1.
int32_t stack_frames(const float *frames, int32_t T, int32_t width, int32_t m, int32_t n, int32_t left,
                     std::vector<float> &out, const StackOptions &opt = {});

// The centred window of the Kaldi-style recipes: (m - 1) / 2 frames before.
inline int32_t stack_frames_centred(const float *frames, int32_t T, int32_t width, int32_t m, int32_t n,
                                    std::vector<float> &out) {
    return stack_frames(frames, T, width, m, n, (m - 1) / 2, out);
}

// The pairs of the Granite encoders: frames 2k and 2k + 1 of a mel-major
// spectrogram side by side (each with its deltas when asked), an odd last
// frame dropped.
inline int32_t stack_frame_pairs(const float *mel_major, int32_t T, int32_t n_mels, bool deltas,
                                 std::vector<float> &out) {
    StackOptions opt;
    opt.mel_major = true;
    opt.whole_windows = true;
    opt.deltas = deltas;
    return stack_frames(mel_major, T, n_mels, 2, 2, 0, out, opt);
}

// Audio for a front end without centre padding whose frame count must be a
// multiple of `multiple`: with F0 = n / hop frames rounded up to F, samples
// shorter than hop (F - 1) + 1 are copied into a zeroed buffer that long.
// points at the samples to analyse (the input or padded), F in frames; false
// (nothing set) when no whole hop is there.
struct PaddedAudio {
    const float *samples = nullptr;
    int64_t count = 0;
    int32_t frames = 0;
};
bool pad_audio_to_frames(const float *samples, int64_t n, int32_t hop, int32_t multiple, std::vector<float> &padded,
                         PaddedAudio &out);

}  // namespace auralith
