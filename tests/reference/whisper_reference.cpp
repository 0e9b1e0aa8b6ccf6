/*
 * Runs Whisper's features, encoder and decoder as direct loops, fetching each weight through the
 * caller's lookup. The output of log_mel can feed encoder, whose result decoder_logits reads in
 * every layer through cross-attention. linear, norm, attention and conv infer their column counts
 * from the input's size, so a wrong width shifts data without an error. Nothing is cached:
 * decoder_logits recomputes all token positions on each call.
 */
#include "whisper_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace whisper_ref {

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// x: n columns of `in` values; w [in, out]; returns n columns of `out`.
Vec linear(const Lookup &t, const std::string &w, const std::string &b, const Vec &x, int in, int out) {
    // The references are kept through the loops, so the lookup must return tensors that stay valid
    // after later lookups.
    const std::vector<float> &W = t(w);
    const std::vector<float> *B = b.empty() ? nullptr : &t(b);
    const size_t n = x.size() / size_t(in);
    Vec y(n * size_t(out));
    for (size_t c = 0; c < n; ++c) {
        for (int o = 0; o < out; ++o) {
            double acc = B ? double((*B)[size_t(o)]) : 0.0;
            for (int i = 0; i < in; ++i)
                acc += double(W[size_t(o) * size_t(in) + size_t(i)]) * x[c * size_t(in) + size_t(i)];
            y[c * size_t(out) + size_t(o)] = acc;
        }
    }
    return y;
}

// Unlike a plain RMS norm this subtracts the mean, and the variance divides by d, not d - 1. A
// column [1, 3] has mean 2 and variance 1, giving about [-1, 1] before weight and bias.
Vec norm(const Lookup &t, const std::string &p, const Vec &x, int d) {
    const std::vector<float> &g = t(p + ".weight"), &b = t(p + ".bias");
    Vec y(x.size());
    for (size_t c = 0; c < x.size() / size_t(d); ++c) {
        double mean = 0.0, var = 0.0;
        for (int i = 0; i < d; ++i) mean += x[c * size_t(d) + size_t(i)];
        mean /= d;
        for (int i = 0; i < d; ++i) var += std::pow(x[c * size_t(d) + size_t(i)] - mean, 2);
        var /= d;
        for (int i = 0; i < d; ++i) {
            const size_t k = c * size_t(d) + size_t(i);
            y[k] = (x[k] - mean) / std::sqrt(var + 1e-5) * g[size_t(i)] + b[size_t(i)];
        }
    }
    return y;
}

namespace {

// q [d, nq], k and v [d, nk]; causal: query i sees keys 0..i.
Vec attention(const Vec &q, const Vec &k, const Vec &v, int d, int heads, bool causal) {
    // heads must divide d evenly, or the last values of each output column would stay zero.
    const int hd = d / heads;
    const size_t nq = q.size() / size_t(d), nk = k.size() / size_t(d);
    const double scale = 1.0 / std::sqrt(double(hd));
    Vec out(nq * size_t(d), 0.0), p(nk);
    for (int h = 0; h < heads; ++h) {
        for (size_t i = 0; i < nq; ++i) {
            // In the causal case query i may index key i, so there must be at least as many keys
            // as queries. Self-attention meets this because both come from the same columns.
            const size_t visible = causal ? i + 1 : nk;
            double m = -INFINITY;
            for (size_t j = 0; j < visible; ++j) {
                double s = 0.0;
                for (int e = 0; e < hd; ++e)
                    s += q[i * size_t(d) + size_t(h * hd + e)] * k[j * size_t(d) + size_t(h * hd + e)];
                p[j] = s * scale;
                m = std::max(m, p[j]);
            }
            double sum = 0.0;
            // p holds scores first and exponentials afterwards. With the maximum m removed, the
            // largest term is 1 and the sum is at least 1.
            for (size_t j = 0; j < visible; ++j) sum += (p[j] = std::exp(p[j] - m));
            for (size_t j = 0; j < visible; ++j) {
                for (int e = 0; e < hd; ++e)
                    out[i * size_t(d) + size_t(h * hd + e)] += p[j] / sum * v[j * size_t(d) + size_t(h * hd + e)];
            }
        }
    }
    return out;
}

void add(Vec &a, const Vec &b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
}

// x [c_in, n] (column-major by time) -> [c_out, n_out], kernel 3, padding 1.
Vec conv(const Lookup &t, const std::string &p, const Vec &x, int c_in, int c_out, int stride) {
    const std::vector<float> &w = t(p + ".weight"), &b = t(p + ".bias");
    const int n = int(x.size() / size_t(c_in));
    // The 2 is one padded column at each end. Stride 1 keeps n, and stride 2 turns 3000 columns
    // into 2999 / 2 + 1 = 1500.
    const int n_out = (n + 2 - 3) / stride + 1;
    Vec y(size_t(n_out) * size_t(c_out));
    for (int to = 0; to < n_out; ++to) {
        for (int o = 0; o < c_out; ++o) {
            double acc = b[size_t(o)];
            for (int k = 0; k < 3; ++k) {
                // The -1 centres the kernel, so output 0 at stride 1 covers inputs -1, 0 and 1,
                // and the first of these is skipped as padding.
                const int ti = to * stride + k - 1;
                if (ti < 0 || ti >= n) continue;
                for (int i = 0; i < c_in; ++i) {
                    acc += double(w[size_t(k) + 3 * (size_t(i) + size_t(c_in) * size_t(o))]) *
                           x[size_t(ti) * size_t(c_in) + size_t(i)];
                }
            }
            y[size_t(to) * size_t(c_out) + size_t(o)] = gelu(acc);
        }
    }
    return y;
}

// Builds names such as "enc.blocks.2.attn.q.weight". snprintf cuts anything beyond 127 characters,
// which would then look up a different name.
std::string block(const char *prefix, int i, const char *rest) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s.%d.%s", prefix, i, rest);
    return buf;
}

}  // namespace

