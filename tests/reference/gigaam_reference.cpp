/*
 * Computes log-mel features from samples and encodes them with two strided convolutions followed
 * by rotary conformer layers. log_mel and encode are separate entry points that share the
 * mel-major layout, so the output of the first fits the input of the second.
 */
#include "gigaam_reference.h"

#include <algorithm>
#include <cmath>

#include "mel_reference.h"

namespace reference::gigaam {

bool log_mel(const Frontend &f, const std::vector<float> &samples, Vec &out, int &frames) {
    const int n = int(samples.size());
    // On this early return, out and frames are left untouched.
    if (n < f.win_length) return false;
    // Counts only windows that fit entirely: 480 samples with window 320 and hop 160 give 2
    // frames, and 479 give 1. Nothing is padded, and a shorter tail is dropped.
    frames = (n - f.win_length) / f.hop_length + 1;
    const int bins = f.n_fft / 2 + 1;
    out.assign(size_t(f.n_mels) * frames, 0.0);
    for (int t = 0; t < frames; ++t) {
        // The windowed samples sit at the start and zeros fill the rest up to n_fft, so win_length
        // must not exceed n_fft.
        std::vector<double> frame(size_t(f.n_fft), 0.0);
        for (int i = 0; i < f.win_length; ++i)
            frame[size_t(i)] = samples[size_t(t * f.hop_length + i)] * f.window[size_t(i)];
        const std::vector<double> power = power_spectrum(frame);
        for (int m = 0; m < f.n_mels; ++m) {
            double v = 0.0;
            for (int k = 0; k < bins; ++k) v += f.filterbank[size_t(m) * bins + k] * power[size_t(k)];
            // The lower bound keeps the logarithm finite for silence.
            out[size_t(m) * frames + t] = std::log(std::clamp(v, 1e-9, 1e9));
        }
    }
    return true;
}

namespace {

// x [T, C_in] channel-major (x[t + T*c]) through a stride-2 kernel [S, C_in,
// C_out] with (S-1)/2 zeros each side, bias and ReLU -> [T', C_out].
Vec stage(const Vec &x, int t, int c_in, int c_out, int s, const Vec &w, const Vec &b, int &t_out) {
    const int pad = (s - 1) / 2;
    // With s = 5 the padding is 2, so 10 frames give (10 + 4 - 5) / 2 + 1 = 5.
    t_out = (t + 2 * pad - s) / 2 + 1;
    Vec y(size_t(t_out) * c_out, 0.0);
    for (int o = 0; o < c_out; ++o)
        for (int i = 0; i < t_out; ++i) {
            double v = b[size_t(o)];
            for (int c = 0; c < c_in; ++c)
                for (int k = 0; k < s; ++k) {
                    const int at = 2 * i + k - pad;
                    if (at >= 0 && at < t)
                        v += w[size_t(k) + size_t(s) * (c + size_t(c_in) * o)] * x[at + size_t(t) * c];
                }
            y[size_t(i) + size_t(t_out) * o] = std::max(v, 0.0);
        }
    return y;
}

}  // namespace

Vec encode(const Encoder &e, const Vec &mel, int t, int &t_out) {
    int t1 = 0;
    const Vec s1 = stage(mel, t, e.n_mels, e.d, e.kernel, e.conv0, e.conv0_b, t1);
    const Vec s2 = stage(s1, t1, e.d, e.d, e.kernel, e.conv2, e.conv2_b, t_out);
    Vec x(size_t(e.d) * t_out);
    // The convolutions keep time innermost, but the layers expect channels innermost, hence the
    // transposition.
    for (int i = 0; i < t_out; ++i)
        for (int c = 0; c < e.d; ++c) x[size_t(c) + size_t(e.d) * i] = s2[size_t(i) + size_t(t_out) * c];
    // lengths stays empty, so attention covers every frame.
    RotaryParams r;
    r.site = RotarySite::input;
    r.base = 5000.0;
    for (const LayerParams &l : e.layers) x = rotary_conformer_layer(l, x, t_out, 1, r);
    return x;
}

}  // namespace reference::gigaam
