/*
 * Plain-loop double-precision building blocks for a Conformer encoder and for the decoders that
 * share linear, layer_norm and dot_attention. subsampling turns features into frames of model
 * width; conformer_layer and rotary_conformer_layer then run the same layer body, layer_with, and
 * differ only in the attention passed to it. Arrays are flat with the channel index fastest, then
 * time, then batch item, except where a comment gives another layout. The functions keep no state
 * between calls, so streaming context such as cached keys or convolution frames has to come in
 * through the arguments.
 */
#include "conformer_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace reference {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

double silu(double v) { return v / (1 + std::exp(-v)); }
double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// Subtracting the largest score first keeps exp from overflowing: scores 1000 and 999 become
// exp(0) and exp(-1). Masked entries at minus infinity get weight exactly 0. At least one score
// must be finite, since the weights are divided by their sum.
void softmax(std::vector<double> &s) {
    double top = kNegInf;
    for (double v : s) top = std::max(top, v);
    double sum = 0;
    for (double &v : s) {
        v = v == kNegInf ? 0.0 : std::exp(v - top);
        sum += v;
    }
    for (double &v : s) v /= sum;
}

// One head's dot product between channel blocks of two [D, *] columns.
double head_dot(const double *a, const double *b, int hd) {
    double s = 0;
    for (int j = 0; j < hd; ++j) s += a[j] * b[j];
    return s;
}

}  // namespace

// Weights are laid out [in, out], so the weights of one output lie side by side. Frames and batch
// items are treated alike as t * batch independent rows, which is why callers may pass any split
// with the same product. An empty l.b means no bias.
Vec linear(const Linear &l, const Vec &x, int t, int batch) {
    Vec y(static_cast<size_t>(l.out) * t * batch);
    for (int r = 0; r < t * batch; ++r)
        for (int o = 0; o < l.out; ++o) {
            double s = l.b.empty() ? 0.0 : l.b[o];
            for (int i = 0; i < l.in; ++i)
                s += l.w[i + static_cast<size_t>(l.in) * o] * x[i + static_cast<size_t>(l.in) * r];
            y[o + static_cast<size_t>(l.out) * r] = s;
        }
    return y;
}

// Normalizes each row of d values on its own, with the variance divided by d rather than d - 1.
// The 1e-5 sits inside the square root, so a constant row gives zeros, then just the bias, instead
// of a division by zero. Gain and bias are each optional and skipped when empty.
Vec layer_norm(const Vec &x, const Vec &gain, const Vec &bias, int d, int rows) {
    Vec y(x.size());
    for (int r = 0; r < rows; ++r) {
        const double *v = x.data() + static_cast<size_t>(d) * r;
        double mean = 0, var = 0;
        for (int i = 0; i < d; ++i) mean += v[i];
        mean /= d;
        for (int i = 0; i < d; ++i) var += (v[i] - mean) * (v[i] - mean);
        var /= d;
        for (int i = 0; i < d; ++i) {
            double z = (v[i] - mean) / std::sqrt(var + 1e-5);
            if (!gain.empty()) z *= gain[i];
            if (!bias.empty()) z += bias[i];
            y[static_cast<size_t>(d) * r + i] = z;
        }
    }
    return y;
}

// Scaled dot-product attention for one batch item, without projections: callers apply the query,
// key, value and output matrices. Each head works on its own block of h channels and writes to the
// same block of out. e should be a multiple of heads, since h is an integer quotient. With nk = 0
// the loops over keys do nothing and the output stays zero.
Vec dot_attention(const Vec &q, int nq, const Vec &k, const Vec &v, int nk, int e, int heads, bool causal) {
    const int h = e / heads;
    const double scale = 1.0 / std::sqrt(double(h));
    Vec out(size_t(e) * size_t(nq), 0.0);
    std::vector<double> s(static_cast<size_t>(nk));
    for (int i = 0; i < nq; ++i) {
        // The queries are taken to be the last nq of the nk positions, so cached keys in front
        // stay visible. With nq = 2 and nk = 5, query 0 sees keys 0..3 and query 1 sees 0..4.
        const int last = causal ? i + nk - nq : nk - 1;
        for (int hd = 0; hd < heads; ++hd) {
            double mx = -1e300;
            for (int j = 0; j <= last; ++j) {
                double dot = 0;
                for (int c = 0; c < h; ++c) dot += q[size_t(i) * e + hd * h + c] * k[size_t(j) * e + hd * h + c];
                s[size_t(j)] = dot * scale;
                mx = std::max(mx, s[size_t(j)]);
            }
            double sum = 0;
            // s is shared by all heads and queries; entries past last may hold older scores, so
            // every loop has to stop at last.
            for (int j = 0; j <= last; ++j) sum += (s[size_t(j)] = std::exp(s[size_t(j)] - mx));
            for (int j = 0; j <= last; ++j)
                for (int c = 0; c < h; ++c)
                    out[size_t(i) * e + hd * h + c] += s[size_t(j)] / sum * v[size_t(j) * e + hd * h + c];
        }
    }
    return out;
}

