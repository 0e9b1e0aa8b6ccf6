/*
 * Turns mel frames into pooled statistics and label scores with plain double loops. ecapa_forward
 * transposes the input to channel-major, runs a convolution stem, chains three residual blocks and
 * sums a projection of each block's output. Net::pooling then collapses time into one vector per
 * utterance, which two leaky dense layers and a final linear map take to logits. Net carries the
 * dimensions and the weight lookup for the steps that need weights by name, so the name strings
 * built here must match the keys the lookup knows.
 */
#include "ecapa_tdnn_reference.h"

#include <algorithm>
#include <cmath>

namespace reference {
namespace {

// Channel-major activations: value of channel c at frame t is v[c * T + t].
struct Act {
    // Both at() overloads index without a bounds check, so callers must keep c below C and t below
    // T.
    int C = 0, T = 0;
    std::vector<double> v;
    double &at(int c, int t) { return v[size_t(c) * size_t(T) + size_t(t)]; }
    double at(int c, int t) const { return v[size_t(c) * size_t(T) + size_t(t)]; }
};

Act zeros(int C, int T) { return {C, T, std::vector<double>(size_t(C) * size_t(T), 0.0)}; }

// Reflects about the edge sample without repeating it: with T = 5, index -1 reads frame 1 and
// index 5 reads frame 3. It folds only once, so the padding must be at most T - 1, or the result
// is still out of range.
int mirror(int s, int T) {
    if (s < 0) return -s;
    if (s >= T) return 2 * T - 2 - s;
    return s;
}

// y[o][t] = b[o] + sum_j sum_i w[i, o, j] x[i][mirror(t - P + j d)].
Act conv(const Act &x, const std::vector<float> &w, const std::vector<float> &b, int out, int k, int dil) {
    Act y = zeros(out, x.T);
    // Half the dilated span goes on each side, which keeps the output at T frames: k = 3 and dil =
    // 2 give P = 2, so frame t reads t - 2, t and t + 2. This is centred only when (k - 1) * dil
    // is even.
    const int P = (k - 1) * dil / 2;
    for (int o = 0; o < out; ++o) {
        for (int t = 0; t < x.T; ++t) {
            double acc = b[size_t(o)];
            for (int j = 0; j < k; ++j) {
                const int s = mirror(t - P + j * dil, x.T);
                for (int i = 0; i < x.C; ++i)
                    acc += double(w[size_t(i) + size_t(x.C) * (size_t(o) + size_t(out) * size_t(j))]) * x.at(i, s);
            }
            y.at(o, t) = acc;
        }
    }
    return y;
}

// The rectifier comes before the normalisation, so outputs can be negative through shift. The
// scale and shift per channel stand for a batch norm already folded into two values. y is taken by
// value, leaving the caller's activation unchanged.
Act relu_bn(Act y, const std::vector<float> &scale, const std::vector<float> &shift) {
    for (int c = 0; c < y.C; ++c)
        for (int t = 0; t < y.T; ++t) y.at(c, t) = std::max(0.0, y.at(c, t)) * scale[size_t(c)] + shift[size_t(c)];
    return y;
}

// Holds references only, so the dimensions and the lookup must outlive it. Its methods keep
// several looked-up vectors at once, so a reference returned by w must stay valid across later
// lookups.
struct Net {
    const EcapaDims &d;
    const EcapaWeight &w;

    Act unit(const std::string &p, const char *weight, const char *bias, const Act &x, int out, int k, int dil) {
        return relu_bn(conv(x, w(p + weight), w(p + bias), out, k, dil), w(p + ".bn.scale"), w(p + ".bn.shift"));
    }

    // The input width is x.size(), so the matrix must hold x.size() * out values, with the input
    // index running fastest. A null bias counts as zero.
    std::vector<double> dense(const std::string &weight, const std::vector<double> &x, int out,
                              const std::vector<float> *bias) {
        const std::vector<float> &m = w(weight);
        std::vector<double> y(size_t(out), 0.0);
        for (int o = 0; o < out; ++o) {
            double acc = bias ? double((*bias)[size_t(o)]) : 0.0;
            for (size_t i = 0; i < x.size(); ++i) acc += double(m[i + x.size() * size_t(o)]) * x[i];
            y[size_t(o)] = acc;
        }
        return y;
    }

