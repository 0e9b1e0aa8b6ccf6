/*
 * Turns samples into log mel features with one of several framing, padding and normalisation
 * conventions, chosen by the parameters. The signal is pre-emphasised once, then each frame is
 * read through a padding rule, windowed, transformed by a direct DFT and weighted by the
 * filterbank. Logarithms are stored band by band, and the normalisation mode then decides which
 * frames are kept, zeroed or rescaled. The window, filterbank and spectrum helpers can also be
 * called on their own.
 */
#include "mel_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace reference {

namespace {

const double kPi = std::acos(-1.0);

// Linear up to 1000 Hz, which lands on mel 15, then logarithmic with 27 mels per factor of 6.4:
// 500 Hz gives 7.5 and 6400 Hz gives 42.
double hz_to_mel(double f) {
    const double f_sp = 200.0 / 3.0;
    const double break_hz = 1000.0;
    if (f < break_hz) return f / f_sp;
    return break_hz / f_sp + std::log(f / break_hz) / (std::log(6.4) / 27.0);
}

double mel_to_hz(double m) {
    const double f_sp = 200.0 / 3.0;
    const double break_mel = 1000.0 / f_sp;
    if (m < break_mel) return m * f_sp;
    return 1000.0 * std::exp((std::log(6.4) / 27.0) * (m - break_mel));
}

double hz_to_htk_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

double htk_mel_to_hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

}  // namespace

std::vector<double> window_taps(const MelParams &p) {
    std::vector<double> w(p.n_fft, 0.0);
    if (!p.window_table.empty()) {
        // A supplied table starts at tap 0 without padding and is centred otherwise: n_fft 512 and
        // win_length 400 start it at 56. Taps outside it stay zero, as do those a short table does
        // not reach.
        const int start = p.pad_mode == "none" ? 0 : (p.n_fft - p.win_length) / 2;
        for (int i = 0; i < p.win_length && i < static_cast<int>(p.window_table.size()); ++i)
            w[start + i] = p.window_table[i];
        return w;
    }
    const int start = (p.n_fft - p.win_length) / 2;
    const int n = p.win_length;
    for (int i = 0; i < n; ++i) {
        // The periodic forms divide by n, the symmetric Hann fallback by n - 1, which is why n = 1
        // needs its own case.
        double v;
        if (p.window == "hamming_periodic")
            v = 0.54 - 0.46 * std::cos(2 * kPi * i / n);
        else if (p.window == "hann_periodic")
            v = 0.5 * (1 - std::cos(2 * kPi * i / n));
        else
            v = n == 1 ? 1.0 : 0.5 * (1 - std::cos(2 * kPi * i / (n - 1)));
        w[start + i] = v;
    }
    return w;
}

std::vector<double> slaney_filters(const MelParams &p) {
    const int bins = p.n_fft / 2 + 1;
    std::vector<double> fb(static_cast<size_t>(p.n_mels) * bins, 0.0);
    const double lo = hz_to_mel(p.f_min), hi = hz_to_mel(p.f_max);
    std::vector<double> hz(p.n_mels + 2);
    // Neighbouring triangles share edges, so n_mels bands need n_mels + 2 points evenly spaced in
    // mels.
    for (int i = 0; i < p.n_mels + 2; ++i) hz[i] = mel_to_hz(lo + (hi - lo) * i / (p.n_mels + 1));
    for (int m = 0; m < p.n_mels; ++m) {
        for (int k = 0; k < bins; ++k) {
            const double f = static_cast<double>(k) * p.sample_rate / p.n_fft;
            const double up = (f - hz[m]) / (hz[m + 1] - hz[m]);
            const double down = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
            // The lower of the two slopes is the triangle inside the band; outside, one of them is
            // negative and the clamp gives zero.
            const double tri = std::max(0.0, std::min(up, down));
            // Dividing by half the band's width in Hz gives each triangle unit area, so wide bands
            // have lower peaks.
            fb[m * bins + k] = tri * 2.0 / (hz[m + 2] - hz[m]);
        }
    }
    return fb;
}