// Relative-position attention where queries and keys may differ in number. Keys and values arrive
// already projected, while the queries and the position table are projected here. A score adds a
// content term, using bias_u, to a position term, using bias_v, so that each gets its own learned
// query offset.
Vec rel_pos_attention_rect(const AttentionParams &a, const Vec &q_src, int tq, const Vec &keys, const Vec &values,
                           int tkv, int batch, const Vec &pos, int p) {
    const int d = a.d, h = a.heads, hd = d / h;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    const Vec q = linear(a.q, q_src, tq, batch);
    const Vec pp = linear(a.pos, pos, p, 1);
    Vec ctx(static_cast<size_t>(d) * tq * batch, 0.0);
    // Both limits must be zero or more to restrict the context; one negative limit turns off the
    // restriction on both sides.
    const bool limited = a.att_left >= 0 && a.att_right >= 0;
    for (int b = 0; b < batch; ++b)
        for (int hh = 0; hh < h; ++hh)
            for (int i = 0; i < tq; ++i) {
                std::vector<double> qu(hd), qv(hd);
                for (int j = 0; j < hd; ++j) {
                    const double base = q[hh * hd + j + static_cast<size_t>(d) * (i + tq * b)];
                    qu[j] = base + a.bias_u[j + hd * hh];
                    qv[j] = base + a.bias_v[j + hd * hh];
                }
                std::vector<double> s(tkv);
                for (int k = 0; k < tkv; ++k) {
                    const int dist = i - k;
                    int col;
                    if (limited) {
                        if (dist > a.att_left || -dist > a.att_right) {
                            s[k] = kNegInf;
                            continue;
                        }
                        // The table column depends only on the distance i - k. With att_left = 2
                        // and att_right = 1, distance 2 reads column 0 and distance -1 reads
                        // column 3, so the table needs att_left + att_right + 1 columns.
                        col = a.att_left - dist;
                    } else {
                        // Column 0 belongs to the last query and the first key, the largest
                        // distance into the past. With tq = tkv = 3, query 2 with key 0 reads
                        // column 0 and query 0 with key 2 reads column 4, so pos needs tq + tkv -
                        // 1 columns.
                        col = (tq - 1) - i + k;
                    }
                    const double ac = head_dot(qu.data(), &keys[hh * hd + static_cast<size_t>(d) * (k + tkv * b)], hd);
                    const double bd = head_dot(qv.data(), &pp[hh * hd + static_cast<size_t>(d) * col], hd);
                    double extra = 0;
                    if (!a.score_mask.empty()) extra = a.score_mask[k + static_cast<size_t>(tkv) * (i + tq * b)];
                    // The mask is added before scaling, so a finite mask value is also divided by
                    // the square root of hd; minus infinity stays minus infinity.
                    s[k] = (ac + bd + extra) * scale;
                }
                softmax(s);
                for (int j = 0; j < hd; ++j) {
                    double acc = 0;
                    for (int k = 0; k < tkv; ++k)
                        acc += s[k] * values[hh * hd + j + static_cast<size_t>(d) * (k + tkv * b)];
                    ctx[hh * hd + j + static_cast<size_t>(d) * (i + tq * b)] = acc;
                }
            }
    return linear(a.out, ctx, tq, batch);
}