    // Splits the channels into eight chunks of W, which expects C to be a multiple of 8. The input
    // h is added back at the end, so the block keeps both C and T.
    Act se_res2_block(int b, const Act &h) {
        const std::string p = "blk." + std::to_string(b);
        const int C = d.channels, W = C / 8, T = h.T;
        const Act t = unit(p + ".tdnn1", ".weight", ".bias", h, C, 1, 1);
        // Starting from a copy of t passes chunk 0 through unconvolved; the loop overwrites only
        // chunks 1 to 7.
        Act r = t;
        Act prev;
        for (int c = 1; c < 8; ++c) {
            Act in = zeros(W, T);
            // From chunk 2 on, the previous chunk's output is added before convolving, so the
            // receptive field grows chunk by chunk. With C = 16, chunk 3 takes channels 6 and 7 of
            // t plus the result of chunk 2.
            for (int i = 0; i < W; ++i)
                for (int f = 0; f < T; ++f) in.at(i, f) = t.at(c * W + i, f) + (c > 1 ? prev.at(i, f) : 0.0);
            prev = unit(p + ".res2." + std::to_string(c - 1), ".conv.weight", ".conv.bias", in, W, d.kernels[b],
                        d.dilations[b]);
            for (int i = 0; i < W; ++i)
                for (int f = 0; f < T; ++f) r.at(c * W + i, f) = prev.at(i, f);
        }
        Act u = unit(p + ".tdnn2", ".weight", ".bias", r, C, 1, 1);
        // The squeeze: each channel is averaged over all frames, so one gate value per channel
        // applies to the whole utterance.
        std::vector<double> mean(size_t(C), 0.0);
        for (int c = 0; c < C; ++c) {
            for (int f = 0; f < T; ++f) mean[size_t(c)] += u.at(c, f);
            mean[size_t(c)] /= T;
        }
        std::vector<double> z = dense(p + ".se.c1.weight", mean, d.se, &w(p + ".se.c1.bias"));
        for (double &v : z) v = std::max(0.0, v);
        std::vector<double> gate = dense(p + ".se.c2.weight", z, C, &w(p + ".se.c2.bias"));
        for (int c = 0; c < C; ++c) {
            const double g = 1.0 / (1.0 + std::exp(-gate[size_t(c)]));
            // The sigmoid gate scales only the convolved path; h is added ungated.
            for (int f = 0; f < T; ++f) u.at(c, f) = u.at(c, f) * g + h.at(c, f);
        }
        return u;
    }

