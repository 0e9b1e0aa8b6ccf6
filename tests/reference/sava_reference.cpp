/*
 * Computes voice-activity and turn probabilities frame by frame from audio samples. run passes
 * each frame through frontend, joins the column with the previous one, and sends the result
 * through a trunk of mamba_step and attention_step layers, followed by a voice-activity branch and
 * a turn branch. All memory between frames lives in State: samples, columns, layer states,
 * attention histories and the position. reset has to size that state before the first run, and
 * frames have to arrive in order, because each one changes it.
 */
#include "sava_reference.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace sava_ref {
namespace {

constexpr double kPi = 3.14159265358979323846;

using Vec = std::vector<double>;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }
// Above 20 the exact result exceeds x by only about exp(-x), near 2e-9, and returning x also keeps
// exp from overflowing for large inputs.
double softplus(double x) { return x > 20.0 ? x : std::log1p(std::exp(x)); }

// out[o] = sum_i W[o * in + i] x[i] (+ b[o]).
Vec matvec(const std::vector<float> &W, const Vec &x, const std::vector<float> *b = nullptr) {
    // The output width follows from the weight size, so x must be non-empty and have exactly the
    // matrix's input width.
    const size_t in = x.size(), out = W.size() / in;
    Vec y(out, 0.0);
    for (size_t o = 0; o < out; ++o) {
        double acc = b ? double((*b)[o]) : 0.0;
        for (size_t i = 0; i < in; ++i) acc += double(W[o * in + i]) * x[i];
        y[o] = acc;
    }
    return y;
}

// RMS over consecutive pieces of `piece` values, then times w (when given).
Vec rms(const Vec &x, double eps, const std::vector<float> *w, size_t piece = 0) {
    // Zero means one piece spanning the whole vector. Otherwise the length has to be a multiple of
    // piece, since the loops below handle full pieces only.
    if (piece == 0) piece = x.size();
    Vec y(x.size());
    for (size_t p0 = 0; p0 < x.size(); p0 += piece) {
        double ss = 0.0;
        for (size_t i = 0; i < piece; ++i) ss += x[p0 + i] * x[p0 + i];
        // No mean is subtracted. With eps inside the root, a piece of zeros gives zeros instead of
        // a division by zero.
        const double r = 1.0 / std::sqrt(ss / double(piece) + eps);
        for (size_t i = 0; i < piece; ++i) y[p0 + i] = x[p0 + i] * r * (w ? double((*w)[p0 + i]) : 1.0);
    }
    return y;
}

Vec rms_w(const Vec &x, double eps, const std::vector<float> &w) { return rms(x, eps, &w); }

Vec add(Vec a, const Vec &b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

// Gated feed-forward block: silu of one projection scales the other element by element. The
// shortcut x is already in the result, unlike the mamba_step and attention_step results, which the
// caller adds itself.
Vec ffn(const Geometry &g, const Weights &w, const std::string &p, const Vec &x) {
    const Vec n = rms_w(x, g.eps, w(p + ".norm_mlp.weight"));
    Vec gate = matvec(w(p + ".mlp.gate.weight"), n), up = matvec(w(p + ".mlp.up.weight"), n);
    for (size_t i = 0; i < gate.size(); ++i) gate[i] = silu(gate[i]) * up[i];
    return add(x, matvec(w(p + ".mlp.down.weight"), gate));
}

// Pairs component k with k + h / 2, not with its neighbour, and turns the pair by freqs[k] * p.
// The stored frequencies have to follow this pairing.
void rotate(double *v, int h, const std::vector<float> &freqs, int64_t p) {
    const int half = h / 2;
    for (int k = 0; k < half; ++k) {
        const double a = double(freqs[size_t(k)]) * double(p), c = std::cos(a), s = std::sin(a);
        const double x1 = v[k], x2 = v[k + half];
        v[k] = x1 * c - x2 * s;
        v[k + half] = x2 * c + x1 * s;
    }
}

}  // namespace