// Self-attention entry point. With a.chunk below 1 each frame may attend over the whole input,
// within the limits of the rect version; otherwise frames are grouped in chunks of c, and all
// frames of a chunk share one window of w keys.
Vec rel_pos_attention(const AttentionParams &a, const Vec &x, int t, int batch, const Vec &pos, int p) {
    const Vec keys = linear(a.k, x, t, batch);
    const Vec values = linear(a.v, x, t, batch);
    if (a.chunk < 1) return rel_pos_attention_rect(a, x, t, keys, values, t, batch, pos, p);

    const int d = a.d, h = a.heads, hd = d / h;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    const int c = a.chunk, w = a.window;
    // Rounds up so that a partial last chunk counts: t = 10 and c = 4 give 3 chunks. The mask
    // index below relies on this count to step from one batch item to the next.
    const int n = (t + c - 1) / c;
    const Vec q = linear(a.q, x, t, batch);
    const Vec pp = linear(a.pos, pos, p, 1);
    Vec ctx(static_cast<size_t>(d) * t * batch, 0.0);
    for (int b = 0; b < batch; ++b)
        for (int hh = 0; hh < h; ++hh)
            for (int t0 = 0; t0 < t; ++t0) {
                const int chunk = t0 / c, i = t0 % c;
                std::vector<double> qu(hd), qv(hd);
                for (int j = 0; j < hd; ++j) {
                    const double base = q[hh * hd + j + static_cast<size_t>(d) * (t0 + t * b)];
                    qu[j] = base + a.bias_u[j + hd * hh];
                    qv[j] = base + a.bias_v[j + hd * hh];
                }
                std::vector<double> s(w);
                std::vector<int> key_at(w);
                for (int k = 0; k < w; ++k) {
                    // The window starts window_left frames before the chunk, whatever the frame's
                    // place i in it. With c = 4, window_left = 2 and w = 8, chunk 1 covers frames
                    // 2..9. Near either end of the input, positions can fall outside 0..t-1.
                    const int at = chunk * c - a.window_left + k;
                    key_at[k] = at;
                    double ac = 0;
                    if (at >= 0 && at < t)
                        ac = head_dot(qu.data(), &keys[hh * hd + static_cast<size_t>(d) * (at + t * b)], hd);
                    // Going one frame further in the chunk while moving one key to the right keeps
                    // both the distance and the column. Columns run from 0 to c + w - 2, which
                    // sets the size pos must have.
                    const double bd = head_dot(qv.data(), &pp[hh * hd + static_cast<size_t>(d) * (c - 1 - i + k)], hd);
                    const double m = a.window_mask[k + static_cast<size_t>(w) * (i + c * (b * n + chunk))];
                    // A key outside the input acts as a zero key and a zero value: its position
                    // term still enters the softmax and takes weight from the others unless
                    // window_mask is minus infinity there.
                    s[k] = (ac + bd + m) * scale;
                }
                softmax(s);
                for (int j = 0; j < hd; ++j) {
                    double acc = 0;
                    for (int k = 0; k < w; ++k)
                        if (key_at[k] >= 0 && key_at[k] < t)
                            acc += s[k] * values[hh * hd + j + static_cast<size_t>(d) * (key_at[k] + t * b)];
                    ctx[hh * hd + j + static_cast<size_t>(d) * (t0 + t * b)] = acc;
                }
            }
    return linear(a.out, ctx, t, batch);
}

// Convolution block: pointwise layer to 2d channels, gate, depthwise convolution over time, norm,
// SiLU, pointwise layer back to d. Adding the result to its input, as layer_with does, needs t_out
// equal to t, which holds when left + right is kernel - 1.
Vec conv_module(const ConvModuleParams &c, const Vec &x, int t, int batch) {
    const int d = c.d, k = c.kernel;
    int left = c.pad_left, right = c.pad_right;
    // One negative pad is enough to replace both with the centered choice. A kernel of 9 gives 4
    // on each side, so t frames come out as t.
    if (left < 0 || right < 0) left = right = (k - 1) / 2;
    Linear pw1{c.pw1, c.pw1_b, d, 2 * d};
    const Vec a = linear(pw1, x, t, batch);
    // GLU, then [D, T] per batch item with the left context in front.
    const int span = left + t + right;
    Vec g(static_cast<size_t>(d) * span * batch, 0.0);
    for (int b = 0; b < batch; ++b)
        for (int tt = 0; tt < t; ++tt)
            for (int ch = 0; ch < d; ++ch) {
                const size_t at = static_cast<size_t>(2 * d) * (tt + t * b);
                // The first d channels are the content and the second d their gates. Writing at
                // left + tt leaves room for past context in front and zeros behind.
                g[ch + static_cast<size_t>(d) * (left + tt + span * b)] = a[at + ch] * sigmoid(a[at + d + ch]);
            }
    // The cache replaces the zeros in front with earlier frames. It is stored with time fastest,
    // [left, D, B], unlike g, and is copied in after the gate, so it must hold gated values.
    if (!c.cache.empty())
        for (int b = 0; b < batch; ++b)
            for (int ch = 0; ch < d; ++ch)
                for (int f = 0; f < left; ++f)
                    g[ch + static_cast<size_t>(d) * (f + span * b)] =
                        c.cache[f + left * (ch + static_cast<size_t>(d) * b)];
    const int t_out = span - k + 1;
    Vec y(static_cast<size_t>(d) * t_out * batch);
    for (int b = 0; b < batch; ++b)
        for (int tt = 0; tt < t_out; ++tt)
            for (int ch = 0; ch < d; ++ch) {
                double s = c.dw_b.empty() ? 0.0 : c.dw_b[ch];
                for (int j = 0; j < k; ++j)
                    s += c.dw[j + k * ch] * g[ch + static_cast<size_t>(d) * (tt + j + span * b)];
                y[ch + static_cast<size_t>(d) * (tt + t_out * b)] = s;
            }
    if (c.layer_norm) {
        y = layer_norm(y, c.ln_w, c.ln_b, d, t_out * batch);
    } else {
        // Batch norm appears as a fixed scale and shift per channel, so no statistics are gathered
        // here. Channels are fastest in y, which makes i % d the channel.
        for (size_t i = 0; i < y.size(); ++i) y[i] = y[i] * c.bn_scale[i % d] + c.bn_shift[i % d];
    }
    for (double &v : y) v = silu(v);
    Linear pw2{c.pw2, c.pw2_b, d, d};
    return linear(pw2, y, t_out, batch);
}

