/*
 * Maps frames of encoder features to speaker probabilities. speaker_probs projects the features to
 * the layer width, runs them through transformer_layer for each layer and finishes with two linear
 * steps. Matrices are flat vectors with frames one after another, so T and the widths passed along
 * must match the buffers.
 */
#include "sortformer_reference.h"

#include <algorithm>
#include <cmath>

namespace sortformer_ref {
namespace {

using Vec = std::vector<double>;

// y[t][o] = sum_i w[o][i] x[t][i] + b[o]
Vec affine(const std::vector<float> &w, const std::vector<float> &b, const Vec &x, int T, int in, int out) {
    Vec y(size_t(T) * out);
    for (int t = 0; t < T; ++t) {
        for (int o = 0; o < out; ++o) {
            // An empty bias vector means the projection has none.
            double acc = b.empty() ? 0.0 : b[size_t(o)];
            for (int i = 0; i < in; ++i) acc += double(w[size_t(o) * in + i]) * x[size_t(t) * in + i];
            y[size_t(t) * out + o] = acc;
        }
    }
    return y;
}

// Normalises each frame in place over its D channels, dividing the variance by D, then applies
// gain and bias.
void norm_rows(Vec &x, const std::vector<float> &g, const std::vector<float> &b, int T, int D) {
    for (int t = 0; t < T; ++t) {
        double *r = x.data() + size_t(t) * D;
        double mean = 0.0, var = 0.0;
        for (int i = 0; i < D; ++i) mean += r[i];
        mean /= D;
        for (int i = 0; i < D; ++i) var += (r[i] - mean) * (r[i] - mean);
        var /= D;
        const double inv = 1.0 / std::sqrt(var + 1e-5);
        for (int i = 0; i < D; ++i) r[i] = (r[i] - mean) * inv * g[size_t(i)] + b[size_t(i)];
    }
}

void relu(Vec &x) {
    for (double &v : x) v = std::max(v, 0.0);
}

}  // namespace

// The norms come after each shortcut is added, not before the sublayer, so the output is itself
// normalised. heads has to divide D, because each head takes a slice of d = D / heads channels.
Vec transformer_layer(const TransformerLayer &l, const Vec &x, int T, int D, int F, int heads) {
    const int d = D / heads;
    const Vec q = affine(l.q_w, l.q_b, x, T, D, D), k = affine(l.k_w, l.k_b, x, T, D, D),
              v = affine(l.v_w, l.v_b, x, T, D, D);
    Vec att(size_t(T) * D, 0.0);
    const double scale = 1.0 / std::sqrt(double(d));
    std::vector<double> s(static_cast<size_t>(T));
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < T; ++i) {
            double mx = -1e300;
            for (int j = 0; j < T; ++j) {
                double dot = 0.0;
                for (int c = 0; c < d; ++c) dot += q[size_t(i) * D + h * d + c] * k[size_t(j) * D + h * d + c];
                s[size_t(j)] = dot * scale;
                mx = std::max(mx, s[size_t(j)]);
            }
            double sum = 0.0;
            // The largest score becomes 1 after subtracting mx, so sum cannot be zero or overflow.
            for (int j = 0; j < T; ++j) sum += s[size_t(j)] = std::exp(s[size_t(j)] - mx);
            for (int j = 0; j < T; ++j) {
                for (int c = 0; c < d; ++c)
                    att[size_t(i) * D + h * d + c] += s[size_t(j)] / sum * v[size_t(j) * D + h * d + c];
            }
        }
    }
    Vec a = affine(l.out_w, l.out_b, att, T, D, D);
    for (size_t i = 0; i < a.size(); ++i) a[i] += x[i];
    norm_rows(a, l.norm_1_w, l.norm_1_b, T, D);
    Vec f = affine(l.ff_in_w, l.ff_in_b, a, T, D, F);
    relu(f);
    Vec y = affine(l.ff_out_w, l.ff_out_b, f, T, F, D);
    // The shortcut is the normalised attention result a, not the layer's input x.
    for (size_t i = 0; i < y.size(); ++i) y[i] += a[i];
    norm_rows(y, l.norm_2_w, l.norm_2_b, T, D);
    return y;
}

Vec speaker_probs(const Head &h, const Vec &x, int T) {
    Vec y = affine(h.proj_w, h.proj_b, x, T, h.E, h.D);
    for (const TransformerLayer &l : h.layers) y = transformer_layer(l, y, T, h.D, h.F, h.heads);
    // The ReLU acts on the last layer's output before the first linear step, and again after it.
    relu(y);
    y = affine(h.fc1_w, h.fc1_b, y, T, h.D, h.D);
    relu(y);
    Vec p = affine(h.spk_w, h.spk_b, y, T, h.D, h.S);
    // Each speaker gets an independent sigmoid, so a frame's values need not sum to 1 and several
    // speakers can be active at once.
    for (double &v : p) v = 1.0 / (1.0 + std::exp(-v));
    return p;
}

}  // namespace sortformer_ref
