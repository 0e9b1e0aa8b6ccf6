/*
 * Works out the fixed window length in samples and frames, cuts a clip into such windows, and lays
 * its mel features out for the encoder. The sample and feature steps both zero the whole output
 * first and then copy the clip over its start, so the padding needs no pass of its own.
 */
#include "blocks/whisper_windows.h"

#include <algorithm>
#include <climits>

namespace auralith {

FrontendWindow whisper_window_of(const FrontendSettings &fe, int32_t positions, bool use_chunk_length) {
    const int64_t seconds = use_chunk_length && fe.chunk_length > 0 ? fe.chunk_length : kWhisperWindowSeconds;
    // The product is taken in 64 bits and capped before it is narrowed. For 30 seconds at 16000 Hz
    // it is 480000 samples, which at a hop of 160 makes 3000 frames.
    const int64_t samples = fe.n_samples > 0 ? fe.n_samples : std::min<int64_t>(seconds * fe.sample_rate, INT32_MAX);
    const int64_t frames = fe.hop_length > 0 ? samples / fe.hop_length : 0;
    return frontend_window(fe, int32_t(samples), int32_t(frames), 2, positions);
}

int64_t whisper_window_count(int64_t n, int64_t window_samples) {
    if (window_samples < 1 || n < 0) return 0;
    // Adding the remainder test rounds up without the overflow that n + window_samples - 1 could
    // meet. An empty clip still gets one window.
    return std::max<int64_t>(1, n / window_samples + (n % window_samples != 0));
}

int64_t whisper_window_fill(int64_t n, int64_t window_samples, int64_t w) {
    if (window_samples < 1 || w < 0) return 0;
    // For 500000 samples in windows of 480000, window 1 holds 20000, and window 2 comes out
    // negative and is clamped to 0.
    return std::clamp<int64_t>(n - w * window_samples, 0, window_samples);
}

int64_t whisper_pad_windows(const float *samples, int64_t n, int64_t window_samples, std::vector<float> &out) {
    out.clear();
    const int64_t windows = whisper_window_count(n, window_samples);
    // A null pointer is accepted for an empty clip, which becomes one window of zeros.
    if (windows < 1 || (n > 0 && !samples)) return 0;
    out.assign(size_t(windows * window_samples), 0.0f);
    std::copy_n(samples, size_t(n), out.begin());
    return windows;
}

bool whisper_window_features(const float *mel, int32_t n_mels, int64_t n_frames, int64_t window_frames, int64_t windows,
                             std::vector<float> &out) {
    out.clear();
    if (n_mels < 1 || n_frames < 0 || window_frames < 1 || windows < 1 || (n_frames > 0 && !mel)) return false;
    const int64_t total = window_frames * windows;
    out.assign(size_t(total) * size_t(n_mels), 0.0f);
    // Frames beyond the last window are dropped.
    const int64_t kept = std::min(n_frames, total);
    for (int64_t f = 0; f < kept; ++f) {
        float *row = out.data() + size_t(f) * size_t(n_mels);
        for (int32_t m = 0; m < n_mels; ++m) row[m] = mel[size_t(m) * size_t(n_frames) + size_t(f)];
    }
    return true;
}

}  // namespace auralith