Vec encoder(const Lookup &t, const Sizes &s, const std::vector<float> &mel, int frames) {
    Vec x(mel.begin(), mel.begin() + std::ptrdiff_t(size_t(frames) * size_t(s.mels)));
    Vec h = conv(t, "enc.conv.0", x, s.mels, s.d, 1);
    h = conv(t, "enc.conv.1", h, s.d, s.d, 2);
    const std::vector<float> &pos = t("enc.pos_emb.weight");
    // Shorter input uses the leading positions of the table, which must hold at least as many
    // values as h.
    for (size_t i = 0; i < h.size(); ++i) h[i] += pos[i];
    for (int l = 0; l < s.enc_layers; ++l) {
        // Queries, keys and values share this normalised copy, while the attention result is added
        // to the unnormalised h.
        const Vec a = norm(t, block("enc.blocks", l, "norm_attn"), h, s.d);
        const Vec q =
            linear(t, block("enc.blocks", l, "attn.q.weight"), block("enc.blocks", l, "attn.q.bias"), a, s.d, s.d);
        // An empty bias name makes linear skip the bias, so the lookup is never asked for a tensor
        // the model lacks.
        const Vec k = linear(t, block("enc.blocks", l, "attn.k.weight"),
                             s.key_bias ? block("enc.blocks", l, "attn.k.bias") : "", a, s.d, s.d);
        const Vec v =
            linear(t, block("enc.blocks", l, "attn.v.weight"), block("enc.blocks", l, "attn.v.bias"), a, s.d, s.d);
        add(h, linear(t, block("enc.blocks", l, "attn.out.weight"), block("enc.blocks", l, "attn.out.bias"),
                      attention(q, k, v, s.d, s.heads, false), s.d, s.d));
        // norm_ffn sees h after the attention output has been added, so the two steps cannot be
        // swapped or merged.
        Vec f = linear(t, block("enc.blocks", l, "ffn.fc1.weight"), block("enc.blocks", l, "ffn.fc1.bias"),
                       norm(t, block("enc.blocks", l, "norm_ffn"), h, s.d), s.d, s.ffn);
        for (double &e : f) e = gelu(e);
        add(h,
            linear(t, block("enc.blocks", l, "ffn.fc2.weight"), block("enc.blocks", l, "ffn.fc2.bias"), f, s.ffn, s.d));
    }
    return norm(t, "enc.final_norm", h, s.d);
}

