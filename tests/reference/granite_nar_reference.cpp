/*
 * Pools encoder frames in two ways. bpe_window_pool averages fixed windows weighted by how
 * unlikely a blank is. qformer_projector merges several captured encoder outputs, cuts them into
 * blocks and lets a few queries per block attend to that block's frames. Activations are flat with
 * the channel innermost, and norm_rows serves every normalisation in the projector.
 */
#include "granite_nar_reference.h"

#include <algorithm>
#include <cmath>

namespace reference {

namespace {

Vec norm_rows(const Vec &x, const Vec &w, const Vec &b, int d, int rows, double eps) {
    Vec y(x.size());
    for (int r = 0; r < rows; ++r) {
        const double *v = x.data() + size_t(d) * r;
        double mean = 0, var = 0;
        for (int i = 0; i < d; ++i) mean += v[i];
        mean /= d;
        for (int i = 0; i < d; ++i) var += (v[i] - mean) * (v[i] - mean);
        var /= d;
        for (int i = 0; i < d; ++i) y[size_t(d) * r + i] = (v[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
    }
    return y;
}

}  // namespace

double gelu_tanh(double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }

Vec bpe_window_pool(const Vec &x, const Vec &blank, int d, int t, int window, Vec &mass) {
    // Rounds up, so 10 frames with window 4 make 3 windows, the last holding 2 frames.
    const int n_w = (t + window - 1) / window;
    mass.assign(size_t(n_w), 0.0);
    Vec out(size_t(d) * n_w, 0.0);
    for (int w = 0; w < n_w; ++w) {
        for (int f = w * window; f < std::min(t, (w + 1) * window); ++f) mass[size_t(w)] += 1 - blank[size_t(f)];
        // The floor avoids dividing by zero when every frame in a window is blank; the window then
        // comes out as zeros. mass itself is returned without the floor. Blanks of 0.2 and 0.8
        // give mass 1 and weights 0.8 and 0.2.
        const double denom = std::max(mass[size_t(w)], 1e-9);
        for (int f = w * window; f < std::min(t, (w + 1) * window); ++f)
            for (int c = 0; c < d; ++c) out[size_t(d) * w + c] += (1 - blank[size_t(f)]) / denom * x[size_t(d) * f + c];
    }
    return out;
}

// Returns Q = block / downsample output frames per block of Bs input frames. Bs should divide by
// downsample and the hidden size by the head count, since both quotients are truncated.
Vec qformer_projector(const QFormerParams &q, const Vec &cat, int t) {
    const int E = q.enc_dim, p = q.hidden, Bs = q.block, ds = q.downsample, Q = Bs / ds, hd = p / q.heads;
    const int n_win = (t + Bs - 1) / Bs, L = q.captures;
    Vec joined(size_t(L) * E * t);
    for (int i = 0; i < L; ++i) {
        Vec part(size_t(E) * t);
        // Capture i occupies channels i * E to (i + 1) * E - 1 of each frame. Each is normalised
        // with its own weights before the shared projection mixes them.
        for (int f = 0; f < t; ++f)
            for (int c = 0; c < E; ++c) part[size_t(E) * f + c] = cat[size_t(L * E) * f + size_t(i) * E + c];
        part = norm_rows(part, q.capture_norm_w[size_t(i)], q.capture_norm_b[size_t(i)], E, t, q.eps);
        for (int f = 0; f < t; ++f)
            for (int c = 0; c < E; ++c) joined[size_t(L * E) * f + size_t(i) * E + c] = part[size_t(E) * f + c];
    }
    Vec h = linear(q.layer_projector, joined, t, 1);
    for (double &v : h) v = q.gelu ? q.gelu(v) : gelu_tanh(v);
    // Frames are the outer dimension, so growing the vector appends whole zero frames to fill the
    // last block. This follows the activation, so they stay exactly zero. They are not masked
    // later and count in both the averages and the attention.
    h.resize(size_t(p) * n_win * Bs, 0.0);
    // Only the keys and values get positions, restarting in every block; h stays clean because the
    // queries are averaged from it next.
    Vec kv(h);
    for (int f = 0; f < n_win * Bs; ++f)
        for (int c = 0; c < p; ++c) kv[size_t(p) * f + c] += q.window_positions[size_t(p) * (f % Bs) + c];
    Vec y(size_t(p) * Q * n_win, 0.0);
    for (int w = 0; w < n_win; ++w)
        for (int k = 0; k < Q; ++k)
            for (int c = 0; c < p; ++c) {
                // Each query starts as the mean of ds consecutive frames plus a learned vector:
                // with Bs = 15 and ds = 5, query 1 averages frames 5 to 9 of its block.
                double s = 0;
                for (int j = 0; j < ds; ++j) s += h[size_t(p) * (w * Bs + k * ds + j) + c];
                y[size_t(p) * (w * Q + k) + c] = s / ds + q.query[size_t(p) * k + c];
            }
    const int rows = Q * n_win;
    for (const QFormerLayer &l : q.layers) {
        // Only the query side is normalised and changes from layer to layer; kv stays the same for
        // all of them.
        const Vec qs = linear(l.q, norm_rows(y, l.attn_norm_w, l.attn_norm_b, p, rows, q.eps), rows, 1);
        const Vec ks = linear(l.k, kv, n_win * Bs, 1), vs = linear(l.v, kv, n_win * Bs, 1);
        Vec ctx(size_t(p) * rows, 0.0);
        // Queries of block w read keys at w * Bs + j only, so blocks never exchange information.
        for (int w = 0; w < n_win; ++w)
            for (int k = 0; k < Q; ++k)
                for (int hh = 0; hh < q.heads; ++hh) {
                    std::vector<double> s(static_cast<size_t>(Bs));
                    double top = -INFINITY, sum = 0;
                    for (int j = 0; j < Bs; ++j) {
                        double v = 0;
                        for (int m = 0; m < hd; ++m)
                            v += qs[size_t(p) * (w * Q + k) + hh * hd + m] * ks[size_t(p) * (w * Bs + j) + hh * hd + m];
                        s[size_t(j)] = v / std::sqrt(double(hd));
                        top = std::max(top, s[size_t(j)]);
                    }
                    // Exponentiates in place and sums in one pass; the subtracted maximum makes
                    // the largest term 1.
                    for (double &v : s) sum += (v = std::exp(v - top));
                    for (int j = 0; j < Bs; ++j)
                        for (int m = 0; m < hd; ++m)
                            ctx[size_t(p) * (w * Q + k) + hh * hd + m] +=
                                s[size_t(j)] / sum * vs[size_t(p) * (w * Bs + j) + hh * hd + m];
                }
        const Vec o = linear(l.o, ctx, rows, 1);
        for (size_t i = 0; i < y.size(); ++i) y[i] += o[i];
        // Normalises y after the attention residual was added, so the two updates must stay in
        // this order.
        Vec f = linear(l.fc1, norm_rows(y, l.ffn_norm_w, l.ffn_norm_b, p, rows, q.eps), rows, 1);
        for (double &v : f) v = v / (1 + std::exp(-v));
        const Vec f2 = linear(l.fc2, f, rows, 1);
        for (size_t i = 0; i < y.size(); ++i) y[i] += f2[i];
    }
    return linear(q.out_linear, norm_rows(y, q.out_norm_w, q.out_norm_b, p, rows, q.eps), rows, 1);
}

}  // namespace reference
