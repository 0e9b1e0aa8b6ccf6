/*
 * Turns stacked features into encoder frames, then condenses each window of frames into a fixed
 * number of audio embeddings. The encoder feeds its own CTC probabilities back into the
 * activations half-way and joins the captured layer outputs with the final one along the channel
 * axis. The projector starts every window from the same normalised queries, which attend to
 * themselves and then to the window's frames, so windows do not influence one another.
 */
#include "granite_speech_ref.h"

#include <algorithm>
#include <cmath>

namespace reference {
namespace {

// The row count comes from the size of x, which must be a multiple of d. Variance divides by d,
// and eps sits inside the root so a constant row does not divide by zero.
Vec norm(const Vec &x, const Vec &w, const Vec &b, int d, double eps) {
    Vec y(x.size());
    const int rows = int(x.size()) / d;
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

Vec add(Vec a, const Vec &b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

}  // namespace

Vec granite_speech_encoder(const GraniteSpeechParams &p, const Vec &x, int t) {
    Vec h = linear(p.input, x, t, 1);
    const int d = p.input.out, L = int(p.layers.size());
    std::vector<Vec> captured;
    for (int i = 0; i < L; ++i) {
        h = granite_layer(p.layers[size_t(i)], h, t, 1, false);
        // Captures are stored in layer order, whatever the order of the list, and before the CTC
        // feedback below is added to the same layer's output.
        if (std::find(p.captures.begin(), p.captures.end(), i + 1) != p.captures.end()) captured.push_back(h);
        // With 16 layers this fires after the eighth; a single layer gives L / 2 = 0 and never
        // matches.
        if (i + 1 == L / 2) {
            Vec logits = linear(p.ctc, h, t, 1);
            const int v = p.ctc.out;
            for (int f = 0; f < t; ++f) {
                double *row = logits.data() + size_t(v) * f;
                const double top = *std::max_element(row, row + v);
                double sum = 0;
                for (int k = 0; k < v; ++k) sum += (row[k] = std::exp(row[k] - top));
                for (int k = 0; k < v; ++k) row[k] /= sum;
            }
            h = add(h, linear(p.bypass, logits, t, 1));
        }
    }
    // The final output takes the last channels of each frame, after the captures.
    captured.push_back(h);
    const int width = d * int(captured.size());
    Vec out(size_t(width) * t);
    for (int f = 0; f < t; ++f) {
        for (size_t c = 0; c < captured.size(); ++c) {
            std::copy_n(captured[c].begin() + long(d) * f, d, out.begin() + long(width) * f + long(d * c));
        }
    }
    return out;
}

Vec granite_speech_projector(const GraniteSpeechParams &p, const Vec &enc, int t, int &n_audio) {
    const int q = p.width, qe = p.qformer.empty() ? 0 : p.qformer[0].cross_k.in, W = p.window, Q = p.queries;
    // Rounds up: 31 frames in windows of 15 make 3 windows, the last with one real frame and 14
    // zero rows. Cross-attention is given all W rows, padding included.
    const int n_win = (t + W - 1) / W;
    const Vec stored = norm(p.query, p.query_norm_w, p.query_norm_b, q, p.eps);
    Vec out;
    for (int w = 0; w < n_win; ++w) {
        Vec frames(size_t(qe) * W, 0.0);
        for (int f = 0; f < W && w * W + f < t; ++f)
            std::copy_n(enc.begin() + long(qe) * (w * W + f), qe, frames.begin() + long(qe) * f);
        Vec x(size_t(q) * Q);
        // The three stored query vectors repeat in turn to fill Q slots.
        for (int j = 0; j < Q; ++j) std::copy_n(stored.begin() + long(q) * (j % 3), q, x.begin() + long(q) * j);
        for (const QFormerLayerParams &l : p.qformer) {
            Vec h = dot_attention(linear(l.self_q, x, Q, 1), Q, linear(l.self_k, x, Q, 1), linear(l.self_v, x, Q, 1), Q,
                                  q, p.heads, false);
            // Normalisation follows the residual sum here, unlike in the conformer layers.
            x = norm(add(linear(l.self_out, h, Q, 1), x), l.self_norm_w, l.self_norm_b, q, p.eps);
            h = dot_attention(linear(l.cross_q, x, Q, 1), Q, linear(l.cross_k, frames, W, 1),
                              linear(l.cross_v, frames, W, 1), W, q, p.heads, false);
            x = norm(add(linear(l.cross_out, h, Q, 1), x), l.cross_norm_w, l.cross_norm_b, q, p.eps);
            Vec u = linear(l.up, x, Q, 1);
            // The exact GELU, by the error function.
            for (double &v : u) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            x = norm(add(linear(l.down, u, Q, 1), x), l.ffn_norm_w, l.ffn_norm_b, q, p.eps);
        }
        const Vec y = linear(p.out, x, Q, 1);
        out.insert(out.end(), y.begin(), y.end());
    }
    n_audio = Q * n_win;
    return out;
}

}  // namespace reference