void frontend(const Geometry &g, const Weights &w, State &s, const float *x, Vec &col) {
    // The work buffer is X carried samples followed by the F new ones. With n_fft 512, hop 160 and
    // frame 320, X is 352 and the buffer 672 long; the two windows start at 0 and 160, and the
    // second ends exactly at 672. This fit needs frame to be a multiple of hop.
    const int N = g.n_fft, X = g.n_fft - g.hop, F = g.frame, t = F / g.hop, bins = N / 2 + 1;
    std::vector<double> work(size_t(X + F));
    for (int i = 0; i < X; ++i) work[size_t(i)] = s.carry[size_t(i)];
    for (int i = 0; i < F; ++i) work[size_t(X + i)] = x[i];
    const std::vector<float> &fb = w("frontend.mel_filterbank");
    col.assign(size_t(g.mels * t + 1), 0.0);
    for (int f = 0; f < t; ++f) {
        std::vector<double> power(static_cast<size_t>(bins));
        for (int k = 0; k < bins; ++k) {
            double re = 0.0, im = 0.0;
            for (int n = 0; n < N; ++n) {
                // Dividing by N rather than N - 1 makes this the periodic Hann window.
                const double win = 0.5 - 0.5 * std::cos(2.0 * kPi * n / N);
                const double v = work[size_t(f * g.hop + n)] * win;
                re += v * std::cos(2.0 * kPi * double(k) * n / N);
                im -= v * std::sin(2.0 * kPi * double(k) * n / N);
            }
            power[size_t(k)] = re * re + im * im;
        }
        for (int m = 0; m < g.mels; ++m) {
            double e = 0.0;
            for (int k = 0; k < bins; ++k) e += double(fb[size_t(m * bins + k)]) * power[size_t(k)];
            // Energy 1 maps to 1 and energy 1e-4 to 0; the floor keeps the logarithm finite on
            // silence.
            col[size_t(f * g.mels + m)] = (std::log10(std::max(g.mel_floor, e)) + 4.0) * 0.25;
        }
    }
    // Keeps the last X samples of the buffer for the next frame. Where X is larger than F, part of
    // the old carry survives in it, which is why it is copied from work and not from x.
    for (int i = 0; i < X; ++i) s.carry[size_t(i)] = float(work[size_t(F + i)]);
    double sum = 0.0;
    for (int i = 0; i < F; ++i) sum += double(x[i]) * double(x[i]);
    // The energy covers just the F new samples, without window or carry, and takes the last slot
    // after the mel values.
    col.back() = std::log(std::max(g.log_energy_floor, std::sqrt(sum / F)));
}

void reset(const Geometry &g, State &s) {
    const int t = g.frame / g.hop, d_inner = g.hidden * g.expand, nh = d_inner / g.m_head_dim;
    const int conv_dim = d_inner + 2 * g.groups * g.state;
    s = State{};
    s.carry.assign(size_t(g.n_fft - g.hop), 0.0f);
    s.prev_col.assign(size_t(g.mels * t + 1), 0.0);
    for (bool m : g.mamba) {
        // Attention layers get empty entries here, so that conv and ssm can be indexed by the
        // trunk layer number. The attn list has no such gaps: it grows only for attention layers,
        // and run counts through it separately.
        s.conv.emplace_back(m ? size_t((g.conv_kernel - 1) * conv_dim) : 0, 0.0);
        s.ssm.emplace_back(m ? size_t(nh * g.m_head_dim * g.state) : 0, 0.0);
        if (!m) s.attn.emplace_back();
    }
    // The last two histories belong to the voice-activity block and the turn block, in that order;
    // run finds them right after the trunk's.
    s.attn.emplace_back();
    s.attn.emplace_back();
}

