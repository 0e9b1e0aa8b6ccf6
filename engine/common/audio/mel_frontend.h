// The shared log-mel front end: mono float audio to an n_mels x frames matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/fft.h"

namespace auralith {

// Filled by a family from its model file; the families check the dimensions
// (all positive, win_length <= n_fft, f_min < f_max, filterbank size) first.
struct MelConfig {
    int32_t sample_rate = 0;
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
    std::string window = "hann_symmetric";
    std::string normalize = "per_feature";
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::vector<float> window_table;
    bool ceil_frames = false;
    // Reflect padding at the start only; the end is padded with zeros, as
    // Whisper's features append silence to the audio.
    bool zero_pad_end = false;
    // The scale of the computed filterbank (a file's table is taken as it stands).
    MelScale mel_scale = MelScale::slaney;
};

// Immutable after mel_frontend_init; compute keeps its storage local, so one
// front end may serve several threads at once.
struct MelFrontend {
    MelConfig config;
    int32_t n_bins = 0;
    std::vector<double> analysis_window;
    std::vector<float> filterbank;
    std::vector<int32_t> band_start;
    std::vector<int32_t> band_end;
    std::vector<float> fft_cos;
    std::vector<float> fft_sin;

    // Row-major [n_mels][frames]. Returns 0, or 1 for an input the
    // configuration cannot frame; the outputs are untouched then.
    int32_t compute(const float *samples, size_t n_samples, std::vector<float> &out, int32_t &n_mels_out,
                    int32_t &n_frames_out, int32_t n_threads, int32_t keep_frames) const;
};

void mel_frontend_init(MelFrontend &frontend, const MelConfig &config);
void destroy_mel_frontend(MelFrontend &frontend);
// A model's front end from config: the one built before (built says whether
// frontend holds one) is destroyed first, and built becomes true.
void rebuild_mel_frontend(MelFrontend &frontend, bool &built, const MelConfig &config);

// Drops the frames past the audio's end (n_samples / hop_length); returns the
// frame count kept.
int32_t mel_trim_frames(const MelFrontend &frontend, std::vector<float> &feats, int32_t n_frames, size_t n_samples);

// The frames compute and mel_trim_frames keep of n samples, from the sizes
// alone (0 when the clip holds no frame): a length check before the work.
int64_t mel_trimmed_frame_count(const MelConfig &config, int64_t n_samples);

}  // namespace auralith
