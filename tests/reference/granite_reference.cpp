/*
 * Computes one conformer block of block-local attention in plain loops. The layer runs a
 * half-weighted feed-forward, attention, a gated depthwise convolution and a second half-weighted
 * feed-forward, adding each result to the running activations, and ends in a layer norm. The
 * attention normalises its own input, but the caller adds its residual. With subsampling, the
 * convolution step is where the frame count halves, so what follows it uses the shorter length.
 */
#include "granite_reference.h"

#include <algorithm>
#include <cmath>

namespace reference {

namespace {

double silu(double v) { return v / (1 + std::exp(-v)); }
double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// The norm applies only to the branch; the residual adds to the raw x, with the branch at half
// weight.
Vec half_ffn(const Vec &x, const Vec &nw, const Vec &nb, const Linear &up, const Linear &down, int d, int rows) {
    Vec h = linear(up, layer_norm(x, nw, nb, d, rows), rows, 1);
    for (double &v : h) v = silu(v);
    h = linear(down, h, rows, 1);
    Vec out(x);
    for (size_t i = 0; i < out.size(); ++i) out[i] += 0.5 * h[i];
    return out;
}

}  // namespace

Vec shaw_attention(const ShawParams &a, const Vec &x, int t, int batch) {
    const int d = a.d, hd = a.head_dim, e = a.heads * a.head_dim, c = a.context;
    const Vec h = layer_norm(x, a.norm_w, a.norm_b, d, t * batch);
    const Vec q = linear(a.q, h, t, batch);
    const Vec kv = linear(a.kv, h, t, batch);
    Vec ctx(size_t(e) * t * batch, 0.0);
    const double scale = 1 / std::sqrt(double(hd));
    for (int b = 0; b < batch; ++b)
        for (int i = 0; i < t; ++i) {
            // Integer division finds the block: with c = 4 and t = 10, frame 9 attends to frames 8
            // and 9, because the last block is cut at t.
            const int first = i / c * c, last = std::min(first + c, t);
            const double *qi = q.data() + size_t(e) * (i + size_t(t) * b);
            for (int hh = 0; hh < a.heads; ++hh) {
                std::vector<double> s;
                for (int j = first; j < last; ++j) {
                    // A kv row is 2e wide, keys in the first half and values in the second, hence
                    // the extra e in the value pointer below.
                    const double *kj = kv.data() + size_t(2 * e) * (j + size_t(t) * b) + hh * hd;
                    // The offsets by first cancel, leaving column max_pos + i - j. Distances reach
                    // c - 1 either way in a full block, so max_pos must be at least that.
                    const double *pj = a.pos_table.data() + size_t(hd) * (a.max_pos + (i - first) - (j - first));
                    double v = 0;
                    for (int m = 0; m < hd; ++m) v += qi[hh * hd + m] * (kj[m] + pj[m]);
                    s.push_back(v * scale);
                }
                // Subtracting the largest score makes the largest exponential 1, so the softmax
                // cannot overflow.
                const double top = *std::max_element(s.begin(), s.end());
                double sum = 0;
                for (double &v : s) sum += (v = std::exp(v - top));
                double *o = ctx.data() + size_t(e) * (i + size_t(t) * b) + hh * hd;
                for (int j = first; j < last; ++j) {
                    const double *vj = kv.data() + size_t(2 * e) * (j + size_t(t) * b) + e + hh * hd;
                    for (int m = 0; m < hd; ++m) o[m] += s[size_t(j - first)] / sum * vj[m];
                }
            }
        }
    return linear(a.out, ctx, t, batch);
}

Vec granite_layer(const GraniteLayerParams &l, const Vec &x, int t, int batch, bool subsample) {
    const int d = l.d, inner = l.inner, k = l.kernel, pad = (k - 1) / 2, stride = subsample ? 2 : 1;
    Vec x1 = half_ffn(x, l.ff1_norm_w, l.ff1_norm_b, l.ff1_up, l.ff1_down, d, t * batch);
    const Vec att = shaw_attention(l.attn, x1, t, batch);
    for (size_t i = 0; i < x1.size(); ++i) x1[i] += att[i];

    const Vec y = linear(l.pw1, layer_norm(x1, l.conv_norm_w, l.conv_norm_b, d, t * batch), t, batch);
    Vec g(size_t(inner) * t * batch);
    // Gated linear unit: the second inner channels, through a sigmoid, scale the first.
    for (int r = 0; r < t * batch; ++r)
        for (int ch = 0; ch < inner; ++ch)
            g[ch + size_t(inner) * r] = y[ch + size_t(2 * inner) * r] * sigmoid(y[inner + ch + size_t(2 * inner) * r]);
    // The two lengths can differ: t = 9, k = 15 and stride 2 give t_conv = 5 but t_out = 4, so the
    // loop takes the smaller.
    const int t_conv = (t + 2 * pad - k) / stride + 1;
    const int t_out = subsample ? t / 2 : t;
    Vec z(size_t(inner) * t_out * batch);
    for (int b = 0; b < batch; ++b)
        for (int o = 0; o < std::min(t_conv, t_out); ++o)
            for (int ch = 0; ch < inner; ++ch) {
                double s = 0;
                for (int j = 0; j < k; ++j) {
                    const int src = o * stride + j - pad;
                    if (src >= 0 && src < t)
                        s += l.dw[j + size_t(k) * ch] * g[ch + size_t(inner) * (src + size_t(t) * b)];
                }
                // Batch normalisation arrives already folded into one scale and shift per channel.
                z[ch + size_t(inner) * (o + size_t(t_out) * b)] = silu(s * l.bn_scale[ch] + l.bn_shift[ch]);
            }
    const Vec u = linear(l.pw2, z, t_out, batch);
    Vec x3(size_t(d) * t_out * batch);
    for (int b = 0; b < batch; ++b)
        for (int o = 0; o < t_out; ++o)
            for (int ch = 0; ch < d; ++ch) {
                const size_t at = ch + size_t(d) * (o + size_t(t_out) * b);
                auto in = [&](int f) { return x1[ch + size_t(d) * (f + size_t(t) * b)]; };
                // Since t_out = t / 2, frame 2o + 1 stays in range; an odd last frame has no pair
                // and is left out of the residual.
                x3[at] = (subsample ? 0.5 * (in(2 * o) + in(2 * o + 1)) : in(o)) + u[at];
            }
    const Vec x4 = half_ffn(x3, l.ff2_norm_w, l.ff2_norm_b, l.ff2_up, l.ff2_down, d, t_out * batch);
    return layer_norm(x4, l.post_norm_w, l.post_norm_b, d, t_out * batch);
}

}  // namespace reference
