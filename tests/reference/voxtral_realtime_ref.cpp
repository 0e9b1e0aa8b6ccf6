/*
 * Computes the audio path and the time conditioning with explicit loops over frame-major double
 * arrays. Data runs from stem, which halves the frame rate, through encode, which keeps the frame
 * count, to project, which joins ds frames into one token. time_scale stands apart and depends
 * only on its own matrices and t. The helpers index weights innermost extent first, and nothing is
 * kept between calls.
 */
#include "voxtral_realtime_ref.h"

#include <algorithm>
#include <cmath>

namespace voxtral_realtime_ref {
namespace {

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// y[o] = W x (+ b) for W [in, out].
std::vector<double> linear(const std::vector<float> &w, const std::vector<float> *b, const double *x, int in, int out) {
    std::vector<double> y(size_t(out), 0.0);
    for (int o = 0; o < out; ++o) {
        double acc = b ? double((*b)[size_t(o)]) : 0.0;
        for (int i = 0; i < in; ++i) acc += double(w[size_t(i) + size_t(in) * o]) * x[i];
        y[size_t(o)] = acc;
    }
    return y;
}

// Scales by the root mean square without subtracting the mean. For x = [3, 4] the mean square is
// 12.5, so the output is about [0.849, 1.131] before the weights. Because eps sits inside the
// root, an all-zero vector gives zeros and not a division by zero.
std::vector<double> rms(const double *x, const std::vector<float> &w, int n, double eps) {
    double ss = 0.0;
    for (int i = 0; i < n; ++i) ss += x[i] * x[i];
    const double r = 1.0 / std::sqrt(ss / n + eps);
    std::vector<double> y(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) y[size_t(i)] = x[i] * r * double(w[size_t(i)]);
    return y;
}

// Kernel-3 correlation over zero-padded input [T_in][C_in] with `left`
// zeros before it, then bias and GELU.
std::vector<double> conv(const std::vector<double> &x, int T_in, int C_in, int C_out, const std::vector<float> &w,
                         const std::vector<float> &b, int stride, int left, int &T_out) {
    const int padded = T_in + left;
    // There is no padding on the right. Stride 1 with left 2 keeps the length, while stride 2 with
    // left 1 turns 10 frames into (11 - 3) / 2 + 1 = 5.
    T_out = (padded - 3) / stride + 1;
    std::vector<double> y(size_t(T_out) * C_out);
    for (int t = 0; t < T_out; ++t) {
        for (int o = 0; o < C_out; ++o) {
            double acc = b[size_t(o)];
            for (int k = 0; k < 3; ++k) {
                // With stride 1 and left 2, output t reads inputs t - 2 to t, so no later frame
                // leaks in.
                const int src = t * stride + k - left;
                // Skipping a position outside the input is the same as adding its zero padding.
                if (src < 0 || src >= T_in) continue;
                for (int c = 0; c < C_in; ++c)
                    acc += double(w[size_t(k) + 3 * (size_t(c) + size_t(C_in) * o)]) * x[size_t(src) * C_in + c];
            }
            y[size_t(t) * C_out + o] = gelu(acc);
        }
    }
    return y;
}

// Rotates v[i] together with v[i + half], not with its neighbour, so hd must be even. With hd = 4,
// theta = 1e6 and pos = 3 the two angles are 3 and 0.003; position 0 changes nothing.
void rope(double *v, int hd, int pos, double theta) {
    const int half = hd / 2;
    for (int i = 0; i < half; ++i) {
        const double a = pos * std::pow(theta, -2.0 * i / hd);
        // Both values are saved first, since the second assignment still needs the old v[i].
        const double x0 = v[i], x1 = v[i + half];
        v[i] = x0 * std::cos(a) - x1 * std::sin(a);
        v[i + half] = x0 * std::sin(a) + x1 * std::cos(a);
    }
}

}  // namespace

std::vector<double> stem(const Encoder &e, const std::vector<float> &mel, int n_frames) {
    std::vector<double> x(mel.begin(), mel.begin() + size_t(n_frames) * e.M);
    int T0 = 0, T1 = 0;
    const std::vector<double> c0 = conv(x, n_frames, e.M, e.D, e.conv0_w, e.conv0_b, 1, 2, T0);
    // T1 is not returned; the caller gets the frame count by dividing the result's size by D.
    return conv(c0, T0, e.D, e.D, e.conv1_w, e.conv1_b, 2, 1, T1);
}

std::vector<double> encode(const Encoder &e, const std::vector<double> &frames, int T) {
    const int D = e.D, hd = e.head_dim, H = e.heads, Hh = H * hd;
    std::vector<double> x = frames;
    for (const Block &b : e.blocks) {
        // Queries, keys and values for all frames are computed from x before any attention, so the
        // loop below can look back freely.
        std::vector<double> q(size_t(T) * Hh), k(size_t(T) * Hh), v(size_t(T) * Hh);
        for (int t = 0; t < T; ++t) {
            const std::vector<double> h = rms(&x[size_t(t) * D], b.norm_attn, D, e.eps);
            const std::vector<double> qt = linear(b.q_w, &b.q_b, h.data(), D, Hh);
            const std::vector<double> kt = linear(b.k_w, nullptr, h.data(), D, Hh);
            const std::vector<double> vt = linear(b.v_w, &b.v_b, h.data(), D, Hh);
            std::copy(qt.begin(), qt.end(), q.begin() + size_t(t) * Hh);
            std::copy(kt.begin(), kt.end(), k.begin() + size_t(t) * Hh);
            std::copy(vt.begin(), vt.end(), v.begin() + size_t(t) * Hh);
            for (int j = 0; j < H; ++j) {
                // Each head is rotated on its own, in queries and keys but not in values. The dot
                // products then depend on the distance between two frames rather than on their
                // absolute positions.
                rope(&q[size_t(t) * Hh + size_t(j) * hd], hd, t, e.theta);
                rope(&k[size_t(t) * Hh + size_t(j) * hd], hd, t, e.theta);
            }
        }
        // Starting from a copy of x supplies the residual term. Attention reads only q, k and v,
        // so updating one frame of next cannot affect a later frame.
        std::vector<double> next = x;
        for (int t = 0; t < T; ++t) {
            std::vector<double> att(size_t(Hh), 0.0);
            // The window counts the current frame: with window 4, frame 10 sees frames 7 to 10.
            // Early frames see fewer.
            const int first = std::max(0, t - e.window + 1);
            for (int j = 0; j < H; ++j) {
                std::vector<double> s;
                double top = -1e300;
                for (int c = first; c <= t; ++c) {
                    double dot = 0.0;
                    for (int d = 0; d < hd; ++d)
                        dot += q[size_t(t) * Hh + size_t(j) * hd + d] * k[size_t(c) * Hh + size_t(j) * hd + d];
                    s.push_back(dot / std::sqrt(double(hd)));
                    top = std::max(top, s.back());
                }
                double sum = 0.0;
                // Replaces each score by its exponential while summing. Subtracting top makes the
                // largest term 1, so the sum cannot be zero or overflow.
                for (double &z : s) sum += (z = std::exp(z - top));
                for (int c = first; c <= t; ++c)
                    for (int d = 0; d < hd; ++d)
                        att[size_t(j) * hd + d] += s[size_t(c - first)] / sum * v[size_t(c) * Hh + size_t(j) * hd + d];
            }
            const std::vector<double> o = linear(b.out_w, &b.out_b, att.data(), Hh, D);
            for (int d = 0; d < D; ++d) next[size_t(t) * D + d] += o[size_t(d)];
            // The feed-forward part normalises next, which already includes the attention output,
            // and not x.
            const std::vector<double> h = rms(&next[size_t(t) * D], b.norm_ffn, D, e.eps);
            const std::vector<double> g = linear(b.gate, nullptr, h.data(), D, e.F);
            const std::vector<double> u = linear(b.up, nullptr, h.data(), D, e.F);
            std::vector<double> f(static_cast<size_t>(e.F));
            for (int i = 0; i < e.F; ++i) f[size_t(i)] = silu(g[size_t(i)]) * u[size_t(i)];
            const std::vector<double> dn = linear(b.down_w, &b.down_b, f.data(), e.F, D);
            for (int d = 0; d < D; ++d) next[size_t(t) * D + d] += dn[size_t(d)];
        }
        x = std::move(next);
    }
    for (int t = 0; t < T; ++t) {
        const std::vector<double> y = rms(&x[size_t(t) * D], e.final_norm, D, e.eps);
        std::copy(y.begin(), y.end(), x.begin() + size_t(t) * D);
    }
    return x;
}

std::vector<double> project(const Encoder &e, const std::vector<double> &frames, int T) {
    // Integer division drops frames that do not fill a whole stack: with T = 10 and ds = 4 there
    // are 2 tokens, and frames 8 and 9 are unused.
    const int n = T / e.ds, P = e.D * e.ds;
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        // Frames lie one after another, so ds neighbouring rows already form a single input of P
        // values and need no copying.
        const double *stacked = &frames[size_t(i) * P];
        std::vector<double> h = linear(e.proj_1, nullptr, stacked, P, e.E);
        for (double &z : h) z = gelu(z);
        const std::vector<double> y = linear(e.proj_2, nullptr, h.data(), e.E, e.E);
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

std::vector<double> time_scale(const std::vector<float> &inv_freq, const std::vector<float> &w1,
                               const std::vector<float> &w2, int E, int A, int t) {
    // Cosines fill the first h places and sines the next h, so E must be at least 2 * h; places
    // beyond that stay zero.
    std::vector<double> emb(size_t(E), 0.0);
    const int h = int(inv_freq.size());
    for (int i = 0; i < h; ++i) {
        emb[size_t(i)] = std::cos(double(t) * inv_freq[size_t(i)]);
        emb[size_t(h + i)] = std::sin(double(t) * inv_freq[size_t(i)]);
    }
    std::vector<double> a = linear(w1, nullptr, emb.data(), E, A);
    for (double &z : a) z = gelu(z);
    std::vector<double> y = linear(w2, nullptr, a.data(), A, E);
    for (double &z : y) z += 1.0;
    return y;
}

}  // namespace voxtral_realtime_ref
