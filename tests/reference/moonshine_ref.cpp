/*
 * Runs the networks as plain loops over flat double arrays, with no state kept between calls. The
 * transformer code keeps channels innermost, [D, T], while conv works with time innermost, so
 * transpose sits wherever the two meet. The encoder runs the stem and then its layers, and its
 * output and frame count go on to decoder_logits, which recomputes cross keys and values per layer
 * on each call. The streaming encoder has its own framing and causal convolutions but shares the
 * layer, norm and attention helpers, and its result goes to streaming_adapter. Array sizes are
 * taken on faith from the model fields.
 */
#include "moonshine_ref.h"

#include <algorithm>
#include <cmath>

namespace moonshine_ref {
namespace {

// y [out, t] = w [in, out] x [in, t] (+ b).
Vec linear(const Vec &w, const Vec &b, const Vec &x, int in, int out, int t) {
    // An empty b means no bias. The weight's input index is innermost, so row o of w is the
    // contiguous run starting at in * o.
    Vec y(size_t(out) * size_t(t), 0.0);
    for (int c = 0; c < t; ++c) {
        for (int o = 0; o < out; ++o) {
            double s = b.empty() ? 0.0 : b[size_t(o)];
            for (int i = 0; i < in; ++i) s += w[size_t(i + in * o)] * x[size_t(i + in * c)];
            y[size_t(o + out * c)] = s;
        }
    }
    return y;
}

// Normalises every column over its d values with the population variance (divided by d, not d -
// 1). The epsilon sits inside the root, so a constant column gives zeros instead of a division by
// zero. There is a gain but no offset.
Vec layer_norm(const Vec &x, const Vec &w, int d, int t) {
    Vec y(x.size());
    for (int c = 0; c < t; ++c) {
        double mean = 0, var = 0;
        for (int i = 0; i < d; ++i) mean += x[size_t(i + d * c)];
        mean /= d;
        for (int i = 0; i < d; ++i) var += (x[size_t(i + d * c)] - mean) * (x[size_t(i + d * c)] - mean);
        var /= d;
        const double inv = 1.0 / std::sqrt(var + 1e-5);
        for (int i = 0; i < d; ++i) y[size_t(i + d * c)] = (x[size_t(i + d * c)] - mean) * inv * w[size_t(i)];
    }
    return y;
}

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Valid correlation of x [T, C_in] (time innermost) -> [T', C_out], plus bias.
Vec conv(const Vec &x, int t, int cin, const Vec &w, const Vec &b, int k, int cout, int stride, int &t_out) {
    // Needs t >= k. Samples that do not fill a last step are dropped: t = 10, k = 3, stride = 2
    // gives 7 / 2 + 1 = 4 outputs, the last one reading samples 6 to 8.
    t_out = (t - k) / stride + 1;
    Vec y(size_t(t_out) * size_t(cout), 0.0);
    for (int o = 0; o < cout; ++o) {
        for (int j = 0; j < t_out; ++j) {
            double s = b.empty() ? 0.0 : b[size_t(o)];
            for (int c = 0; c < cin; ++c)
                for (int q = 0; q < k; ++q) s += w[size_t(q + k * (c + cin * o))] * x[size_t(j * stride + q + t * c)];
            y[size_t(j + t_out * o)] = s;
        }
    }
    return y;
}

// [T, C] <-> [C, T].
Vec transpose(const Vec &x, int rows, int cols) {
    // rows is the innermost extent of the input and cols becomes the innermost of the output, so
    // turning [T, C] into [C, T] takes rows = T, cols = C.
    Vec y(x.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) y[size_t(c + cols * r)] = x[size_t(r + rows * c)];
    return y;
}

// Adjacent pairs of the first n_rot values of every head, mode 0.
void rotate(Vec &x, int d, int heads, int t, int n_rot, double theta, const std::vector<int> &pos) {
    // Values n_rot to hd - 1 of each head stay as they are, which makes the rotation partial.
    // n_rot has to be even, since values are taken in pairs.
    const int hd = d / heads;
    for (int c = 0; c < t; ++c) {
        for (int h = 0; h < heads; ++h) {
            for (int i = 0; i < n_rot / 2; ++i) {
                // Later pairs turn more slowly. With n_rot = 4 and theta = 10000 the rates are 1
                // and 0.01, so position 3 turns the pairs by 3 and 0.03 radians.
                const double a = pos[size_t(c)] * std::pow(theta, -2.0 * i / n_rot);
                double &x0 = x[size_t(h * hd + 2 * i + d * c)];
                double &x1 = x[size_t(h * hd + 2 * i + 1 + d * c)];
                // Both results are computed before either is stored, because x0 and x1 refer into
                // x and the second formula still needs the old x0.
                const double r0 = x0 * std::cos(a) - x1 * std::sin(a), r1 = x0 * std::sin(a) + x1 * std::cos(a);
                x0 = r0;
                x1 = r1;
            }
        }
    }
}

// Queries [D, nq] against keys and values [D, nk]; query j sees key i where
// -left < i - j < right (every key when left is 0).
Vec attention_window(const Vec &q, int nq, const Vec &k, const Vec &v, int nk, int d, int heads, int left, int right) {
    const int hd = d / heads;
    const double scale = 1.0 / std::sqrt(double(hd));
    Vec y(size_t(d) * size_t(nq), 0.0);
    // Scratch scores of one query in one head, overwritten for every (h, j).
    std::vector<double> s(static_cast<size_t>(nk));
    for (int h = 0; h < heads; ++h) {
        for (int j = 0; j < nq; ++j) {
            double top = -1e300;
            const auto seen = [&](int i) {
                // left counts the query's own position and right excludes its bound: left = 2,
                // right = 2 lets query 5 see keys 4, 5 and 6. With right = 1 no later key passes.
                return left == 0 || (j - i >= 0 && j - i < left) || (i > j && i - j < right);
            };
            for (int i = 0; i < nk; ++i) {
                s[size_t(i)] = -1e300;
                if (!seen(i)) continue;
                double a = 0;
                for (int e = 0; e < hd; ++e) a += q[size_t(h * hd + e + d * j)] * k[size_t(h * hd + e + d * i)];
                s[size_t(i)] = a * scale;
                top = std::max(top, s[size_t(i)]);
            }
            double z = 0;
            // Softmax with the largest score subtracted first: the top key gets exp(0) = 1, so
            // nothing overflows and z is at least 1 as long as the query sees one key. Hidden keys
            // get an exact 0. The assignment inside the sum leaves the unnormalised weights in s
            // for the loop below.
            for (int i = 0; i < nk; ++i) z += (s[size_t(i)] = seen(i) ? std::exp(s[size_t(i)] - top) : 0.0);
            for (int i = 0; i < nk; ++i)
                for (int e = 0; e < hd; ++e)
                    y[size_t(h * hd + e + d * j)] += s[size_t(i)] / z * v[size_t(h * hd + e + d * i)];
        }
    }
    return y;
}

Vec attention(const Vec &q, int nq, const Vec &k, const Vec &v, int nk, int d, int heads, bool causal) {
    // Causal means an unlimited past and no future: nk + nq exceeds any distance j - i, and right
    // = 1 admits no later key. The other case passes left = 0, which shows every key.
    return causal ? attention_window(q, nq, k, v, nk, d, heads, nk + nq, 1)
                  : attention_window(q, nq, k, v, nk, d, heads, 0, 0);
}

int rotary_dims(const Model &m, int heads) {
    const int hd = m.d / heads;
    // Truncates, then clears the lowest bit so that rotate gets whole pairs: a head of 48 with
    // factor 0.9 gives 43.2, then 43, then 42. The product is taken in float, and switching to
    // double could change the truncated value when it lies next to an integer.
    return int(float(hd) * float(m.rotary_factor)) & ~1;
}

void add(Vec &x, const Vec &y) {
    for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

}  // namespace

// Three convolutions, each with its own stride, turn the samples into frames; t receives the
// length after the last one.
Vec stem(const Model &m, const std::vector<float> &audio, int &t) {
    const int n = int(audio.size());
    const Vec x(audio.begin(), audio.end());
    int l1 = 0, l2 = 0;
    // Mono audio is already [T, 1], so it needs no transpose. This convolution has no bias.
    Vec a = conv(x, n, 1, m.conv0, {}, m.kernel[0], m.d, m.stride[0], l1);
    for (double &v : a) v = std::tanh(v);
    // One mean and variance cover all channels and frames together, so each output value depends
    // on the whole clip, and running the stem on pieces gives different numbers.
    double mean = 0, var = 0;
    for (double v : a) mean += v;
    mean /= double(a.size());
    for (double v : a) var += (v - mean) * (v - mean);
    var /= double(a.size());
    const double inv = 1.0 / std::sqrt(var + m.groupnorm_eps);
    // The statistics are shared, but the gain and offset belong to each channel.
    for (int c = 0; c < m.d; ++c)
        for (int j = 0; j < l1; ++j) {
            double &v = a[size_t(j + l1 * c)];
            v = (v - mean) * inv * m.norm_w[size_t(c)] + m.norm_b[size_t(c)];
        }
    Vec b = conv(a, l1, m.d, m.conv1, m.conv1_b, m.kernel[1], m.c1, m.stride[1], l2);
    for (double &v : b) v = gelu(v);
    Vec c = conv(b, l2, m.c1, m.conv2, m.conv2_b, m.kernel[2], m.d, m.stride[2], t);
    for (double &v : c) v = gelu(v);
    return transpose(c, t, m.d);
}

Vec encoder(const Model &m, const std::vector<float> &audio, int &t) {
    Vec h = stem(m, audio, t);
    // The rotated width follows from the head size, so encoder and decoder may differ when their
    // head counts do.
    const int d = m.d, n_rot = rotary_dims(m, m.enc_heads);
    std::vector<int> pos(static_cast<size_t>(t));
    for (int i = 0; i < t; ++i) pos[size_t(i)] = i;
    for (const EncoderLayer &l : m.enc) {
        const Vec a = layer_norm(h, l.norm_attn, d, t);
        Vec q = linear(l.q, {}, a, d, d, t), k = linear(l.k, {}, a, d, d, t);
        const Vec v = linear(l.v, {}, a, d, d, t);
        // Queries and keys are rotated but values are not. The scores then depend on the distance
        // between two positions, while the mixed content carries no rotation.
        rotate(q, d, m.enc_heads, t, n_rot, m.theta, pos);
        rotate(k, d, m.enc_heads, t, n_rot, m.theta, pos);
        add(h, linear(l.out, {}, attention(q, t, k, v, t, d, m.enc_heads, false), d, d, t));
        // The feed-forward norm reads h after the attention result was added, so the two residual
        // steps cannot be swapped or merged.
        Vec f = linear(l.fc1, l.fc1_b, layer_norm(h, l.norm_ffn, d, t), d, m.enc_ffn, t);
        for (double &x : f) x = gelu(x);
        add(h, linear(l.fc2, l.fc2_b, f, m.enc_ffn, d, t));
    }
    return layer_norm(h, m.enc_final, d, t);
}

Vec decoder_logits(const Model &m, const std::vector<int> &tokens, const Vec &enc, int t_enc) {
    // fc1 yields 2 * dec_ffn values per token: the content half followed by the gate half.
    const int d = m.d, n = int(tokens.size()), n_rot = rotary_dims(m, m.dec_heads), f2 = 2 * m.dec_ffn;
    Vec x(size_t(d) * size_t(n));
    std::vector<int> pos(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
        pos[size_t(j)] = j;
        // Token ids index columns of the embedding directly and must lie in 0 .. vocab - 1.
        for (int i = 0; i < d; ++i) x[size_t(i + d * j)] = m.token_emb[size_t(i + d * tokens[size_t(j)])];
    }
    for (const DecoderLayer &l : m.dec) {
        Vec a = layer_norm(x, l.norm_self, d, n);
        Vec q = linear(l.self_q, {}, a, d, d, n), k = linear(l.self_k, {}, a, d, d, n);
        const Vec v = linear(l.self_v, {}, a, d, d, n);
        rotate(q, d, m.dec_heads, n, n_rot, m.theta, pos);
        rotate(k, d, m.dec_heads, n, n_rot, m.theta, pos);
        // The causal mask keeps the logits of position j independent of later tokens, so a longer
        // token list leaves earlier columns unchanged.
        add(x, linear(l.self_out, {}, attention(q, n, k, v, n, d, m.dec_heads, true), d, d, n));
        a = layer_norm(x, l.norm_cross, d, n);
        // Cross-attention gets no rotation on either side, and each token sees all t_enc encoder
        // frames.
        const Vec cq = linear(l.cross_q, {}, a, d, d, n);
        const Vec ck = linear(l.cross_k, {}, enc, d, d, t_enc), cv = linear(l.cross_v, {}, enc, d, d, t_enc);
        add(x, linear(l.cross_out, {}, attention(cq, n, ck, cv, t_enc, d, m.dec_heads, false), d, d, n));
        const Vec p = linear(l.fc1, l.fc1_b, layer_norm(x, l.norm_ffn, d, n), d, f2, n);
        Vec g(size_t(m.dec_ffn) * size_t(n));
        // First half times SiLU of the second: with dec_ffn = 4, g[1] = p[1] * silu(p[5]).
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < m.dec_ffn; ++i)
                g[size_t(i + m.dec_ffn * j)] = p[size_t(i + f2 * j)] * silu(p[size_t(m.dec_ffn + i + f2 * j)]);
        add(x, linear(l.fc2, l.fc2_b, g, m.dec_ffn, d, n));
    }
    // Without a separate head the embedding table serves as the output weight, which works because
    // both are [D, V].
    return linear(m.head.empty() ? m.token_emb : m.head, {}, layer_norm(x, m.dec_final, d, n), d, m.vocab, n);
}

Vec streaming_encoder(const StreamingEncoder &m, const std::vector<float> &audio, int &t) {
    // Integer division drops trailing samples that do not fill a frame. h is the total attention
    // width and may differ from the model width e.
    const int l = m.frame_len, t0 = int(audio.size()) / l, e = m.e, h = m.heads * m.head_dim;
    Vec x(size_t(l) * size_t(t0));
    for (int j = 0; j < t0; ++j) {
        double mean = 0, var = 0;
        for (int i = 0; i < l; ++i) mean += audio[size_t(i + l * j)];
        mean /= l;
        for (int i = 0; i < l; ++i) var += (audio[size_t(i + l * j)] - mean) * (audio[size_t(i + l * j)] - mean);
        var /= l;
        for (int i = 0; i < l; ++i) {
            // Each frame is normalised by its own statistics, so no frame depends on another here.
            // cmvn_eps keeps an all-zero frame finite: it maps to 0.
            const double y = (audio[size_t(i + l * j)] - mean) / std::sqrt(var + m.cmvn_eps) * std::exp(m.log_k);
            x[size_t(i + l * j)] = std::asinh(y);
        }
    }
    Vec a = linear(m.linear, {}, x, l, e, t0);
    for (double &v : a) v = silu(v);
    // Causal stride-2 convolutions of five taps over four zero frames.
    const auto causal = [&](const Vec &in, int t_in, int cin, const Vec &w, const Vec &b, int cout, int &t_out) {
        // Takes [C, T] but returns [T, C]. With four zeros in front, output j reads inputs 2j - 4
        // to 2j and nothing later. The length becomes t_in / 2 rounded up: 5 frames give (9 - 5) /
        // 2 + 1 = 3.
        Vec padded(size_t(t_in + 4) * size_t(cin), 0.0);
        const Vec tin = transpose(in, cin, t_in);  // [T, C]
        for (int c = 0; c < cin; ++c)
            for (int j = 0; j < t_in; ++j) padded[size_t(j + 4 + (t_in + 4) * c)] = tin[size_t(j + t_in * c)];
        return conv(padded, t_in + 4, cin, w, b, 5, cout, 2, t_out);
    };
    int t1 = 0, t2 = 0;
    Vec c1 = causal(a, t0, e, m.conv1, m.conv1_b, 2 * e, t1);
    for (double &v : c1) v = silu(v);
    // The first result is time-innermost, so it is transposed back before the second pass. No
    // activation follows this one.
    const Vec c2 = causal(transpose(c1, t1, 2 * e), t1, 2 * e, m.conv2, m.conv2_b, e, t2);
    Vec hx = transpose(c2, t2, e);
    t = t2;
    for (size_t i = 0; i < m.layers.size(); ++i) {
        const EncoderLayer &ly = m.layers[i];
        const Vec an = layer_norm(hx, ly.norm_attn, e, t);
        const Vec q = linear(ly.q, {}, an, e, h, t), k = linear(ly.k, {}, an, e, h, t),
                  v = linear(ly.v, {}, an, e, h, t);
        // Attention runs at width h, and the output projection returns to e so the residual can be
        // added. A left entry of 0 would open the whole sequence to that layer.
        add(hx, linear(ly.out, {}, attention_window(q, t, k, v, t, h, m.heads, m.windows[2 * i], m.windows[2 * i + 1]),
                       h, e, t));
        Vec f = linear(ly.fc1, ly.fc1_b, layer_norm(hx, ly.norm_ffn, e, t), e, m.ffn, t);
        for (double &z : f) z = gelu(z);
        add(hx, linear(ly.fc2, ly.fc2_b, f, m.ffn, e, t));
    }
    return layer_norm(hx, m.final_norm, e, t);
}

Vec streaming_adapter(const StreamingEncoder &m, const Vec &enc, int t, int offset) {
    Vec x = enc;
    // offset is the position of the first frame given, so a later piece of a stream continues the
    // learned positions: offset = 10 gives frame 2 position 12. offset + t must not exceed the P
    // columns of pos_emb.
    for (int j = 0; j < t; ++j)
        for (int i = 0; i < m.e; ++i) x[size_t(i + m.e * j)] += m.pos_emb[size_t(i + m.e * (offset + j))];
    return m.proj.empty() ? x : linear(m.proj, {}, x, m.e, m.d, t);
}

}  // namespace moonshine_ref