namespace {

// The layer body shared by both attention kinds: half feed-forward, attention, convolution, half
// feed-forward, final norm. The callable gets the normalized frames and must return the same [D,
// T, B] shape without the residual, which is added here.
template <class Attention>
Vec layer_with(const LayerParams &l, const Vec &x, int t, int batch, Attention &&attention) {
    const int d = l.d, rows = t * batch;
    auto ffn = [&](const Vec &in, const Vec &nw, const Vec &nb, const Linear &l1, const Linear &l2) {
        Vec h = linear(l1, layer_norm(in, nw, nb, d, rows), t, batch);
        for (double &v : h) v = silu(v);
        h = linear(l2, h, t, batch);
        Vec out(in);
        // Only half of each feed-forward result is added, the Conformer's half step, and it goes
        // onto the input from before the norm.
        for (size_t i = 0; i < out.size(); ++i) out[i] += 0.5 * h[i];
        return out;
    };
    Vec x1 = ffn(x, l.ff1_norm_w, l.ff1_norm_b, l.ff1_1, l.ff1_2);
    const Vec att = attention(layer_norm(x1, l.attn_norm_w, l.attn_norm_b, d, rows));
    for (size_t i = 0; i < x1.size(); ++i) x1[i] += att[i];
    const Vec conv = conv_module(l.conv, layer_norm(x1, l.conv_norm_w, l.conv_norm_b, d, rows), t, batch);
    for (size_t i = 0; i < x1.size(); ++i) x1[i] += conv[i];
    const Vec x4 = ffn(x1, l.ff2_norm_w, l.ff2_norm_b, l.ff2_1, l.ff2_2);
    return layer_norm(x4, l.out_norm_w, l.out_norm_b, d, rows);
}

// Every head of every frame of x [D, T, B] turned by its position.
Vec rotate(const Vec &x, int d, int heads, int t, int batch, double base) {
    // Channel j of a head pairs with channel j + half, not with its neighbor. For odd hd the last
    // channel has no partner and keeps the value copied into out.
    const int hd = d / heads, half = hd / 2;
    Vec out(x);
    for (int b = 0; b < batch; ++b)
        for (int i = 0; i < t; ++i)
            for (int h = 0; h < heads; ++h)
                for (int j = 0; j < half; ++j) {
                    // The angle grows with the frame index and shrinks with the channel. With hd =
                    // 4 and base 10000, j = 0 turns by i radians and j = 1 by i / 100.
                    const double theta = i * std::pow(base, -2.0 * j / hd);
                    const size_t at = size_t(h) * hd + j + size_t(d) * (i + size_t(t) * b);
                    // Both values are read from x, not out, because the second result needs the
                    // unrotated first value.
                    const double a = x[at], c = x[at + half];
                    out[at] = a * std::cos(theta) - c * std::sin(theta);
                    out[at + half] = a * std::sin(theta) + c * std::cos(theta);
                }
    return out;
}

}  // namespace

Vec conformer_layer(const LayerParams &l, const Vec &x, int t, int batch, const Vec &pos, int p) {
    return layer_with(l, x, t, batch, [&](const Vec &h) { return rel_pos_attention(l.attn, h, t, batch, pos, p); });
}

