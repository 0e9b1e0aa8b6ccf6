/*
 * Turns samples into log mel filterbank rows and stacks them into wider rows, optionally
 * normalised. The constructor derives the FFT size, the triangular filters and the window from the
 * configuration once. filterbank then cuts, conditions, transforms and logs each frame, and
 * compute runs it before stacking and applying the shift and scale vectors. Both are const and
 * work in local buffers, so calls share nothing but the finished tables.
 */
#include "audio/kaldi_fbank.h"

#include <cmath>
#include <complex>

#include "audio/fft.h"
#include "audio/frame_stack.h"

namespace auralith {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kPreEmphasis = 0.97f;
// mel(20 Hz): Kaldi's lowest filter edge.
constexpr double kLowMel = 31.748578341466644;

}  // namespace

// The FFT size is the first power of two that holds a frame: 400 samples give 512, hence 257 bins.
KaldiFbank::KaldiFbank(KaldiFbankConfig &&cfg) : cfg_(std::move(cfg)) {
    cfg.cmvn_shift.clear();
    cfg.cmvn_scale.clear();
    while (fft_size_ < cfg_.frame_length) fft_size_ *= 2;
    const int32_t bins = fft_size_ / 2 + 1;
    // The Nyquist edge is taken in single precision, as the recipes do.
    const float nyquist = 0.5f * float(cfg_.sample_rate);
    const double high = hz_to_mel_htk(double(nyquist));
    // The num_mels triangles need num_mels + 2 edges equally spaced in mel, hence num_mels + 1
    // steps; neighbours share edges, so each centre is the next filter's left edge.
    const double step = (high - kLowMel) / double(cfg_.num_mels + 1);
    const double bin_hz = double(cfg_.sample_rate) / double(fft_size_);
    mel_filters_.assign(size_t(cfg_.num_mels) * size_t(bins), 0.0f);
    for (int32_t m = 0; m < cfg_.num_mels; ++m) {
        const double left = mel_to_hz_htk(kLowMel + m * step);
        const double centre = mel_to_hz_htk(kLowMel + (m + 1) * step);
        const double right = mel_to_hz_htk(kLowMel + (m + 2) * step);
        for (int32_t j = 0; j < bins; ++j) {
            const double f = j * bin_hz;
            if (!(f > left && f < right)) continue;
            // Edges are spaced in mel, but the slopes are linear in hertz. Bins exactly on an
            // outer edge were skipped above and keep weight 0.
            const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            mel_filters_[size_t(m) * bins + j] = float(w > 0.0 ? w : 0.0);
        }
    }
    window_.assign(size_t(cfg_.frame_length > 0 ? cfg_.frame_length : 0), 1.0f);
    // A one-sample window stays 1.0, since the formula would divide by zero.
    if (cfg_.frame_length > 1) {
        for (int32_t i = 0; i < cfg_.frame_length; ++i)
            window_[size_t(i)] = float(0.54 - 0.46 * std::cos(kTwoPi * i / double(cfg_.frame_length - 1)));
    }
}

int32_t KaldiFbank::filterbank(const float *samples, uint64_t n, std::vector<float> &out) const {
    out.clear();
    const int64_t len = cfg_.frame_length, shift = cfg_.frame_shift;
    // n must be checked against len before the unsigned subtraction below, which would otherwise
    // wrap to a huge frame count.
    if (!samples || n == 0 || len <= 0 || shift <= 0 || n < uint64_t(len)) return 0;
    // Only whole frames count: 16000 samples with length 400 and shift 160 give 15600 / 160 + 1 =
    // 98, and the leftover tail is dropped.
    const int64_t frames = int64_t((n - uint64_t(len)) / uint64_t(shift)) + 1;
    if (frames <= 0 || frames > INT32_MAX) return 0;
    const int32_t T = int32_t(frames), mels = cfg_.num_mels, bins = fft_size_ / 2 + 1;
    const float gain = cfg_.upscale_samples ? 32768.0f : 1.0f;
    std::vector<float> x(static_cast<size_t>(len)), power(static_cast<size_t>(bins));
    std::vector<std::complex<double>> z(static_cast<size_t>(fft_size_));
    out.resize(size_t(T) * size_t(mels));
    for (int32_t t = 0; t < T; ++t) {
        const float *s = samples + int64_t(t) * shift;
        double sum = 0.0;
        for (int64_t i = 0; i < len; ++i) {
            x[size_t(i)] = gain * s[i];
            sum += x[size_t(i)];
        }
        const float mean = float(sum / double(len));
        for (float &v : x) v -= mean;
        // Runs backwards so that x[i - 1] still holds its value from before pre-emphasis. The
        // first sample has no predecessor and stands in for its own.
        for (int64_t i = len - 1; i > 0; --i) x[size_t(i)] -= kPreEmphasis * x[size_t(i - 1)];
        x[0] *= 1.0f - kPreEmphasis;
        for (int64_t i = 0; i < len; ++i) z[size_t(i)] = {double(x[size_t(i)] * window_[size_t(i)]), 0.0};
        // The transform works in place, so the padding must be cleared again for every frame.
        for (int32_t i = int32_t(len); i < fft_size_; ++i) z[size_t(i)] = {0.0, 0.0};
        fft_radix2(z.data(), fft_size_);
        for (int32_t j = 0; j < bins; ++j) power[size_t(j)] = float(std::norm(z[size_t(j)]));
        float *row = out.data() + size_t(t) * size_t(mels);
        for (int32_t m = 0; m < mels; ++m) {
            const float *w = mel_filters_.data() + size_t(m) * bins;
            float e = 0.0f;
            for (int32_t j = 0; j < bins; ++j) e += w[j] * power[size_t(j)];
            // The floor keeps silence finite, at about -15.94.
            row[m] = std::log(e > kFbankEnergyFloor ? e : kFbankEnergyFloor);
        }
    }
    return T;
}

int32_t KaldiFbank::compute(const float *samples, uint64_t n, std::vector<float> &out) const {
    std::vector<float> fbank;
    const int32_t T = filterbank(samples, n, fbank);
    if (T <= 0) {
        out.clear();
        return 0;
    }
    const int32_t rows = stack_frames_centred(fbank.data(), T, cfg_.num_mels, cfg_.lfr_m, cfg_.lfr_n, out);
    const size_t dim = size_t(cfg_.num_mels) * size_t(cfg_.lfr_m);
    // Vectors shorter than a stacked row leave the rows unnormalised rather than being read past
    // their end.
    if (cfg_.apply_cmvn && cfg_.cmvn_shift.size() >= dim && cfg_.cmvn_scale.size() >= dim) {
        for (int32_t k = 0; k < rows; ++k) {
            float *row = out.data() + size_t(k) * dim;
            for (size_t j = 0; j < dim; ++j) row[j] = (row[j] + cfg_.cmvn_shift[j]) * cfg_.cmvn_scale[j];
        }
    }
    return rows;
}

}  // namespace auralith
