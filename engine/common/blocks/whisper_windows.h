// Whole windows for the Whisper-style encoder. Its models were trained on
// fixed windows of zero-padded audio only, so a clip is cut into whole
// windows, the last one padded with silence, and every window's features have
// the same frame count: one encoder graph shape serves each window.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/frontend_settings.h"

namespace auralith {

// A window's length when the file gives none.
constexpr int32_t kWhisperWindowSeconds = 30;

// The window of the settings: n_samples when positive, else seconds of audio
// at the sample rate (chunk_length when the family reads that key and it is
// positive, else 30); nb_max_frames when positive, else the samples over the
// hop. Two frames to an encoder position, positions of them in the encoder.
// A length beyond 32 bits reads as INT32_MAX, which check_frontend_window
// refuses.
FrontendWindow whisper_window_of(const FrontendSettings &fe, int32_t positions, bool use_chunk_length);

// Windows that cover n samples: ceil(n / window_samples), at least one; 0 for
// a window shorter than one sample or a negative n.
int64_t whisper_window_count(int64_t n, int64_t window_samples);

// The clip's samples in window w (the rest of it is padding); 0 past the clip.
int64_t whisper_window_fill(int64_t n, int64_t window_samples, int64_t w);

// The clip in whole windows: whisper_window_count windows of window_samples,
// the clip first and zeros after it; the window count (0: out left empty).
int64_t whisper_pad_windows(const float *samples, int64_t n, int64_t window_samples, std::vector<float> &out);

// Mel-major features (n_mels rows of n_frames) into windows of window_frames
// frame-major frames, side by side: [n_mels, window_frames, windows], the
// encoder's input. Frames past n_frames are zeros; false (out left empty)
// for negative or empty sizes.
bool whisper_window_features(const float *mel, int32_t n_mels, int64_t n_frames, int64_t window_frames, int64_t windows,
                             std::vector<float> &out);

}  // namespace auralith