// These triangles peak at 1 and have no area scaling, so their energies are not comparable with
// the Slaney ones.
std::vector<double> htk_filters(const MelParams &p) {
    const int bins = p.n_fft / 2 + 1;
    std::vector<double> fb(static_cast<size_t>(p.n_mels) * bins, 0.0);
    const double lo = hz_to_htk_mel(p.f_min), step = (hz_to_htk_mel(p.f_max) - lo) / (p.n_mels + 1);
    for (int m = 0; m < p.n_mels; ++m) {
        const double left = htk_mel_to_hz(lo + m * step);
        const double centre = htk_mel_to_hz(lo + (m + 1) * step);
        const double right = htk_mel_to_hz(lo + (m + 2) * step);
        for (int k = 0; k < bins; ++k) {
            const double f = static_cast<double>(k) * p.sample_rate / p.n_fft;
            if (f <= left || f >= right) continue;
            fb[m * bins + k] = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
        }
    }
    return fb;
}

// Any scale name other than "htk" selects the Slaney filters.
std::vector<double> mel_filters(const MelParams &p) {
    return p.mel_scale == "htk" ? htk_filters(p) : slaney_filters(p);
}

std::vector<double> power_spectrum(const std::vector<double> &x) {
    const int n = static_cast<int>(x.size());
    std::vector<double> p(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < n; ++i) {
            // Reducing i * k modulo n leaves the angle's sine and cosine unchanged but keeps the
            // argument below one turn, which preserves precision; the wide product avoids integer
            // overflow.
            const double a = 2 * kPi * static_cast<double>((static_cast<long long>(i) * k) % n) / n;
            re += x[i] * std::cos(a);
            im -= x[i] * std::sin(a);
        }
        p[k] = re * re + im * im;
    }
    return p;
}

