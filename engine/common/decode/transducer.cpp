/*
 * Runs an LSTM predictor and a joint network in plain host loops, and holds the RNN-T and TDT
 * greedy loops that drive any TransducerNet. The size checks belong before everything else, since
 * the arithmetic indexes the weights without bounds tests. Encoder frames are projected once by
 * set_frames; after that each iteration takes a predictor output, evaluates the joint for one
 * frame and picks a token. A predictor step runs only at the start and after an emitted token,
 * because a blank leaves the predictor's input and state unchanged. Both loops share the Walk
 * record and are bounded by an iteration cap.
 */
#include "decode/transducer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace auralith {
namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// y[r] = sum_i w[r * n + i] x[i] (+ b[r]) for r < rows.
void matvec_add(const float *w, const float *x, int64_t rows, int64_t n, float *y) {
    // The products are added to what y already holds, so callers first fill y with the bias or
    // with another term of the sum.
    for (int64_t r = 0; r < rows; ++r) {
        const float *row = w + r * n;
        float acc = 0.0f;
        for (int64_t i = 0; i < n; ++i) acc += row[i] * x[i];
        y[r] += acc;
    }
}

// Widening before the multiplication keeps products of two int32 sizes from overflowing.
size_t sz(int64_t a, int64_t b = 1) { return size_t(a) * size_t(b); }

// True means a mismatch, already logged. In the callers' || chains the first mismatch ends the
// chain, so one message is logged per check.
bool bad_size(const char *owner, const char *what, size_t got, size_t want) {
    if (got == want) return false;
    auralith_log(AURALITH_LOG_ERROR, "%s: %s has %zu values, expected %zu", owner, what, got, want);
    return true;
}

}  // namespace