    // Computes plain mean and deviation first, since every frame's attention score depends on
    // them, then weighted statistics from those scores.
    std::vector<double> pooling(const Act &a) {
        const int M = a.C, T = a.T, A = d.attention;
        std::vector<double> mu(size_t(M), 0.0), sd(size_t(M), 0.0);
        for (int c = 0; c < M; ++c) {
            for (int t = 0; t < T; ++t) mu[size_t(c)] += a.at(c, t);
            mu[size_t(c)] /= T;
            for (int t = 0; t < T; ++t) sd[size_t(c)] += (a.at(c, t) - mu[size_t(c)]) * (a.at(c, t) - mu[size_t(c)]);
            // The floor applies to the variance before the root, so a constant channel gives
            // sqrt(asp_eps) rather than 0.
            sd[size_t(c)] = std::sqrt(std::max(sd[size_t(c)] / T, d.asp_eps));
        }
        // One layer over the concatenation of frame, mean and deviation is evaluated as three
        // separate products. Mean and deviation do not change with t, so their parts are computed
        // once, and the shared bias enters only through gs.
        const std::vector<double> gm = dense("asp.tdnn.mean.weight", mu, A, nullptr);
        const std::vector<double> gs = dense("asp.tdnn.std.weight", sd, A, &w("asp.tdnn.bias"));
        const std::vector<float> &scale = w("asp.tdnn.bn.scale"), &shift = w("asp.tdnn.bn.shift");
        const std::vector<float> &attn_b = w("asp.attn.bias");
        Act logits = zeros(M, T);
        for (int t = 0; t < T; ++t) {
            std::vector<double> col(static_cast<size_t>(M));
            for (int c = 0; c < M; ++c) col[size_t(c)] = a.at(c, t);
            std::vector<double> e = dense("asp.tdnn.x.weight", col, A, nullptr);
            for (int i = 0; i < A; ++i)
                e[size_t(i)] = std::tanh(
                    std::max(0.0, e[size_t(i)] + gm[size_t(i)] + gs[size_t(i)]) * scale[size_t(i)] + shift[size_t(i)]);
            const std::vector<double> l = dense("asp.attn.weight", e, M, &attn_b);
            for (int c = 0; c < M; ++c) logits.at(c, t) = l[size_t(c)];
        }
        std::vector<double> pooled(size_t(2 * M));
        for (int c = 0; c < M; ++c) {
            // Softmax over time, separately for each channel. Subtracting the largest logit keeps
            // every exponent at or below 0: logits 1000 and 1000 become weights 0.5 and 0.5
            // instead of overflowing.
            double top = -INFINITY, z = 0.0;
            for (int t = 0; t < T; ++t) top = std::max(top, logits.at(c, t));
            for (int t = 0; t < T; ++t) z += std::exp(logits.at(c, t) - top);
            double mean = 0.0;
            for (int t = 0; t < T; ++t) mean += std::exp(logits.at(c, t) - top) / z * a.at(c, t);
            // The variance uses the same weights and is taken around the weighted mean, not around
            // mu.
            double var = 0.0;
            for (int t = 0; t < T; ++t)
                var += std::exp(logits.at(c, t) - top) / z * (a.at(c, t) - mean) * (a.at(c, t) - mean);
            pooled[size_t(c)] = mean;
            pooled[size_t(M + c)] = std::sqrt(std::max(var, d.asp_eps));
        }
        return pooled;
    }
};

double leaky(double v, double slope) { return v > 0 ? v : v * slope; }

}  // namespace

EcapaTrace ecapa_forward(const EcapaDims &d, const EcapaWeight &w, const std::vector<double> &features, int T) {
    Net net{d, w};
    Act x = zeros(d.num_mels, T);
    for (int t = 0; t < T; ++t)
        for (int f = 0; f < d.num_mels; ++f) x.at(f, t) = features[size_t(t) * size_t(d.num_mels) + size_t(f)];
    Act h = net.unit("blk.0", ".conv.weight", ".conv.bias", x, d.channels, d.kernels[0], d.dilations[0]);
    Act outs[3];
    // Each block feeds the next, and its output is also kept because the aggregation below reads
    // all three.
    for (int b = 1; b <= 3; ++b) h = outs[b - 1] = net.se_res2_block(b, h);
    const int C = d.channels, M = 3 * C;
    Act a = zeros(M, T);
    // Summing three C-to-M products equals one matrix applied to the 3C concatenated channels. The
    // bias must therefore be added once, after this loop, and the normalisation only after the
    // full sum.
    for (int b = 0; b < 3; ++b) {
        const std::vector<float> &m = w("mfa.w" + std::to_string(b + 1) + ".weight");
        for (int o = 0; o < M; ++o)
            for (int t = 0; t < T; ++t) {
                double acc = 0.0;
                for (int i = 0; i < C; ++i) acc += double(m[size_t(i) + size_t(C) * size_t(o)]) * outs[b].at(i, t);
                a.at(o, t) += acc;
            }
    }
    const std::vector<float> &bias = w("mfa.bias");
    for (int o = 0; o < M; ++o)
        for (int t = 0; t < T; ++t) a.at(o, t) += bias[size_t(o)];
    a = relu_bn(a, w("mfa.bn.scale"), w("mfa.bn.shift"));
    EcapaTrace out;
    out.pooled = net.pooling(a);
    std::vector<double> emb = net.dense("fc.weight", out.pooled, d.embedding, &w("fc.bias"));
    for (double &v : emb) v = leaky(v, d.slope);
    std::vector<double> hidden = net.dense("cls.l1.weight", emb, d.hidden, &w("cls.l1.bias"));
    for (double &v : hidden) v = leaky(v, d.slope);
    // The scores are left raw, with no softmax and no leaky step.
    out.logits = net.dense("cls.out.weight", hidden, d.labels, &w("cls.out.bias"));
    return out;
}

}  // namespace reference
