/*
 * Turns speech feature frames into log-probabilities per frame with a self-attention encoder.
 * sensevoice_encoder puts embedding rows in front of the features, adds positions from
 * sinusoid_table, then runs the sequence through sanm_layer, with sanm_layer_norm closing each
 * stack. A layer normalises before its attention and again before its feed-forward part. No state
 * is kept between calls; widths are taken from the sizes of inputs and biases, so the weights have
 * to agree with the frames they meet.
 */
#include "sanm_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace reference {
namespace {

std::vector<double> affine(const std::vector<double> &w, const std::vector<double> &b, const std::vector<double> &x) {
    const size_t in = x.size(), out = b.size();
    std::vector<double> y(out);
    for (size_t o = 0; o < out; ++o) {
        double s = b[o];
        for (size_t i = 0; i < in; ++i) s += w[o * in + i] * x[i];
        y[o] = s;
    }
    return y;
}

// Adds two paths computed from the same values v: softmax attention across the whole utterance,
// and a per-channel memory convolution that skips the output projection. Input width may differ
// from d_model, since the qkv weights map it to 3 * D.
Frames attention(const Frames &x, const SanmLayerRef &l, const SanmDims &d) {
    const int T = int(x.size()), D = d.d_model, H = d.n_heads, h = D / H, K = d.kernel, pad = (K - 1) / 2;
    Frames q(T), k(T), v(T);
    for (int t = 0; t < T; ++t) {
        const std::vector<double> qkv = affine(l.qkv_w, l.qkv_b, x[size_t(t)]);
        q[size_t(t)].assign(qkv.begin(), qkv.begin() + D);
        k[size_t(t)].assign(qkv.begin() + D, qkv.begin() + 2 * D);
        v[size_t(t)].assign(qkv.begin() + 2 * D, qkv.end());
    }
    Frames out(T, std::vector<double>(size_t(D), 0.0));
    const double scale = 1.0 / std::sqrt(double(h));
    for (int head = 0; head < H; ++head) {
        for (int i = 0; i < T; ++i) {
            std::vector<double> s(static_cast<size_t>(T));
            double mx = -1e300;
            for (int j = 0; j < T; ++j) {
                double dot = 0;
                for (int c = head * h; c < (head + 1) * h; ++c)
                    dot += q[size_t(i)][size_t(c)] * k[size_t(j)][size_t(c)];
                s[size_t(j)] = dot * scale;
                mx = std::max(mx, s[size_t(j)]);
            }
            double z = 0;
            // With the maximum subtracted, the largest term becomes exp(0) = 1, so z is at least 1
            // and no exponential overflows.
            for (double &e : s) z += e = std::exp(e - mx);
            for (int j = 0; j < T; ++j)
                for (int c = head * h; c < (head + 1) * h; ++c)
                    out[size_t(i)][size_t(c)] += s[size_t(j)] / z * v[size_t(j)][size_t(c)];
        }
    }
    Frames y(T);
    for (int t = 0; t < T; ++t) {
        y[size_t(t)] = affine(l.out_w, l.out_b, out[size_t(t)]);
        for (int c = 0; c < D; ++c) {
            double m = v[size_t(t)][size_t(c)];
            for (int j = 0; j < K; ++j) {
                // Frames beyond either end count as zero. With K = 11, pad is 5, so at t = 0 the
                // taps j = 0 to 4 are skipped. m starts from the value itself, which gives the
                // memory its own shortcut.
                const int src = t - pad + j;
                if (src >= 0 && src < T) m += l.fsmn_w[size_t(c) * K + j] * v[size_t(src)][size_t(c)];
            }
            y[size_t(t)][size_t(c)] += m;
        }
    }
    return y;
}

}  // namespace

Frames sanm_layer_norm(const Frames &x, const std::vector<double> &w, const std::vector<double> &b) {
    Frames y = x;
    for (std::vector<double> &r : y) {
        double mean = 0, var = 0;
        for (double v : r) mean += v;
        mean /= double(r.size());
        for (double v : r) var += (v - mean) * (v - mean);
        var /= double(r.size());
        for (size_t i = 0; i < r.size(); ++i) r[i] = (r[i] - mean) / std::sqrt(var + 1e-12) * w[i] + b[i];
    }
    return y;
}