auralith_status check_host_predictor(const HostPredictor &p, const char *owner) {
    if (p.vocab < 1 || p.layers.empty()) {
        auralith_log(AURALITH_LOG_ERROR, "%s: predictor needs a vocabulary and at least one layer", owner);
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    int32_t in = p.layers.front().n_in;
    if (bad_size(owner, "predictor embedding", p.embed.size(), sz(p.vocab, in)))
        return AURALITH_STATUS_INVALID_ARGUMENT;
    // in is the width the next layer must accept: the embedding width at first, then the hidden
    // size of the layer before.
    for (const LstmLayer &l : p.layers) {
        const int64_t h = l.n_hidden;
        if (l.n_in != in || h < 1 || in < 1) {
            auralith_log(AURALITH_LOG_ERROR, "%s: predictor layer of width %d follows width %d", owner, l.n_in, in);
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
        // Four gates are stacked in each matrix. With in = 2 and h = 3 there are 12 rows, so Wx
        // has 24 values, Wh 36 and the bias 12.
        if (bad_size(owner, "LSTM Wx", l.wx.size(), sz(4 * h, in)) ||
            bad_size(owner, "LSTM Wh", l.wh.size(), sz(4 * h, h)) ||
            bad_size(owner, "LSTM bias", l.bias.size(), sz(4 * h))) {
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
        in = l.n_hidden;
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_host_joint(const HostJoint &j, const char *owner) {
    if (j.enc_dim < 1 || j.pred_dim < 1 || j.hidden < 1 || j.n_out < 1) {
        auralith_log(AURALITH_LOG_ERROR, "%s: joint sizes must be positive", owner);
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    if (bad_size(owner, "joint encoder weight", j.enc_w.size(), sz(j.hidden, j.enc_dim)) ||
        bad_size(owner, "joint encoder bias", j.enc_b.size(), sz(j.hidden)) ||
        bad_size(owner, "joint predictor weight", j.pred_w.size(), sz(j.hidden, j.pred_dim)) ||
        bad_size(owner, "joint predictor bias", j.pred_b.size(), sz(j.hidden)) ||
        bad_size(owner, "joint output weight", j.out_w.size(), sz(j.n_out, j.hidden)) ||
        bad_size(owner, "joint output bias", j.out_b.size(), sz(j.n_out))) {
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    return AURALITH_STATUS_OK;
}

void reset_predictor_state(PredictorState &state, const HostPredictor &p) {
    state.h.assign(p.layers.size(), {});
    state.c.assign(p.layers.size(), {});
    for (size_t i = 0; i < p.layers.size(); ++i) {
        state.h[i].assign(size_t(p.layers[i].n_hidden), 0.0f);
        state.c[i].assign(size_t(p.layers[i].n_hidden), 0.0f);
    }
}

// Negative counts are taken as zero, as a cast to size_t would turn them into huge sizes.
void reset_predictor_state(PredictorState &state, int32_t n_layers, int32_t n_hidden) {
    const size_t layers = size_t(std::max(n_layers, 0));
    state.h.assign(layers, std::vector<float>(size_t(std::max(n_hidden, 0)), 0.0f));
    state.c.assign(layers, std::vector<float>(size_t(std::max(n_hidden, 0)), 0.0f));
}

// Compares shapes only; the values in the state play no part.
bool predictor_state_matches(const PredictorState &state, const HostPredictor &p) {
    if (state.h.size() != p.layers.size() || state.c.size() != p.layers.size()) return false;
    for (size_t i = 0; i < p.layers.size(); ++i) {
        const size_t h = size_t(p.layers[i].n_hidden);
        if (state.h[i].size() != h || state.c[i].size() != h) return false;
    }
    return true;
}

void lstm_layer_step(const LstmLayer &l, const float *x, const float *h_in, const float *c_in, float *h_out,
                     float *c_out, float *gates) {
    const int64_t H = l.n_hidden;
    // The bias goes in first because both products below are added on top of it.
    std::copy(l.bias.begin(), l.bias.end(), gates);
    matvec_add(l.wx.data(), x, 4 * H, l.n_in, gates);
    matvec_add(l.wh.data(), h_in, 4 * H, H, gates);
    for (int64_t k = 0; k < H; ++k) {
        // The gates lie one after another in blocks of H. With H = 2, indexes 0-1 are input, 2-3
        // forget, 4-5 cell and 6-7 output.
        const float in = sigmoid(gates[size_t(k)]), forget = sigmoid(gates[size_t(H + k)]);
        const float cell = std::tanh(gates[size_t(2 * H + k)]), out = sigmoid(gates[size_t(3 * H + k)]);
        c_out[k] = forget * c_in[k] + in * cell;
        // Uses the new cell value, so c_out[k] has to be written first.
        h_out[k] = out * std::tanh(c_out[k]);
    }
}

const float *predictor_step(const HostPredictor &p, int32_t token, const PredictorState &in, PredictorState &out,
                            std::vector<float> &scratch) {
    // The step reads in while it writes out, so the two must differ.
    if (p.layers.empty() || &in == &out || !predictor_state_matches(in, p)) return nullptr;
    // Old values in out don't matter, as every layer's h and c are overwritten below; only the
    // shape has to fit.
    if (!predictor_state_matches(out, p)) reset_predictor_state(out, p);
    // scratch holds the input row, then the gates of the widest layer.
    const size_t n_in = size_t(p.layers.front().n_in);
    size_t widest = 0;
    for (const LstmLayer &l : p.layers) widest = std::max(widest, size_t(4 * l.n_hidden));
    // Sized before x and gates are taken, since a resize could move the buffer under them. The
    // input row stays apart from the gates because layer 0 still reads it while its gates are
    // filled.
    scratch.resize(n_in + widest);
    float *x = scratch.data(), *gates = x + n_in;
    // A token outside the vocabulary, such as the -1 that starts a decode, feeds a zero row.
    if (token >= 0 && token < p.vocab) {
        std::copy_n(p.embed.begin() + ptrdiff_t(size_t(token) * n_in), n_in, x);
    } else {
        std::fill_n(x, n_in, 0.0f);
    }
    const float *cur = x;
    // Each layer's new hidden vector is the next layer's input. The pointer returned is the last
    // of these and lives in out, so it holds only until out is stepped into or resized.
    for (size_t i = 0; i < p.layers.size(); ++i) {
        lstm_layer_step(p.layers[i], cur, in.h[i].data(), in.c[i].data(), out.h[i].data(), out.c[i].data(), gates);
        cur = out.h[i].data();
    }
    return cur;
}

// The encoder's half of the joint doesn't depend on the predictor, so one projection per frame
// serves every symbol tried on that frame.
void project_encoder_frames(const HostJoint &j, const float *frames, int32_t T, std::vector<float> &out) {
    out.resize(sz(T, j.hidden));
    for (int32_t t = 0; t < T; ++t) {
        float *row = out.data() + sz(t, j.hidden);
        std::copy(j.enc_b.begin(), j.enc_b.end(), row);
        matvec_add(j.enc_w.data(), frames + sz(t, j.enc_dim), j.hidden, j.enc_dim, row);
    }
}

void joint_step(const HostJoint &j, const float *projected, const float *g, std::vector<float> &out,
                std::vector<float> &scratch) {
    // Works on a copy, because the projected row is read again when another symbol is tried on the
    // same frame. g must hold pred_dim values.
    scratch.assign(projected, projected + j.hidden);
    for (int32_t k = 0; k < j.hidden; ++k) scratch[size_t(k)] += j.pred_b[size_t(k)];
    matvec_add(j.pred_w.data(), g, j.hidden, j.pred_dim, scratch.data());
    for (float &z : scratch) {
        if (j.activation == "relu")
            z = std::max(z, 0.0f);
        else if (j.activation == "sigmoid")
            z = sigmoid(z);
        else
            z = std::tanh(z);
    }
    out.assign(j.out_b.begin(), j.out_b.end());
    matvec_add(j.out_w.data(), scratch.data(), j.n_out, j.hidden, out.data());
}

float entropy_confidence(const float *x, int32_t n, std::vector<float> &scratch) {
    if (n <= 1) return 1.0f;
    // Subtracting the maximum makes the largest exponential exactly 1, so none overflows and the
    // sum is at least 1.
    const float m = x[first_argmax(x, n)];
    scratch.resize(size_t(n));
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        scratch[size_t(i)] = std::exp(x[i] - m);
        sum += scratch[size_t(i)];
    }
    const float inv = float(1.0 / sum);
    double h = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double p = double(scratch[size_t(i)] * inv);
        // The small term keeps the logarithm finite when a probability has underflowed to 0.
        h -= p * std::log(p + 1e-10);
    }
    // Dividing by ln n scales the entropy to the vocabulary: two equal logits give H = ln 2 and
    // confidence 0, one dominant logit gives nearly 1. For n = 1 the divisor would be 0, hence the
    // early return.
    return float(1.0 - h / std::log(double(n)));
}

auralith_status HostTransducer::set_frames(const float *frames, int32_t T, int32_t D) {
    if (!frames || T < 1 || D != joint_.enc_dim) return AURALITH_STATUS_INVALID_ARGUMENT;
    project_encoder_frames(joint_, frames, T, projected_);
    frames_ = T;
    return AURALITH_STATUS_OK;
}

bool HostTransducer::joint(int32_t t, const float *g, std::vector<float> &out) {
    // Until set_frames has succeeded frames_ is 0, so every t is refused.
    if (t < 0 || t >= frames_ || !g) return false;
    joint_step(joint_, projected_.data() + sz(t, joint_.hidden), g, out, scratch_);
    return true;
}

namespace {

// The decode's moving parts shared by both loops.
struct Walk {
    Walk(TransducerNet &n, const TransducerOptions &o) : net(n), opt(o) {}
    TransducerNet &net;
    const TransducerOptions &opt;
    // committed is the state before last has been fed, and candidate the state after it. A decode
    // can therefore be resumed from committed and last alone, by feeding last again.
    PredictorState committed, candidate;
    int32_t last = -1;
    bool need_step = true;
    const float *g = nullptr;
    std::vector<float> logits, scratch;
    int64_t iterations = 0;

    auralith_status evaluate(int32_t t, int32_t n_out) {
        // g stays valid over a run of blanks, so only the joint is evaluated again for the next
        // frame.
        if (need_step) {
            g = net.predict(last, committed, candidate);
            if (!g) {
                auralith_log(AURALITH_LOG_ERROR, "%s: predictor step failed", opt.component);
                return AURALITH_STATUS_BACKEND_ERROR;
            }
            need_step = false;
        }
        // TDT asks for vocab plus one logit per duration; a shorter result would let the choice
        // read past the end.
        if (!net.joint(t, g, logits) || int64_t(logits.size()) < n_out) {
            auralith_log(AURALITH_LOG_ERROR, "%s: joint step failed", opt.component);
            return AURALITH_STATUS_BACKEND_ERROR;
        }
        return AURALITH_STATUS_OK;
    }
    int32_t choose() {
        // Only the first vocab logits compete here; TDT's duration logits come after them and are
        // picked separately.
        return opt.chooser ? opt.chooser->choose(logits.data(), opt.vocab, opt.blank)
                           : first_argmax(logits.data(), opt.vocab);
    }
    // Appends a token and makes its predictor state the committed one.
    void emit(int32_t k, int32_t frame, int32_t duration, std::vector<DecodedToken> &out) {
        // The confidence covers the token logits only and is taken now, before the next evaluation
        // replaces them.
        out.push_back({k, entropy_confidence(logits.data(), opt.vocab, scratch), frame, duration});
        std::swap(committed, candidate);
        if (opt.chooser) opt.chooser->advance(k);
        last = k;
        need_step = true;
    }
};

// The stop question, once per frame the walk reaches.
struct StopAsk {
    const TransducerOptions &opt;
    int64_t asked = -1;
    bool operator()(int64_t t) {
        // asked starts at -1, so frame 0 is asked too, while further symbols on the same frame
        // don't repeat the question.
        if (!opt.stop || t == asked) return false;
        asked = t;
        return opt.stop();
    }
};

bool bad_options(const TransducerOptions &opt, int32_t T) {
    return T < 1 || opt.vocab < 1 || opt.blank < 0 || opt.blank >= opt.vocab || opt.max_symbols < 0;
}

}  // namespace

auralith_status rnnt_greedy_decode(TransducerNet &net, int32_t T, const TransducerOptions &opt,
                                   std::vector<DecodedToken> &out, TransducerCarry *carry, int32_t frame_offset,
                                   TransducerStats *stats) {
    if (bad_options(opt, T)) return AURALITH_STATUS_INVALID_ARGUMENT;
    Walk w(net, opt);
    // The carried token is fed again from the carried state by the first evaluation, as need_step
    // starts true.
    if (carry && net.state_matches(carry->state)) {
        w.committed = carry->state;
        w.last = carry->last_token;
    } else {
        net.reset_state(w.committed);
    }
    net.reset_state(w.candidate);
    // For T = 100 the cap is 16 x 164 = 2624 iterations; the added 64 leaves very short inputs
    // room as well. It also ends a decode without a symbol limit that never meets a blank.
    const int64_t cap = 16 * (int64_t(T) + 64);
    int32_t t = 0, symbols = 0;
    auralith_status status = AURALITH_STATUS_OK;
    StopAsk stop{opt};
    while (t < T && w.iterations < cap) {
        if (stop(t)) {
            status = AURALITH_STATUS_ABORTED;
            break;
        }
        ++w.iterations;
        if ((status = w.evaluate(t, opt.vocab))) break;
        const int32_t k = w.choose();
        if (k == opt.blank) {
            ++t;
            symbols = 0;
            continue;
        }
        w.emit(k, frame_offset + t, 1, out);
        // With max_symbols = 10 the tenth token on a frame moves the walk on without waiting for a
        // blank.
        if (opt.max_symbols > 0 && ++symbols >= opt.max_symbols) {
            ++t;
            symbols = 0;
        }
    }
    if (stats) stats->iterations = int32_t(std::min<int64_t>(w.iterations, INT32_MAX));
    // Written after a stop or a failed step too, so the carry always matches the tokens already
    // appended to out.
    if (carry) {
        carry->state = w.committed;
        carry->last_token = w.last;
    }
    if (status) return status;
    if (opt.finished)
        opt.finished(w.iterations, out.size());
    else
        auralith_log(AURALITH_LOG_DEBUG, "%s (rnnt): %lld iters, %zu tokens, T_enc=%d", opt.component,
                     (long long)w.iterations, out.size(), T);
    // Stops and failed steps have returned above, so frames left over here mean the cap was
    // reached.
    if (t < T) {
        if (opt.capped)
            opt.capped(cap);
        else
            auralith_log(AURALITH_LOG_ERROR, "%s (rnnt): hit iteration cap (%lld) — pathological logits or loop bug",
                         opt.component, (long long)cap);
        return AURALITH_STATUS_BACKEND_ERROR;
    }
    return AURALITH_STATUS_OK;
}

auralith_status tdt_greedy_decode(TransducerNet &net, int32_t T, const TransducerOptions &opt,
                                  std::vector<DecodedToken> &out, TransducerStats *stats) {
    if (bad_options(opt, T) || opt.durations.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    // A negative duration would walk the frames backwards for ever.
    for (int32_t d : opt.durations) {
        if (d < 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    const int32_t E = int32_t(opt.durations.size());
    const int64_t m = opt.max_symbols;
    Walk w(net, opt);
    net.reset_state(w.committed);
    net.reset_state(w.candidate);
    const int64_t cap = 16 * (int64_t(T) + 64);
    // The budget counts iterations, blanks included: 10 symbols over 50 frames allow 500.
    int64_t remaining = m * T;
    int64_t t = 0, symbols = 0;
    auralith_status status = AURALITH_STATUS_OK;
    StopAsk stop{opt};
    while (true) {
        if (opt.global_budget && remaining < 1) break;
        if (t < T && stop(t)) {
            status = AURALITH_STATUS_ABORTED;
            break;
        }
        ++w.iterations;
        if ((status = w.evaluate(int32_t(t), opt.vocab + E))) break;
        const int32_t k = w.choose();
        // With a single duration there is nothing to choose, so index 0 is taken.
        const int32_t di = E < 2 ? 0 : first_argmax(w.logits.data() + opt.vocab, E);
        const int32_t S = opt.durations[size_t(di)];
        // Emitted before t moves, so the token is stamped with the frame it was found on.
        if (k != opt.blank) w.emit(k, int32_t(t), S, out);
        if (opt.global_budget) {
            // A blank of duration 0 still moves one frame, otherwise the walk would repeat it
            // until the budget ran out. A token of duration 0 stays, so more tokens can follow on
            // the frame.
            t += (k == opt.blank && S == 0) ? 1 : S;
            --remaining;
        } else if (S > 0) {
            t += S;
            symbols = 0;
        } else if (m > 0) {
            // Blanks and tokens of duration 0 both count against the frame's limit. With m = 10,
            // two such tokens and then a blank make symbols 3; the remaining 7 steps are added to
            // the iterations unrun, and the walk goes to the next frame.
            ++symbols;
            if (symbols >= m) {
                ++t;
                symbols = 0;
            } else if (k == opt.blank && w.iterations + (m - symbols) < cap) {
                // The same inputs could only give the blank again.
                w.iterations += m - symbols;
                ++t;
                symbols = 0;
                // The continue below skips the loop's own end test, so the end of the frames is
                // tested here.
                if (t >= T) break;
                continue;
            }
        }
        // t can pass T, as a duration of 4 on the last frame does, hence >= rather than ==.
        if (t >= T || w.iterations >= cap) break;
    }
    if (stats) stats->iterations = int32_t(std::min<int64_t>(w.iterations, INT32_MAX));
    if (status) return status;
    if (opt.finished)
        opt.finished(w.iterations, out.size());
    else
        auralith_log(AURALITH_LOG_DEBUG, "%s: %lld iters, %zu tokens, T_enc=%d", opt.component, (long long)w.iterations,
                     out.size(), T);
    // Under a global budget the symbols may run out before the frames do, which is a normal end;
    // only the per-frame mode takes leftover frames as a failure.
    if (!opt.global_budget && t < T) {
        auralith_log(AURALITH_LOG_ERROR, "%s: hit iteration cap (%lld) — pathological logits or loop bug",
                     opt.component, (long long)cap);
        return AURALITH_STATUS_BACKEND_ERROR;
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
