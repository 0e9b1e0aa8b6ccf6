/*
 * Maps encoder frames to the width of a language model, then refines them with transformer blocks.
 * funasr_adaptor projects each frame on its own through two affine maps; block then mixes frames
 * by attention and adds a feed-forward step. The frame count never changes, and each block takes
 * the previous one's output.
 */
#include "funasr_adaptor_reference.h"

#include <algorithm>
#include <cmath>

namespace reference {
namespace {

using Frames = std::vector<std::vector<double>>;

// Weights are stored as out rows of in values, so row o starts at o * in; in must match the length
// of x.
std::vector<double> affine(const std::vector<double> &x, const std::vector<double> &w, const std::vector<double> &b,
                           int in, int out) {
    std::vector<double> y(static_cast<size_t>(out));
    for (int o = 0; o < out; ++o) {
        double s = b[size_t(o)];
        for (int i = 0; i < in; ++i) s += w[size_t(o) * size_t(in) + size_t(i)] * x[size_t(i)];
        y[size_t(o)] = s;
    }
    return y;
}

std::vector<double> relu(std::vector<double> v) {
    for (double &x : v) x = std::max(0.0, x);
    return v;
}

// Normalises one frame over its own values, dividing by n rather than n - 1. eps sits inside the
// root, so a constant frame yields just b.
std::vector<double> norm(const std::vector<double> &x, const std::vector<double> &w, const std::vector<double> &b,
                         double eps) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= double(x.size());
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
    return y;
}

// Queries, keys and values for all frames are computed from h before any output is written.
// Updating out frame by frame therefore cannot affect later frames. L must be divisible by the
// head count.
Frames block(const AdaptorRef &m, const AdaptorBlockRef &b, const Frames &h) {
    const int L = m.llm_dim, H = m.heads, hd = L / H, T = int(h.size());
    Frames q, k, v;
    for (const auto &x : h) {
        const std::vector<double> t = norm(x, b.norm_attn_w, b.norm_attn_b, m.eps);
        q.push_back(affine(t, b.q_w, b.q_b, L, L));
        k.push_back(affine(t, b.k_w, b.k_b, L, L));
        v.push_back(affine(t, b.v_w, b.v_b, L, L));
    }
    // Starting from h supplies the residual for both additions below.
    Frames out = h;
    for (int t = 0; t < T; ++t) {
        std::vector<double> o(static_cast<size_t>(L), 0.0);
        for (int head = 0; head < H; ++head) {
            std::vector<double> s(static_cast<size_t>(T));
            double top = -1e300;
            for (int u = 0; u < T; ++u) {
                double d = 0;
                for (int j = 0; j < hd; ++j)
                    d += q[size_t(t)][size_t(head * hd + j)] * k[size_t(u)][size_t(head * hd + j)];
                s[size_t(u)] = d / std::sqrt(double(hd));
                top = std::max(top, s[size_t(u)]);
            }
            double z = 0;
            // Replaces each score by its exponential while summing. With the maximum subtracted
            // the largest term is 1, so z cannot be zero or overflow.
            for (double &x : s) z += (x = std::exp(x - top));
            for (int u = 0; u < T; ++u)
                for (int j = 0; j < hd; ++j)
                    o[size_t(head * hd + j)] += s[size_t(u)] / z * v[size_t(u)][size_t(head * hd + j)];
        }
        const std::vector<double> a = affine(o, b.out_w, b.out_b, L, L);
        for (int i = 0; i < L; ++i) out[size_t(t)][size_t(i)] += a[size_t(i)];
        // The feed-forward normalises the frame after attention was added, so this step cannot
        // move above that sum.
        const std::vector<double> t2 = norm(out[size_t(t)], b.norm_ffn_w, b.norm_ffn_b, m.eps);
        const std::vector<double> f =
            affine(relu(affine(t2, b.fc1_w, b.fc1_b, L, m.block_ffn)), b.fc2_w, b.fc2_b, m.block_ffn, L);
        for (int i = 0; i < L; ++i) out[size_t(t)][size_t(i)] += f[size_t(i)];
    }
    return out;
}

}  // namespace

std::vector<std::vector<double>> funasr_adaptor(const AdaptorRef &m, const std::vector<std::vector<double>> &x) {
    Frames h;
    for (const auto &f : x) {
        // The first blocks need llm_dim values per frame, so this projection runs before them,
        // with the ReLU only between the two maps.
        h.push_back(affine(relu(affine(f, m.linear1_w, m.linear1_b, m.enc_dim, m.pre_ffn)), m.linear2_w, m.linear2_b,
                           m.pre_ffn, m.llm_dim));
    }
    for (const AdaptorBlockRef &b : m.blocks) h = block(m, b, h);
    return h;
}

}  // namespace reference