// Self-attention with positions given by rotation instead of a table. The rotation is applied
// either to the input of the query and key projections or to their results, and the two generally
// differ because a projection mixes channels.
Vec rotary_attention(const AttentionParams &a, const Vec &x, int t, int batch, const RotaryParams &r) {
    const int d = a.d, heads = a.heads;
    const bool input_site = r.site == RotarySite::input;
    const Vec src = input_site ? rotate(x, d, heads, t, batch, r.base) : x;
    Vec q = linear(a.q, src, t, batch), k = linear(a.k, src, t, batch);
    // Values are projected from the unrotated x at either site, so position affects the attention
    // weights but not the content being summed.
    const Vec v = linear(a.v, x, t, batch);
    if (!input_site) {
        q = rotate(q, d, heads, t, batch, r.base);
        k = rotate(k, d, heads, t, batch, r.base);
    }
    Vec ctx(size_t(d) * t * batch, 0.0);
    for (int b = 0; b < batch; ++b) {
        const int n = r.lengths.empty() ? t : r.lengths[size_t(b)];
        const size_t off = size_t(d) * t * b;
        const Vec qb(q.begin() + off, q.begin() + off + size_t(d) * t);
        // Keys and values are cut to the item's n valid frames, so padding gets no weight, while
        // all t queries are kept and padded frames still produce output. Each length must not
        // exceed t, or the copy would run into the next item.
        const Vec kb(k.begin() + off, k.begin() + off + size_t(d) * n);
        const Vec vb(v.begin() + off, v.begin() + off + size_t(d) * n);
        const Vec o = dot_attention(qb, t, kb, vb, n, d, heads, false);
        std::copy(o.begin(), o.end(), ctx.begin() + off);
    }
    return linear(a.out, ctx, t, batch);
}

Vec rotary_conformer_layer(const LayerParams &l, const Vec &x, int t, int batch, const RotaryParams &r) {
    return layer_with(l, x, t, batch, [&](const Vec &h) { return rotary_attention(l.attn, h, t, batch, r); });
}

namespace {

// A feature map [W (frequency), H (time), C] per batch item.
struct Map {
    int w = 0, h = 0, c = 0, n = 0;
    Vec v;
    double &at(int x, int y, int ch, int b) {
        return v[x + static_cast<size_t>(w) * (y + static_cast<size_t>(h) * (ch + static_cast<size_t>(c) * b))];
    }
    // Reads outside the map give 0, which is how the convolutions get their padding without
    // enlarging the input.
    double get(int x, int y, int ch, int b) const {
        if (x < 0 || y < 0 || x >= w || y >= h) return 0.0;
        return v[x + static_cast<size_t>(w) * (y + static_cast<size_t>(h) * (ch + static_cast<size_t>(c) * b))];
    }
};

Map make_map(int w, int h, int c, int n) { return Map{w, h, c, n, Vec(static_cast<size_t>(w) * h * c * n, 0.0)}; }

// Full convolution, kernel [KW, KH, C_in, C_out].
Map conv(const Map &in, const Vec &k, const Vec &bias, int kw, int kh, int c_out, int stride, int pad) {
    // Integer division drops a last step that does not fit whole. For width 80, kernel 3 and
    // stride 2, pad 1 gives 79 / 2 + 1 = 40 and pad 2 gives 81 / 2 + 1 = 41.
    const int ow = (in.w + 2 * pad - kw) / stride + 1, oh = (in.h + 2 * pad - kh) / stride + 1;
    Map out = make_map(ow, oh, c_out, in.n);
    for (int b = 0; b < in.n; ++b)
        for (int oc = 0; oc < c_out; ++oc)
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    double s = bias.empty() ? 0.0 : bias[oc];
                    for (int ic = 0; ic < in.c; ++ic)
                        for (int j = 0; j < kh; ++j)
                            for (int i = 0; i < kw; ++i)
                                s += k[i + kw * (j + kh * (ic + static_cast<size_t>(in.c) * oc))] *
                                     in.get(x * stride + i - pad, y * stride + j - pad, ic, b);
                    out.at(x, y, oc, b) = s;
                }
    return out;
}

