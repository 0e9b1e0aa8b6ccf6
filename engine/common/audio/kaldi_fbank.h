// The Kaldi-style filterbank front end: log energies of HTK mel triangles
// over a Hamming-windowed, DC-free, pre-emphasised frame, frames never
// reaching past the input, stacked into low-frame-rate rows and normalised
// per feature. Immutable once built, so any number of threads may share one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace auralith {

struct KaldiFbankConfig {
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t frame_length = 0;
    int32_t frame_shift = 0;
    int32_t lfr_m = 1;
    int32_t lfr_n = 1;
    int32_t feature_dim = 0;  // num_mels x lfr_m
    bool upscale_samples = true;
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // feature_dim values, added first
    std::vector<float> cmvn_scale;  // feature_dim values, multiplied after
};

// The floor of a filter's energy before the logarithm: float epsilon.
constexpr float kFbankEnergyFloor = 1.1920929e-7f;

class KaldiFbank {
public:
    // The CMVN vectors are moved out of cfg. The caller guarantees positive
    // sizes, feature_dim = num_mels x lfr_m and, with apply_cmvn, vectors of
    // feature_dim values.
    explicit KaldiFbank(KaldiFbankConfig &&cfg);

    // T_lfr rows of feature_dim values into out, row-major; 0 with out
    // emptied when no whole frame fits.
    int32_t compute(const float *samples, uint64_t n, std::vector<float> &out) const;

    // The log filterbank energies alone: T rows of num_mels.
    int32_t filterbank(const float *samples, uint64_t n, std::vector<float> &out) const;

    const KaldiFbankConfig &config() const { return cfg_; }
    int32_t fft_size() const { return fft_size_; }
    const std::vector<float> &mel_filters() const { return mel_filters_; }
    const std::vector<float> &window() const { return window_; }

private:
    KaldiFbankConfig cfg_;
    int32_t fft_size_ = 1;
    std::vector<float> mel_filters_;  // num_mels rows of fft_size / 2 + 1
    std::vector<float> window_;       // frame_length values
};

// The front end a loader stores in its model.
inline std::unique_ptr<KaldiFbank> kaldi_fbank_init(KaldiFbankConfig &&cfg) {
    return std::make_unique<KaldiFbank>(std::move(cfg));
}
inline int32_t kaldi_fbank(const KaldiFbank &fe, const float *samples, uint64_t n, std::vector<float> &out) {
    return fe.compute(samples, n, out);
}

}  // namespace auralith