std::vector<double> mamba_step(const Geometry &g, const Weights &w, const std::string &p, const Vec &x, Vec &conv,
                               Vec &ssm) {
    const int di = g.hidden * g.expand, hd = g.m_head_dim, nh = di / hd, ns = g.state, ng = g.groups;
    const int cd = di + 2 * ng * ns, K = g.conv_kernel;
    // P holds three stretches: di gate values, cd convolution inputs and nh step sizes. The
    // convolved stretch splits again into di signal values, then B for all groups, then C for all
    // groups, each group having ns values.
    const Vec P = matvec(w(p + ".ssm.in.weight"), rms_w(x, g.eps, w(p + ".norm_mix.weight")));
    const std::vector<float> &cw = w(p + ".ssm.conv1d.weight"), &cb = w(p + ".ssm.conv1d.bias");
    Vec xc(static_cast<size_t>(cd));
    for (int c = 0; c < cd; ++c) {
        double acc = cb[size_t(c)];
        for (int j = 0; j < K; ++j) {
            // Causal convolution per channel: taps 0 to K - 2 read the stored inputs, oldest
            // first, and the last tap reads the current one.
            const double in = j < K - 1 ? conv[size_t(j * cd + c)] : P[size_t(di + c)];
            acc += in * double(cw[size_t(c * K + j)]);
        }
        xc[size_t(c)] = silu(acc);
    }
    // The history shifts only after the convolution has read it; then the newest input takes the
    // last slot. K has to be at least 2 for that slot to exist.
    for (int j = 0; j + 1 < K - 1; ++j)
        for (int c = 0; c < cd; ++c) conv[size_t(j * cd + c)] = conv[size_t((j + 1) * cd + c)];
    for (int c = 0; c < cd; ++c) conv[size_t((K - 2) * cd + c)] = P[size_t(di + c)];
    const std::vector<float> &A = w(p + ".ssm.a"), &D = w(p + ".ssm.d"), &dtb = w(p + ".ssm.dt.bias");
    Vec y(static_cast<size_t>(di));
    for (int h = 0; h < nh; ++h) {
        const double dt = softplus(P[size_t(di + cd + h)] + double(dtb[size_t(h)]));
        const double dA = std::exp(dt * double(A[size_t(h)]));
        // Neighbouring heads share B and C. With 8 heads and 2 groups, heads 0 to 3 use group 0
        // and heads 4 to 7 group 1; groups has to divide the head count.
        const int grp = h / (nh / ng);
        const double *B = xc.data() + di + grp * ns, *C = xc.data() + di + ng * ns + grp * ns;
        for (int d = 0; d < hd; ++d) {
            const double xv = xc[size_t(h * hd + d)];
            double acc = 0.0;
            for (int k = 0; k < ns; ++k) {
                double &st = ssm[size_t((h * hd + d) * ns + k)];
                // The state is updated before it is read, so the current input already reaches
                // this frame's output.
                st = st * dA + B[k] * xv * dt;
                acc += st * C[k];
            }
            y[size_t(h * hd + d)] = acc + xv * double(D[size_t(h)]);
        }
    }
    for (int i = 0; i < di; ++i) y[size_t(i)] *= silu(P[size_t(i)]);
    // The norm runs over each group's di / ng values on its own, so a loud group does not scale
    // down another.
    y = rms(y, g.eps, &w(p + ".ssm.norm_gated.weight"), size_t(di / ng));
    return matvec(w(p + ".ssm.out.weight"), y);
}

std::vector<double> attention_step(const Geometry &g, const Attn &a, const Weights &w, const std::string &p,
                                   const Vec &x, AttnHistory &hist, int64_t pos) {
    const int h = a.head_dim, nh = a.heads, nkv = a.kv_heads;
    const Vec qkv = matvec(w(p + ".attn.qkv.weight"), rms_w(x, g.eps, w(p + ".norm_attn.weight")));
    const std::vector<float> &freqs = w("rope.freqs");
    Vec q(qkv.begin(), qkv.begin() + nh * h), k(qkv.begin() + nh * h, qkv.begin() + (nh + nkv) * h);
    const Vec v(qkv.begin() + (nh + nkv) * h, qkv.end());
    for (int i = 0; i < nh; ++i) {
        // Each head is normalised separately with the same h weights, and before the rotation,
        // which keeps vector lengths unchanged.
        const Vec n = rms(Vec(q.begin() + i * h, q.begin() + (i + 1) * h), g.eps, &w(p + ".attn.q_norm.weight"));
        std::copy(n.begin(), n.end(), q.begin() + i * h);
        rotate(q.data() + i * h, h, freqs, pos);
    }
    for (int i = 0; i < nkv; ++i) {
        const Vec n = rms(Vec(k.begin() + i * h, k.begin() + (i + 1) * h), g.eps, &w(p + ".attn.k_norm.weight"));
        std::copy(n.begin(), n.end(), k.begin() + i * h);
        rotate(k.data() + i * h, h, freqs, pos);
    }
    // Keys are stored after rotation by their own position, so they never need turning again: the
    // product with a rotated query depends on the distance between positions. The current frame
    // goes in before attending and thus sees itself.
    hist.k.push_back(k);
    hist.v.push_back(v);
    while (int(hist.k.size()) > a.window) {
        hist.k.pop_front();
        hist.v.pop_front();
    }
    Vec o(size_t(nh * h), 0.0);
    for (int i = 0; i < nh; ++i) {
        // Several query heads share one key and value head: with 8 heads and 2 key heads, queries
        // 0 to 3 read head 0.
        const int kv = i / (nh / nkv);
        std::vector<double> s(hist.k.size());
        double mx = -1e300;
        for (size_t j = 0; j < s.size(); ++j) {
            double d = 0.0;
            for (int e = 0; e < h; ++e) d += q[size_t(i * h + e)] * hist.k[j][size_t(kv * h + e)];
            s[j] = d / std::sqrt(double(h));
            mx = std::max(mx, s[j]);
        }
        double z = 0.0;
        for (double &e : s) z += (e = std::exp(e - mx));
        for (size_t j = 0; j < s.size(); ++j)
            for (int e = 0; e < h; ++e) o[size_t(i * h + e)] += s[j] / z * hist.v[j][size_t(kv * h + e)];
        if (a.xsa) {
            double ou = 0.0, uu = 0.0;
            for (int e = 0; e < h; ++e) {
                ou += o[size_t(i * h + e)] * v[size_t(kv * h + e)];
                uu += v[size_t(kv * h + e)] * v[size_t(kv * h + e)];
            }
            // Removes from the head's output its projection on the current frame's own value. With
            // alpha 1 the rest is orthogonal to that value; the lower clamp avoids dividing by
            // zero when the value is all zeros.
            const double coef = ou / std::clamp(uu, 1e-12, double(FLT_MAX)) * a.alpha;
            for (int e = 0; e < h; ++e) o[size_t(i * h + e)] -= coef * v[size_t(kv * h + e)];
        }
    }
    return matvec(w(p + ".attn.out.weight"), o);
}