Vec decoder_logits(const Lookup &t, const Sizes &s, const std::vector<int> &tokens, const Vec &enc, int t_enc) {
    const std::vector<float> &emb = t("dec.token_embd.weight"), &pos = t("dec.pos_emb.weight");
    const size_t n = tokens.size(), d = size_t(s.d);
    Vec h(n * d);
    // Token ids index the embedding rows directly and must lie in 0 to vocab - 1. The position
    // table must cover n rows.
    for (size_t i = 0; i < n; ++i)
        for (size_t e = 0; e < d; ++e) h[i * d + e] = double(emb[size_t(tokens[i]) * d + e]) + pos[i * d + e];
    // Trims enc to t_enc columns, because attention takes its number of keys from the vector's
    // size.
    const Vec encoded(enc.begin(), enc.begin() + std::ptrdiff_t(size_t(t_enc) * d));
    for (int l = 0; l < s.dec_layers; ++l) {
        const auto name = [&](const char *rest) { return block("dec.blocks", l, rest); };
        Vec a = norm(t, name("norm_self"), h, s.d);
        // Causal self-attention: position i sees only tokens 0 to i, so adding tokens leaves
        // earlier logits unchanged. The key projection has no bias here whatever key_bias says.
        add(h, linear(t, name("self_attn.out.weight"), name("self_attn.out.bias"),
                      attention(linear(t, name("self_attn.q.weight"), name("self_attn.q.bias"), a, s.d, s.d),
                                linear(t, name("self_attn.k.weight"), "", a, s.d, s.d),
                                linear(t, name("self_attn.v.weight"), name("self_attn.v.bias"), a, s.d, s.d), s.d,
                                s.heads, true),
                      s.d, s.d));
        a = norm(t, name("norm_cross"), h, s.d);
        // Queries come from the decoder, keys and values from the encoder output. All encoder
        // columns are visible to every token, hence no causal limit.
        add(h, linear(t, name("cross_attn.out.weight"), name("cross_attn.out.bias"),
                      attention(linear(t, name("cross_attn.q.weight"), name("cross_attn.q.bias"), a, s.d, s.d),
                                linear(t, name("cross_attn.k.weight"), "", encoded, s.d, s.d),
                                linear(t, name("cross_attn.v.weight"), name("cross_attn.v.bias"), encoded, s.d, s.d),
                                s.d, s.heads, false),
                      s.d, s.d));
        Vec f = linear(t, name("ffn.fc1.weight"), name("ffn.fc1.bias"), norm(t, name("norm_ffn"), h, s.d), s.d, s.ffn);
        for (double &e : f) e = gelu(e);
        add(h, linear(t, name("ffn.fc2.weight"), name("ffn.fc2.bias"), f, s.ffn, s.d));
    }
    const Vec y = norm(t, "dec.final_norm", h, s.d);
    Vec logits(n * size_t(s.vocab));
    for (size_t i = 0; i < n; ++i) {
        // Each logit is the dot product of the final state with that token's embedding row, so the
        // head needs no tensor of its own.
        for (int v = 0; v < s.vocab; ++v) {
            double acc = 0.0;
            for (size_t e = 0; e < d; ++e) acc += double(emb[size_t(v) * d + e]) * y[i * d + e];
            logits[i * size_t(s.vocab) + size_t(v)] = acc;
        }
    }
    return logits;
}

Vec log_mel(const std::vector<float> &filters, const std::vector<float> &window, int mels, int n_fft, int hop,
            const std::vector<float> &audio, size_t zeros, int &frames) {
    const size_t h = size_t(n_fft / 2), n = audio.size() + zeros, bins = size_t(n_fft / 2 + 1);
    // The signal with its ends reflected (the sample at the edge not repeated).
    Vec x(n + 2 * h, 0.0);
    for (size_t i = 0; i < audio.size(); ++i) x[h + i] = audio[i];
    // With h = 2, the signal a b c d becomes c b a b c d c b. The appended zeros count as signal,
    // so the right end mirrors them. n must exceed h for the mirrored values to come from the
    // signal itself.
    for (size_t i = 1; i <= h; ++i) {
        x[h - i] = x[h + i];
        x[h + n - 1 + i] = x[h + n - 1 - i];
    }
    // For example, 480000 samples with hop 160 give 3000 frames.
    frames = int(n / size_t(hop));  // n / hop + 1 frames, the last dropped
    Vec cs(static_cast<size_t>(n_fft)), sn(static_cast<size_t>(n_fft));
    const double pi = std::acos(-1.0);
    for (int i = 0; i < n_fft; ++i) {
        cs[size_t(i)] = std::cos(2.0 * pi * i / n_fft);
        sn[size_t(i)] = std::sin(2.0 * pi * i / n_fft);
    }
    Vec out(size_t(frames) * size_t(mels));
    Vec frame(static_cast<size_t>(n_fft)), power(bins);
    for (int t = 0; t < frames; ++t) {
        bool silent = true;
        for (int i = 0; i < n_fft; ++i) {
            frame[size_t(i)] = double(window[size_t(i)]) * x[size_t(t) * size_t(hop) + size_t(i)];
            silent = silent && frame[size_t(i)] == 0.0;
        }
        for (size_t k = 0; k < bins; ++k) {
            double re = 0.0, im = 0.0;
            // A frame of zeros skips the costly transform and leaves re and im at 0, which is the
            // result it would have had.
            for (size_t i = 0; !silent && i < size_t(n_fft); ++i) {
                // Cosine and sine repeat every n_fft steps, so one period of the tables is enough:
                // with n_fft = 400, k = 3 and i = 150 use entry 50.
                const size_t a = (k * i) % size_t(n_fft);
                re += frame[i] * cs[a];
                im -= frame[i] * sn[a];
            }
            power[k] = re * re + im * im;
        }
        for (int m = 0; m < mels; ++m) {
            double e = 0.0;
            for (size_t k = 0; k < bins; ++k) e += double(filters[size_t(m) * bins + k]) * power[k];
            // The floor avoids the log of zero, so a silent frame gives -10 in every band.
            out[size_t(t) * size_t(mels) + size_t(m)] = std::log10(std::max(e, 1e-10));
        }
    }
    double top = -INFINITY;
    for (double v : out) top = std::max(top, v);
    // top covers all frames, so this must wait until the whole clip is done. With top = 1, values
    // below -7 rise to -7 and map to -0.75, and the maximum maps to 1.25.
    for (double &v : out) v = (std::max(v, top - 8.0) + 4.0) / 4.0;
    return out;
}

}  // namespace whisper_ref
