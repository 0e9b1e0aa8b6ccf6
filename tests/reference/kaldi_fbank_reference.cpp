/*
 * Computes log mel energies frame by frame from raw samples, then stacks neighbouring frames into
 * wider rows and optionally normalises them. Each frame is scaled, freed of its mean,
 * pre-emphasised, windowed and zero-padded to a power of two, in that order, before its power
 * spectrum is weighted by the triangles.
 */
#include "kaldi_fbank_reference.h"

#include <algorithm>
#include <cmath>

#include "mel_reference.h"

namespace reference {
namespace {

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

}  // namespace

std::vector<double> kaldi_log_fbank(const KaldiParams &p, const std::vector<float> &samples, int &T) {
    T = 0;
    const int len = p.frame_length;
    if (int(samples.size()) < len || len < 1) return {};
    // Only whole frames count: 1000 samples with length 400 and shift 160 give 600 / 160 + 1 = 4.
    T = (int(samples.size()) - len) / p.frame_shift + 1;
    int fft = 1;
    while (fft < len) fft *= 2;
    const int bins = fft / 2 + 1;
    const double low = mel(20.0), high = mel(p.sample_rate / 2.0);
    const double step = (high - low) / (p.num_mels + 1);
    std::vector<double> out(size_t(T) * p.num_mels);
    for (int t = 0; t < T; ++t) {
        std::vector<double> x(size_t(fft), 0.0);
        double mean = 0.0;
        for (int i = 0; i < len; ++i) {
            x[size_t(i)] = (p.upscale ? 32768.0 : 1.0) * samples[size_t(t * p.frame_shift + i)];
            mean += x[size_t(i)];
        }
        mean /= len;
        for (int i = 0; i < len; ++i) x[size_t(i)] -= mean;
        // Runs backwards so that x[i - 1] still holds its unfiltered value. The first sample has
        // no predecessor and uses itself, 1 - 0.97 = 0.03.
        for (int i = len - 1; i > 0; --i) x[size_t(i)] -= 0.97 * x[size_t(i - 1)];
        x[0] *= 0.03;
        // A one-sample frame skips the Hamming formula, which would divide by zero.
        for (int i = 0; i < len; ++i)
            x[size_t(i)] *= len > 1 ? 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (len - 1)) : 1.0;
        const std::vector<double> power = power_spectrum(x);
        for (int m = 0; m < p.num_mels; ++m) {
            const double l = hz(low + m * step), c = hz(low + (m + 1) * step), r = hz(low + (m + 2) * step);
            double e = 0.0;
            for (int j = 0; j < bins; ++j) {
                const double f = double(j) * p.sample_rate / fft;
                if (f <= l || f >= r) continue;
                e += (f <= c ? (f - l) / (c - l) : (r - f) / (r - c)) * power[size_t(j)];
            }
            // The floor keeps the logarithm finite for a silent frame.
            out[size_t(t) * p.num_mels + m] = std::log(std::max(e, 1.1920929e-7));
        }
    }
    return out;
}

std::vector<double> kaldi_features(const KaldiParams &p, const std::vector<float> &samples, int &rows) {
    int T = 0;
    const std::vector<double> fb = kaldi_log_fbank(p, samples, T);
    rows = T > 0 ? (T + p.lfr_n - 1) / p.lfr_n : 0;
    const int dim = p.num_mels * p.lfr_m;
    std::vector<double> out(size_t(rows) * dim);
    for (int k = 0; k < rows; ++k) {
        for (int r = 0; r < p.lfr_m; ++r) {
            // Row k is centred on frame k * lfr_n, and the edge frames repeat: with lfr_m = 7, row
            // 0 stacks frames 0, 0, 0, 0, 1, 2, 3.
            const int i = std::clamp(k * p.lfr_n - (p.lfr_m - 1) / 2 + r, 0, T - 1);
            for (int j = 0; j < p.num_mels; ++j) {
                const int at = r * p.num_mels + j;
                double v = fb[size_t(i) * p.num_mels + j];
                // The statistics are indexed by stacked position, so both vectors need num_mels *
                // lfr_m entries.
                if (p.apply_cmvn) v = (v + p.cmvn_shift[size_t(at)]) * p.cmvn_scale[size_t(at)];
                out[size_t(k) * dim + at] = v;
            }
        }
    }
    return out;
}

}  // namespace reference