// Returns false when the input is too short or the kept frame count is impossible, leaving both
// outputs untouched. On success, out is band-major with frames_out columns per band.
bool log_mel(const MelParams &p, const std::vector<float> &samples, std::vector<double> &out, int &frames_out) {
    const long n = static_cast<long>(samples.size());
    const int half = p.n_fft / 2;
    const bool none = p.pad_mode == "none";
    const bool constant = p.pad_mode == "constant";
    long frames;
    if (none) {
        if (n < p.win_length) return false;
        frames = (n - p.win_length) / p.hop_length + 1;
    } else {
        // For 16000 samples and a hop of 160, the rounded-up count is 100 and the other 101.
        frames = p.ceil_frames ? (n + p.hop_length - 1) / p.hop_length : n / p.hop_length + 1;
        if (frames < 2) return false;
        // Reflection reads up to y[half], so at least half + 1 samples must exist.
        if (!constant && n < half + 1) return false;
    }
    std::vector<double> y(n);
    // Written to a new array, so each step subtracts the original previous sample; the first one
    // passes unchanged.
    for (long i = 0; i < n; ++i) y[i] = samples[i] - (i > 0 ? p.pre_emphasis * samples[i - 1] : 0.0);

    const bool pow2 = (p.n_fft & (p.n_fft - 1)) == 0;
    // The signal value at padded position j (j may run past the padding: zero there).
    auto padded = [&](long j) -> double {
        // In this case frames start at their first sample, with no shift by half a window.
        if (pow2 && none) return j < n ? y[j] : 0.0;
        const long i = j - half;
        if (i >= 0 && i < n) return y[i];
        if (none || constant) return 0.0;
        // The mirror does not repeat the edge sample: position -1 reads y[1], and with n = 10
        // position 10 reads y[8].
        if (i < 0 && -i <= half) return y[-i];
        if (i >= n && i - n < half) return y[2 * (n - 1) - i];
        return 0.0;
    };
    const std::vector<double> win = window_taps(p);
    const std::vector<double> fb = p.filterbank.empty() ? mel_filters(p) : p.filterbank;
    const int bins = half + 1;
    std::vector<double> L(static_cast<size_t>(p.n_mels) * frames);
    for (long t = 0; t < frames; ++t) {
        std::vector<double> frame(p.n_fft);
        for (int i = 0; i < p.n_fft; ++i) frame[i] = win[i] * padded(t * p.hop_length + i);
        const std::vector<double> pw = power_spectrum(frame);
        for (int m = 0; m < p.n_mels; ++m) {
            double e = 0;
            for (int k = 0; k < bins; ++k) e += fb[m * bins + k] * pw[k];
            // The logarithm's base and its guard against zero depend on the mode: base 10 with a
            // floor, or natural with either a floor or an added 2^-24.
            double v;
            if (p.normalize == "sentence_mean")
                v = 10 * std::log10(std::max(p.log_clamp_min > 0 ? p.log_clamp_min : 1e-10, e));
            else if (p.normalize == "per_utterance" || p.normalize == "global")
                v = std::log10(std::max(1e-10, e));
            else if (pow2 && p.log_clamp_min > 0)
                v = std::log(std::max(p.log_clamp_min, e));
            else
                v = std::log(e + std::ldexp(1.0, -24));
            L[m * frames + t] = v;
        }
    }
    int cols = static_cast<int>(frames);
    if (p.normalize == "sentence_mean") {
        if (p.top_db > 0) {
            // The peak is taken over all bands and frames, before the per-band means are removed,
            // since subtracting them would change what the floor is relative to.
            const double top = *std::max_element(L.begin(), L.end());
            for (double &v : L) v = std::max(v, top - p.top_db);
        }
        for (int m = 0; m < p.n_mels; ++m) {
            double mean = 0;
            for (long t = 0; t < frames; ++t) mean += L[m * frames + t];
            mean /= frames;
            for (long t = 0; t < frames; ++t) L[m * frames + t] -= mean;
        }
        out = L;
    } else if (p.normalize == "none") {
        // Frames from n / hop_length on are zeroed but still counted: 16000 samples at hop 160
        // without ceil_frames keep 101 columns, the last all zero.
        const long valid = n / p.hop_length;
        if (!none)
            for (int m = 0; m < p.n_mels; ++m)
                for (long t = valid; t < frames; ++t) L[m * frames + t] = 0;
        out = L;
    } else if (p.normalize == "per_utterance" || p.normalize == "global") {
        // Without an explicit keep_frames the last frame is dropped, so a lone frame leaves
        // nothing and fails below.
        long keep = p.keep_frames > 0 ? p.keep_frames : frames - 1;
        if (keep > frames || keep < 1) return false;
        double top = p.global_log_mel_max;
        if (p.normalize == "per_utterance") {
            // The peak is searched only among kept frames, so a dropped one cannot raise the
            // floor; the global mode uses its fixed peak instead.
            top = -std::numeric_limits<double>::infinity();
            for (int m = 0; m < p.n_mels; ++m)
                for (long t = 0; t < keep; ++t) top = std::max(top, L[m * frames + t]);
        }
        // Columns are repacked with keep as the stride, no longer frames.
        out.assign(static_cast<size_t>(p.n_mels) * keep, 0.0);
        for (int m = 0; m < p.n_mels; ++m)
            for (long t = 0; t < keep; ++t) out[m * keep + t] = (std::max(L[m * frames + t], top - 8) + 4) / 4;
        cols = static_cast<int>(keep);
    } else {
        // With constant padding the last frame is left out of the statistics and stays zero in the
        // output, though frames_out still counts it.
        const long k = constant ? frames - 1 : frames;
        out.assign(L.size(), 0.0);
        for (int m = 0; m < p.n_mels; ++m) {
            double mean = 0, var = 0;
            for (long t = 0; t < k; ++t) mean += L[m * frames + t];
            mean /= k;
            for (long t = 0; t < k; ++t) var += (L[m * frames + t] - mean) * (L[m * frames + t] - mean);
            // The sample deviation divides by k - 1, so a single frame uses 0 instead, and the
            // 1e-5 below keeps the division finite.
            const double sd = k > 1 ? std::sqrt(var / (k - 1)) : 0.0;
            for (long t = 0; t < k; ++t) out[m * frames + t] = (L[m * frames + t] - mean) / (sd + 1e-5);
        }
    }
    frames_out = cols;
    return true;
}

}  // namespace reference