std::vector<Frame> run(const Geometry &g, const Weights &w, State &s, const float *samples, int64_t frames) {
    std::vector<Frame> out;
    for (int64_t f = 0; f < frames; ++f) {
        Vec col;
        frontend(g, w, s, samples + f * g.frame, col);
        // The previous column comes first, and the weights rely on this order. After a reset it is
        // all zeros for the first frame.
        Vec both = s.prev_col;
        both.insert(both.end(), col.begin(), col.end());
        s.prev_col = col;
        Vec x = rms_w(matvec(w("mixer.proj.weight"), both), g.eps, w("mixer.norm_out.weight"));
        size_t attn = 0;
        for (size_t l = 0; l < g.mamba.size(); ++l) {
            const std::string p = "trunk." + std::to_string(l);
            const Vec mix = g.mamba[l] ? mamba_step(g, w, p, x, s.conv[l], s.ssm[l])
                                       : attention_step(g, g.attn, w, p, x, s.attn[attn++], s.position);
            x = ffn(g, w, p, add(x, mix));
        }
        const Vec trunk = rms_w(x, g.eps, w("trunk.norm_out.weight"));
        Vec a = matvec(w("head.vad.down.weight"), rms_w(trunk, g.eps, w("head.vad.norm_in.weight")));
        // After the trunk loop, attn equals the number of its attention layers, so it now indexes
        // the voice-activity history and attn + 1 the turn history.
        a = add(a, attention_step(g, g.vad_attn, w, "head.vad.blk", a, s.attn[attn], s.position));
        a = ffn(g, w, "head.vad.blk", a);
        const Vec e = rms_w(a, g.eps, w("head.vad.norm_out.weight"));
        Frame fr;
        fr.vad_logit = matvec(w("head.vad.readout.weight"), e, &w("head.vad.readout.bias"))[0];
        fr.la_logit = matvec(w("head.vad.readout_la.weight"), e, &w("head.vad.readout_la.bias"))[0];
        // The turn branch gets the speech probability of the frame before, so it has to be read
        // before prev_prob is overwritten. It is 0 on the first frame after a reset.
        const double speech = s.prev_prob;
        s.prev_prob = sigmoid(fr.vad_logit);
        Vec in = rms_w(trunk, g.eps, w("head.turn.norm_in.weight"));
        const std::vector<float> &ew = w("head.turn.speech_embed.weight"), &eb = w("head.turn.speech_embed.bias");
        // The embedded probability is appended after the norm, so it is not rescaled together with
        // the trunk values.
        for (int i = 0; i < g.embed; ++i) in.push_back(double(ew[size_t(i)]) * speech + double(eb[size_t(i)]));
        Vec b = matvec(w("head.turn.down.weight"), in);
        b = add(b, attention_step(g, g.turn_attn, w, "head.turn.blk", b, s.attn[attn + 1], s.position));
        b = ffn(g, w, "head.turn.blk", b);
        fr.turn_logits = matvec(w("head.turn.readout.weight"), rms_w(b, g.eps, w("head.turn.norm_out.weight")),
                                &w("head.turn.readout.bias"));
        // The reported probability comes from la_logit, while prev_prob above follows vad_logit.
        // With lookahead 2, positions 0 and 1 report the fixed no-speech logit instead.
        fr.vad = sigmoid(s.position < g.lookahead ? g.no_speech_logit : fr.la_logit);
        fr.turn = sigmoid(fr.turn_logits[0]);
        out.push_back(fr);
        // Advances once per frame, after the blocks have run, so all attention steps of a frame
        // rotate by the same position.
        ++s.position;
    }
    return out;
}

}  // namespace sava_ref