Frames sanm_layer(const Frames &x, const SanmLayerRef &l, const SanmDims &d, bool residual) {
    Frames a = attention(sanm_layer_norm(x, l.norm_attn_w, l.norm_attn_b), l, d);
    // The shortcut needs input and output of equal width, so a layer that changes the width has to
    // go without it. The one around the feed-forward part below is added either way.
    if (residual)
        for (size_t t = 0; t < a.size(); ++t)
            for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += x[t][c];
    const Frames n = sanm_layer_norm(a, l.norm_ffn_w, l.norm_ffn_b);
    for (size_t t = 0; t < a.size(); ++t) {
        std::vector<double> hdn = affine(l.fc1_w, l.fc1_b, n[t]);
        for (double &v : hdn) v = std::max(v, 0.0);
        const std::vector<double> f = affine(l.fc2_w, l.fc2_b, hdn);
        for (size_t c = 0; c < f.size(); ++c) a[t][c] += f[c];
    }
    return a;
}

Frames sinusoid_table(int dim, int n) {
    Frames t(size_t(std::max(n, 0)), std::vector<double>(size_t(std::max(dim, 0)), 0.0));
    // Widths 2 and 3 give half = 1, and the exponent would divide by half - 1 = 0; such tables
    // stay zero. An odd width above 3 leaves its last column zero.
    if (dim <= 3) return t;
    const int half = dim / 2;
    // Positions count from 1, so row 0 holds the sine and cosine of position 1.
    for (int p = 1; p <= n; ++p) {
        for (int j = 0; j < half; ++j) {
            const double inv = std::exp(-j * std::log(10000.0) / (half - 1));
            t[size_t(p - 1)][size_t(j)] = std::sin(p * inv);
            t[size_t(p - 1)][size_t(half + j)] = std::cos(p * inv);
        }
    }
    return t;
}

Frames sensevoice_encoder(const SenseVoiceRef &m, const Frames &features, int lid, int textnorm) {
    const int Din = m.d_input;
    Frames x;
    // The order is fixed: language, rows 1 and 2, text normalisation, then the features. These
    // four frames also take positions 1 to 4, so the first feature frame gets position 5.
    for (int row : {lid, 1, 2, textnorm})
        x.emplace_back(m.embed.begin() + std::ptrdiff_t(row) * Din, m.embed.begin() + std::ptrdiff_t(row + 1) * Din);
    x.insert(x.end(), features.begin(), features.end());
    const Frames pos = sinusoid_table(Din, int(x.size()));
    for (size_t t = 0; t < x.size(); ++t)
        for (int c = 0; c < Din; ++c)
            x[t][size_t(c)] = x[t][size_t(c)] * std::sqrt(double(m.dims.d_model)) + pos[t][size_t(c)];
    x = sanm_layer(x, m.first, m.dims, false);
    for (const SanmLayerRef &l : m.layers) x = sanm_layer(x, l, m.dims, true);
    x = sanm_layer_norm(x, m.after_norm_w, m.after_norm_b);
    for (const SanmLayerRef &l : m.tp_layers) x = sanm_layer(x, l, m.dims, true);
    x = sanm_layer_norm(x, m.tp_norm_w, m.tp_norm_b);
    Frames out;
    for (const std::vector<double> &r : x) {
        std::vector<double> z = affine(m.ctc_w, m.ctc_b, r);
        const double mx = *std::max_element(z.begin(), z.end());
        double s = 0;
        for (double v : z) s += std::exp(v - mx);
        // Log-softmax: log(sum exp(v)) equals mx + log(s), so subtracting both normalises the row
        // without exponentiating large logits.
        for (double &v : z) v -= mx + std::log(s);
        out.push_back(z);
    }
    return out;
}

}  // namespace reference
