/*
 * Maps mel frames to CTC scores through a dense layer, two striding convolutions and a stack of
 * conformer blocks. The convolutions shorten the sequence, and everything after them works on the
 * reduced length, which is returned through t_out. Inside a block the feed-forward and convolution
 * branches join the activations through weighted sums, while attention is added at full weight.
 */
#include "medasr_reference.h"

#include <algorithm>
#include <cmath>

namespace reference::medasr {
namespace {

// Layer norm with a gain but no bias.
Vec norm(const Vec &x, const Vec &gain, int d, int rows, double eps) {
    Vec y(x.size());
    for (int r = 0; r < rows; ++r) {
        const double *v = x.data() + size_t(d) * r;
        double mean = 0, var = 0;
        for (int i = 0; i < d; ++i) mean += v[i];
        mean /= d;
        for (int i = 0; i < d; ++i) var += (v[i] - mean) * (v[i] - mean);
        var /= d;
        for (int i = 0; i < d; ++i) y[size_t(d) * r + i] = (v[i] - mean) / std::sqrt(var + eps) * gain[i];
    }
    return y;
}

// ReLU(conv + b), unpadded, stride 2: [c_in, T] -> [c_out, T'].
Vec stage(const Vec &x, int c_in, int t, const Vec &w, const Vec &b, int c_out, int k, int &t_out) {
    // With k = 5, 100 frames become 48 and a second stage leaves 22; input shorter than the kernel
    // yields no frames.
    t_out = t < k ? 0 : (t - k) / 2 + 1;
    Vec y(size_t(c_out) * t_out);
    for (int o = 0; o < c_out; ++o)
        for (int tt = 0; tt < t_out; ++tt) {
            double s = b[o];
            for (int c = 0; c < c_in; ++c)
                for (int j = 0; j < k; ++j)
                    s += w[j + size_t(k) * (c + size_t(c_in) * o)] * x[c + size_t(c_in) * (2 * tt + j)];
            y[o + size_t(c_out) * tt] = std::max(0.0, s);
        }
    return y;
}

Vec mix(const Vec &a, double wa, const Vec &b, double wb) {
    Vec y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = wa * a[i] + wb * b[i];
    return y;
}

// Returns only the branch; the caller adds the residual through mix, which also weights x.
Vec feed_forward(const Vec &x, const Vec &gain, const Linear &up, const Linear &down, int d, int t, double eps) {
    Vec h = linear(up, norm(x, gain, d, t, eps), t, 1);
    for (double &v : h) v = v / (1 + std::exp(-v));
    return linear(down, h, t, 1);
}

}  // namespace

Vec scores(const Encoder &e, const Vec &mel, int t, int &t_out) {
    const int d = e.d;
    Vec x = linear(e.dense0, mel, t, 1);
    for (double &v : x) v = std::max(0.0, v);
    int t1 = 0, t2 = 0;
    x = stage(x, d, t, e.conv0, e.conv0_b, d, e.kernel, t1);
    x = stage(x, d, t1, e.conv1, e.conv1_b, e.channels, e.kernel, t2);
    x = linear(e.dense1, x, t2, 1);
    RotaryParams rope;
    rope.site = RotarySite::qk;
    rope.base = e.rope_base;
    for (const Block &b : e.blocks) {
        Vec x1 = mix(x, e.ff_w0, feed_forward(x, b.ff1_norm, b.ff1_up, b.ff1_down, d, t2, e.eps), e.ff_w1);
        const Vec att = rotary_attention(b.attn, norm(x1, b.attn_norm, d, t2, e.eps), t2, 1, rope);
        for (size_t i = 0; i < x1.size(); ++i) x1[i] += att[i];
        // The block is const, so the folded batch-norm values go into a copy of its convolution
        // parameters.
        ConvModuleParams c = b.conv;
        c.bn_scale.resize(size_t(d));
        c.bn_shift.resize(size_t(d));
        for (int j = 0; j < d; ++j) {
            // gamma * (x - mean) / sqrt(var + 1e-5) + beta is rewritten as scale * x + shift. With
            // gamma 2, variance near 4, mean 3 and beta 1, the scale is about 1 and the shift
            // about -2. The shift needs the scale computed first.
            c.bn_scale[size_t(j)] = b.bn_gamma[size_t(j)] / std::sqrt(b.bn_var[size_t(j)] + 1e-5);
            c.bn_shift[size_t(j)] = b.bn_beta[size_t(j)] - c.bn_scale[size_t(j)] * b.bn_mean[size_t(j)];
        }
        const Vec x3 = mix(x1, e.conv_w0, conv_module(c, norm(x1, b.conv_norm, d, t2, e.eps), t2, 1), e.conv_w1);
        const Vec x4 = mix(x3, e.ff_w0, feed_forward(x3, b.ff2_norm, b.ff2_up, b.ff2_down, d, t2, e.eps), e.ff_w1);
        x = norm(x4, b.post_norm, d, t2, e.eps);
    }
    x = norm(x, e.out_norm, d, t2, e.eps);
    t_out = t2;
    return linear(e.ctc, x, t2, 1);
}

}  // namespace reference::medasr
