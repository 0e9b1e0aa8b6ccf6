/*
 * Turns encoder output into token sequences by taking the best-scoring class at each step, in
 * plain double-precision loops. ctc_greedy works straight from per-frame log-probabilities, while
 * rnnt_greedy and tdt_greedy begin with zero_state and run predictor_step and joint on the current
 * frame in each iteration. Both keep the new LSTM state only when a token is emitted, so a blank
 * leaves the prediction context unchanged. They differ in how the frame index moves: by one per
 * blank, or by a duration read from extra joint outputs.
 */
#include "transducer_reference.h"

#include <algorithm>
#include <cmath>

namespace reference {
namespace {

// Ties go to the lowest index because the comparison is strict. The result is an index into v, not
// relative to begin.
int argmax(const Vec &v, int begin, int end) {
    int best = begin;
    for (int i = begin + 1; i < end; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The input width is taken from x, so w must hold rows * x.size() values. An empty b means no
// bias.
Vec affine(const Vec &w, const Vec &b, const Vec &x, int rows) {
    const int n = int(x.size());
    Vec y(rows);
    for (int r = 0; r < rows; ++r) {
        double s = b.empty() ? 0.0 : b[r];
        for (int i = 0; i < n; ++i) s += w[size_t(r) * n + i] * x[i];
        y[r] = s;
    }
    return y;
}

}  // namespace

Vec log_softmax(const Vec &row) {
    // With the maximum subtracted the largest exponent is 0, so exp cannot overflow. The row must
    // not be empty.
    const double m = *std::max_element(row.begin(), row.end());
    double s = 0.0;
    for (double v : row) s += std::exp(v - m);
    Vec out(row.size());
    for (size_t i = 0; i < row.size(); ++i) out[i] = row[i] - m - std::log(s);
    return out;
}

std::vector<Emitted> ctc_greedy(const Vec &logprobs, int frames, int n, int blank) {
    std::vector<Emitted> out;
    int prev = -1;
    for (int t = 0; t < frames; ++t) {
        const Vec row(logprobs.begin() + size_t(t) * n, logprobs.begin() + size_t(t + 1) * n);
        const int c = argmax(row, 0, n);
        // prev records blanks too, so a blank separates repeats: with blank 0, the classes 5 5 0 5
        // give two tokens, at frames 0 and 3.
        if (c != blank && c != prev) out.push_back({c, std::exp(row[c]), t, 1});
        prev = c;
    }
    return out;
}

LstmState zero_state(const Predictor &p) {
    LstmState s;
    for (const Lstm &l : p.layers) {
        s.h.emplace_back(l.n_hidden, 0.0);
        s.c.emplace_back(l.n_hidden, 0.0);
    }
    return s;
}

LstmState predictor_step(const Predictor &p, int token, const LstmState &in) {
    const int e = p.layers[0].n_in;
    Vec x(e, 0.0);
    if (token >= 0) x.assign(p.embed.begin() + size_t(token) * e, p.embed.begin() + size_t(token + 1) * e);
    LstmState out = in;
    for (size_t li = 0; li < p.layers.size(); ++li) {
        const Lstm &l = p.layers[li];
        const int H = l.n_hidden;
        // The 4 * H rows stack input gate, forget gate, candidate and output gate. The bias enters
        // here only, so the recurrent product below gets none.
        const Vec a = affine(l.wx, l.bias, x, 4 * H);
        const Vec b = affine(l.wh, {}, in.h[li], 4 * H);
        for (int k = 0; k < H; ++k) {
            const double i = sigm(a[k] + b[k]), f = sigm(a[H + k] + b[H + k]);
            const double g = std::tanh(a[2 * H + k] + b[2 * H + k]), o = sigm(a[3 * H + k] + b[3 * H + k]);
            out.c[li][k] = f * in.c[li][k] + i * g;
            out.h[li][k] = o * std::tanh(out.c[li][k]);
        }
        x = out.h[li];
    }
    return out;
}

Vec joint(const Joint &j, const Vec &frame, const Vec &g) {
    const Vec f = affine(j.enc_w, j.enc_b, frame, j.hidden);
    const Vec q = affine(j.pred_w, j.pred_b, g, j.hidden);
    Vec a(j.hidden);
    for (int k = 0; k < j.hidden; ++k) {
        const double z = f[k] + q[k];
        // Any name other than "relu" or "sigmoid" selects tanh.
        a[k] = j.activation == "relu" ? std::max(0.0, z) : j.activation == "sigmoid" ? sigm(z) : std::tanh(z);
    }
    return affine(j.out_w, j.out_b, a, j.n_out);
}

double entropy_confidence(const Vec &logits) {
    const size_t n = logits.size();
    if (n <= 1) return 1.0;
    const Vec lp = log_softmax(logits);
    double h = 0.0;
    // Entropy scaled by its maximum log(n): equal logits give about 0, one dominant logit about 1.
    // The 1e-10 keeps the log finite when a probability underflows to 0.
    for (double v : lp) h -= std::exp(v) * std::log(std::exp(v) + 1e-10);
    return 1.0 - h / std::log(double(n));
}

Decoded rnnt_greedy(const Predictor &p, const Joint &j, const std::vector<Vec> &frames, const Greedy &g) {
    Decoded d;
    const int T = int(frames.size());
    // Bounds the loop when max_symbols is 0 and a frame never yields a blank; 100 frames allow 16
    // * 164 = 2624 iterations.
    const int cap = 16 * (T + 64);
    LstmState state = zero_state(p);
    int last = -1, t = 0, emitted_here = 0;
    while (t < T) {
        if (d.iterations == cap) {
            d.capped = true;
            break;
        }
        ++d.iterations;
        const LstmState next = predictor_step(p, last, state);
        const Vec logits = joint(j, frames[t], next.h.back());
        const Vec tokens(logits.begin(), logits.begin() + g.vocab);
        const int k = argmax(tokens, 0, g.vocab);
        if (k == g.blank) {
            ++t;
            emitted_here = 0;
            continue;
        }
        d.tokens.push_back({k, entropy_confidence(tokens), t, 1});
        state = next;
        last = k;
        if (g.max_symbols > 0 && ++emitted_here == g.max_symbols) {
            ++t;
            emitted_here = 0;
        }
    }
    return d;
}

Decoded tdt_greedy(const Predictor &p, const Joint &j, const std::vector<Vec> &frames, const Greedy &g) {
    Decoded d;
    const int T = int(frames.size());
    const int E = int(g.durations.size());
    const int cap = 16 * (T + 64);
    LstmState state = zero_state(p);
    int last = -1, t = 0, count = 0;
    long budget = long(g.max_symbols) * T;
    while (t < T && d.iterations < cap) {
        if (g.global_budget && budget == 0) break;
        ++d.iterations;
        const LstmState next = predictor_step(p, last, state);
        const Vec logits = joint(j, frames[t], next.h.back());
        const Vec tokens(logits.begin(), logits.begin() + g.vocab);
        const int k = argmax(tokens, 0, g.vocab);
        // Duration scores follow the vocab token scores. With durations {0, 1, 2} and the best
        // score at vocab + 2, dur is 2. A single entry is used without reading any scores.
        const int dur = g.durations[E < 2 ? 0 : argmax(logits, g.vocab, g.vocab + E) - g.vocab];
        const bool blank = k == g.blank;
        if (!blank) {
            d.tokens.push_back({k, entropy_confidence(tokens), t, dur});
            state = next;
            last = k;
        }
        if (g.global_budget) {
            --budget;
            // A blank with duration 0 would repeat the same step, as neither state nor frame
            // changes, so it moves one frame.
            t += (blank && dur == 0) ? 1 : dur;
            continue;
        }
        if (dur > 0) {
            t += dur;
            count = 0;
            continue;
        }
        ++count;
        if (g.max_symbols == 0) continue;
        if (count >= g.max_symbols) {
            ++t;
            count = 0;
        } else if (blank && d.iterations + (g.max_symbols - count) < cap) {
            // After a zero-duration blank the remaining steps on this frame would all be
            // identical, so they are charged at once: limit 10 and count 3 add 7 iterations. Close
            // to the cap they run singly instead, so the cap still falls mid-frame.
            d.iterations += g.max_symbols - count;
            ++t;
            count = 0;
        }
    }
    d.capped = !g.global_budget && t < T;
    return d;
}

}  // namespace reference