// Like conv with a fixed 3 x 3 kernel, but each channel has its own kernel and reads only its own
// input channel; mixing channels is left to the 1 x 1 conv that follows it.
Map depthwise(const Map &in, const Vec &k, const Vec &bias, int stride, int pad) {
    const int ow = (in.w + 2 * pad - 3) / stride + 1, oh = (in.h + 2 * pad - 3) / stride + 1;
    Map out = make_map(ow, oh, in.c, in.n);
    for (int b = 0; b < in.n; ++b)
        for (int ch = 0; ch < in.c; ++ch)
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    double s = bias.empty() ? 0.0 : bias[ch];
                    for (int j = 0; j < 3; ++j)
                        for (int i = 0; i < 3; ++i)
                            s += k[i + 3 * (j + 3 * ch)] * in.get(x * stride + i - pad, y * stride + j - pad, ch, b);
                    out.at(x, y, ch, b) = s;
                }
    return out;
}

void relu(Map &m) {
    for (double &v : m.v) v = std::max(0.0, v);
}

// Scales every time row by its entry in valid, laid out [H, B]. The vector must match the height
// of the map at this stage, including rows the causal path cuts off later. An empty vector leaves
// the map unchanged.
void apply_valid(Map &m, const Vec &valid) {
    if (valid.empty()) return;
    for (int b = 0; b < m.n; ++b)
        for (int ch = 0; ch < m.c; ++ch)
            for (int y = 0; y < m.h; ++y)
                for (int x = 0; x < m.w; ++x) m.at(x, y, ch, b) *= valid[y + static_cast<size_t>(m.h) * b];
}

// Keeps only the leading w x h positions (the rest is zero padding).
void keep_leading(Map &m, int w, int h) {
    for (int b = 0; b < m.n; ++b)
        for (int ch = 0; ch < m.c; ++ch)
            for (int y = 0; y < m.h; ++y)
                for (int x = 0; x < m.w; ++x)
                    if (x >= w || y >= h) m.at(x, y, ch, b) = 0.0;
}

}  // namespace

// Reduces time and frequency by about eight through three stride-2 stages, then projects each
// remaining time step to one frame. The caller learns the resulting sizes from t_out and f_out.
Vec subsampling(const SubsamplingParams &s, const Vec &features, int t, int n_mels, int batch, int &t_out, int &f_out) {
    const int c = s.channels;
    const int pad = s.causal ? 2 : 1;
    Map m = make_map(n_mels, t, 1, batch);
    for (int b = 0; b < batch; ++b)
        for (int f = 0; f < n_mels; ++f)
            for (int tt = 0; tt < t; ++tt)
                m.at(f, tt, 0, b) = features[tt + static_cast<size_t>(t) * (f + static_cast<size_t>(n_mels) * b)];
    int ew = n_mels, eh = t;  // the sizes a causal stage is meant to produce
    m = conv(m, s.conv0, s.conv0_b, 3, 3, c, 2, pad);
    relu(m);
    apply_valid(m, s.valid[0]);
    const Vec *dw[2] = {&s.conv2, &s.conv5}, *dwb[2] = {&s.conv2_b, &s.conv5_b};
    const Vec *pw[2] = {&s.conv3, &s.conv6}, *pwb[2] = {&s.conv3_b, &s.conv6_b};
    for (int st = 0; st < 2; ++st) {
        ew = ew / 2 + 1;
        eh = eh / 2 + 1;
        // Pad 2 on both sides can yield one position too many for odd sizes: t = 81 gives 42 rows
        // where 41 are meant. The surplus is zeroed rather than removed, so the map keeps its
        // height and the next stage reads zeros there.
        if (s.causal) keep_leading(m, ew, eh);
        m = depthwise(m, *dw[st], *dwb[st], 2, pad);
        m = conv(m, *pw[st], *pwb[st], 1, 1, c, 1, 0);
        relu(m);
        apply_valid(m, s.valid[st + 1]);
    }
    int fw = m.w, th = m.h;
    if (s.causal) {
        // After the last stage the surplus is cut off for good. Following t = 81, the maps have
        // 42, 22 and 12 rows against intended sizes of 41, 21 and 11, so th becomes 11.
        fw = std::min(fw, ew / 2 + 1);
        th = std::min(th, eh / 2 + 1);
    }
    Vec flat(static_cast<size_t>(fw) * c * th * batch);
    for (int b = 0; b < batch; ++b)
        for (int tt = 0; tt < th; ++tt)
            for (int ch = 0; ch < c; ++ch)
                for (int f = 0; f < fw; ++f)
                    flat[f + static_cast<size_t>(fw) * ch +
                         static_cast<size_t>(fw) * c * (tt + static_cast<size_t>(th) * b)] = m.at(f, tt, ch, b);
    t_out = th;
    f_out = fw;
    return linear(s.out, flat, th, batch);
}

}  // namespace reference
