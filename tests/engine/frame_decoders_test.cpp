// Greedy CTC, the host LSTM and joint networks and greedy RNN-T and TDT,
// against the double-precision reference and on rigged networks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "decode/ctc_greedy.h"
#include "decode/transducer.h"
#include "transducer_reference.h"

namespace {

using auralith::DecodedToken;
using reference::Vec;

// Absolute tolerance for comparing single-precision results with the double-precision reference.
// It suits values of the order of one, such as the scores, logits and LSTM states compared here.
constexpr double kTol = 1e-4;

// Takes the generator by reference and advances it by n draws, so a caller's sequence of calls
// decides which values each vector gets. Adding, dropping or reordering calls changes everything
// drawn afterwards from the same generator.
std::vector<float> random_floats(std::mt19937 &rng, size_t n, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}
Vec widen(const std::vector<float> &v) { return Vec(v.begin(), v.end()); }

// The size check has to come first, since the loop indexes want by the length of got. A failed
// ASSERT returns from this helper only, so the calling test carries on with its remaining checks.
void expect_same_tokens(const std::vector<DecodedToken> &got, const std::vector<reference::Emitted> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << i;
        EXPECT_NEAR(got[i].score, want[i].score, kTol) << i;
    }
}

// Rows whose best class is the given one (blank 0 of n classes).
std::vector<float> rows_of(const std::vector<int> &best, int n) {
    // The table is row-major, with every cell at -5 and one cell a row raised to -0.1. For best
    // {5, 0} and n = 8 the raised cells are 5 and 8. The rows aren't normalised to sum to one, and
    // the decoder is expected to take the values as they are.
    std::vector<float> lp(best.size() * size_t(n), -5.0f);
    for (size_t t = 0; t < best.size(); ++t) lp[t * size_t(n) + size_t(best[t])] = -0.1f;
    return lp;
}

// In the first case, frames 0 and 1 merge into one token 5 at frame 0. The blank at frame 2 ends
// that run, so the 5 at frame 3 is a new token, and the two 7s merge at frame 4. The reported
// frame is thus the first of a run.
TEST(CtcGreedy, RiggedRows) {
    struct Case {
        const char *what;
        std::vector<int> best;
        int blank;
        std::vector<std::pair<int, int>> want;  // id, frame
    } cases[] = {
        {"blank separates repeats", {5, 5, 0, 5, 7, 7}, 0, {{5, 0}, {5, 3}, {7, 4}}},
        {"a run merges", {3, 3, 3, 3}, 0, {{3, 0}}},
        {"blank run only", {0, 0, 0}, 0, {}},
        {"blank last class", {7, 2, 7, 2, 2}, 7, {{2, 1}, {2, 3}}},
        {"blank first frame then token", {0, 1, 0, 0, 1}, 0, {{1, 1}, {1, 4}}},
    };
    for (const Case &c : cases) {
        std::vector<DecodedToken> out;
        // The temporary from rows_of lives until the end of this full expression, so its data
        // pointer stays valid for the whole call.
        ASSERT_EQ(auralith::ctc_greedy_decode(rows_of(c.best, 8).data(), int32_t(c.best.size()), 8, c.blank, out), 0)
            << c.what;
        ASSERT_EQ(out.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].id, c.want[i].first) << c.what;
            EXPECT_EQ(out[i].frame, c.want[i].second) << c.what;
            // Duration stays 1 even for the run of four 3s: merged frames aren't counted into it.
            EXPECT_EQ(out[i].duration, 1) << c.what;
            // The score is a probability, the exponential of the log value, here about 0.905. All
            // winning cells hold the same -0.1, so this check can't tell which frame of a run
            // supplied the score.
            EXPECT_NEAR(out[i].score, std::exp(-0.1f), 1e-6) << c.what;
        }
    }
}

// Comparisons with NaN are false, so a search that starts from its first element could get stuck
// on a leading NaN. The second row demands index 3, past two NaNs, and a row of nothing but NaN
// still has to give the valid index 0.
TEST(CtcGreedy, FirstMaximumWinsAndNanNever) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(auralith::first_argmax(std::vector<float>{0.f, 2.f, 1.f, 2.f}.data(), 4), 1);
    EXPECT_EQ(auralith::first_argmax(std::vector<float>{nan, -1.f, nan, -0.5f}.data(), 4), 3);
    EXPECT_EQ(auralith::first_argmax(std::vector<float>{nan, nan}.data(), 2), 0);
    // A tie between a token and the blank goes to the lower index.
    const std::vector<float> tie = {-1.f, -0.5f, -0.5f};
    std::vector<DecodedToken> out;
    // Classes 1 and 2 tie at -0.5. With blank 2 the lower index is a token and is emitted; with
    // blank 1, in the second call, the same index is the blank and nothing comes out.
    ASSERT_EQ(auralith::ctc_greedy_decode(tie.data(), 1, 3, 2, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 1);
    out.clear();
    ASSERT_EQ(auralith::ctc_greedy_decode(tie.data(), 1, 3, 1, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(CtcGreedy, RandomLogitsMatchTheReference) {
    std::mt19937 rng(7);
    const int T = 40, N = 9, blank = 8;
    std::vector<float> x = random_floats(rng, size_t(T * N), 3.0f);
    // Raises the blank in 14 of the 40 frames from the range -3..3 to 1..7. It then wins often but
    // not by force, which leaves a mix of tokens, repeats and blanks.
    for (int t = 0; t < T; t += 3) x[size_t(t * N + blank)] += 4.0f;  // blank runs between tokens
    Vec ref_lp;
    // The reference rows must be computed before log_softmax_rows runs, because that call
    // overwrites x in place and the raw logits are gone afterwards.
    for (int t = 0; t < T; ++t) {
        const Vec row = reference::log_softmax(Vec(x.begin() + t * N, x.begin() + (t + 1) * N));
        ref_lp.insert(ref_lp.end(), row.begin(), row.end());
    }
    auralith::log_softmax_rows(x.data(), T, N);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], ref_lp[i], kTol) << i;
    std::vector<DecodedToken> out;
    ASSERT_EQ(auralith::ctc_greedy_decode(x.data(), T, N, blank, out), 0);
    // Guards against an empty agreement: two decoders that both emit almost nothing would match
    // without proving much.
    EXPECT_GT(out.size(), 5u);
    expect_same_tokens(out, reference::ctc_greedy(ref_lp, T, N, blank));
}

// Four separate refusals, each returning 1: no data, no frames, a blank equal to the class count
// and a negative blank. The valid class range for 3 classes is 0 to 2. None of them may leave a
// token in out.
TEST(CtcGreedy, RefusesWhatItCannotRead) {
    const std::vector<float> x(6, 0.f);
    std::vector<DecodedToken> out;
    EXPECT_EQ(auralith::ctc_greedy_decode(nullptr, 2, 3, 0, out), 1);
    EXPECT_EQ(auralith::ctc_greedy_decode(x.data(), 0, 3, 0, out), 1);
    EXPECT_EQ(auralith::ctc_greedy_decode(x.data(), 2, 3, 3, out), 1);
    EXPECT_EQ(auralith::ctc_greedy_decode(x.data(), 2, 3, -1, out), 1);
    EXPECT_TRUE(out.empty());
}

TEST(CtcGreedy, TokenTimes) {
    int64_t t0 = 0, t1 = 0;
    // The token starts at frame 3 and lasts 2 frames of 80 ms, with an offset of 1000 ms: 1000 + 3
    // * 80 = 1240 and 1000 + 5 * 80 = 1400.
    auralith::token_span_ms({4, 0.5f, 3, 2}, 80.0, 1000, t0, t1);
    EXPECT_EQ(t0, 1240);
    EXPECT_EQ(t1, 1400);
    // A frame length that isn't a whole number shows the rounding: 13.33 becomes 13, and 26.67
    // becomes 26 rather than 27, so times are cut down to whole milliseconds.
    auralith::token_span_ms({4, 0.5f, 1, 1}, 40.0 / 3.0, 0, t0, t1);
    EXPECT_EQ(t0, 13);
    EXPECT_EQ(t1, 26);
}

// A random transducer: predictor of two layers (embedding width 5, hidden
// 8), joint of width 7 over frames of width 6, vocabulary 5 + blank.
struct Net {
    // The host networks hold the weights as float, and the reference ones hold the same values
    // widened to double. Both sides therefore start from equal numbers, and a mismatch comes from
    // the computation and not from the weights.
    auralith::HostPredictor pred;
    auralith::HostJoint joint;
    reference::Predictor rpred;
    reference::Joint rjoint;

    Net(uint32_t seed, int n_durations, const char *activation = "tanh") {
        std::mt19937 rng(seed);
        const int V = 6, E = 5, P = 8, D = 6, J = 7;
        pred.vocab = V;
        pred.embed = random_floats(rng, size_t(V * E), 1.0f);
        for (int l = 0; l < 2; ++l) {
            auralith::LstmLayer layer;
            // The first layer reads the embedding and the second reads the first layer's output,
            // so n_in is 5 and then 8. With four gates of 8 units, wx holds 160 and then 256
            // values, while wh holds 256 in both layers.
            layer.n_in = l == 0 ? E : P;
            layer.n_hidden = P;
            layer.wx = random_floats(rng, size_t(4 * P * layer.n_in), 0.6f);
            layer.wh = random_floats(rng, size_t(4 * P * P), 0.6f);
            layer.bias = random_floats(rng, size_t(4 * P), 0.3f);
            pred.layers.push_back(layer);
            rpred.layers.push_back({layer.n_in, P, widen(layer.wx), widen(layer.wh), widen(layer.bias)});
        }
        rpred.vocab = V;
        rpred.embed = widen(pred.embed);
        // Duration logits follow the vocabulary logits in the same output row. With 4 durations
        // n_out is 10: indices 0 to 5 are classes, with the blank at 5, and 6 to 9 are durations.
        joint.enc_dim = D, joint.pred_dim = P, joint.hidden = J, joint.n_out = V + n_durations;
        joint.activation = activation;
        joint.enc_w = random_floats(rng, size_t(J * D), 0.8f);
        joint.enc_b = random_floats(rng, size_t(J), 0.2f);
        joint.pred_w = random_floats(rng, size_t(J * P), 0.8f);
        joint.pred_b = random_floats(rng, size_t(J), 0.2f);
        joint.out_w = random_floats(rng, size_t(joint.n_out * J), 1.5f);
        joint.out_b = random_floats(rng, size_t(joint.n_out), 0.2f);
        // This has to happen before rjoint copies the biases below, or the two joints would differ
        // in the blank logit.
        joint.out_b[size_t(V - 1)] += 0.6f;  // the blank wins now and then
        rjoint = {D,
                  P,
                  J,
                  joint.n_out,
                  activation,
                  widen(joint.enc_w),
                  widen(joint.enc_b),
                  widen(joint.pred_w),
                  widen(joint.pred_b),
                  widen(joint.out_w),
                  widen(joint.out_b)};
    }
};

// Uses a generator of its own, so the frames depend only on the seed and sizes passed in and stay
// the same when Net draws a different number of weights.
std::vector<float> random_frames(uint32_t seed, int T, int D) {
    std::mt19937 rng(seed);
    return random_floats(rng, size_t(T * D), 2.0f);
}
// Cuts the flat row-major buffer into one vector a frame, widened to double: row t covers the
// values from t * D up to, but not including, (t + 1) * D.
std::vector<Vec> frame_rows(const std::vector<float> &f, int T, int D) {
    std::vector<Vec> rows;
    for (int t = 0; t < T; ++t) rows.emplace_back(f.begin() + t * D, f.begin() + (t + 1) * D);
    return rows;
}

TEST(HostTransducer, PredictorStepMatchesTheReference) {
    Net net(11, 0);
    ASSERT_EQ(auralith::check_host_predictor(net.pred, "test"), 0);
    auralith::PredictorState a, b;
    auralith::reset_predictor_state(a, net.pred);
    std::vector<float> scratch;
    reference::LstmState ra = reference::zero_state(net.rpred);
    // The first step feeds zeros, not row 0 of the embedding; then tokens.
    for (int token : {-1, 3, 0, 3, 5}) {
        // a is the state before the step and b receives the state after it. Token 3 appears twice
        // in the list with different histories, so a step that ignored its input state would not
        // match both times.
        const float *top = auralith::predictor_step(net.pred, token, a, b, scratch);
        ASSERT_NE(top, nullptr);
        const reference::LstmState rb = reference::predictor_step(net.rpred, token, ra);
        for (size_t l = 0; l < 2; ++l) {
            for (size_t k = 0; k < 8; ++k) {
                ASSERT_NEAR(b.h[l][k], rb.h[l][k], kTol) << token;
                ASSERT_NEAR(b.c[l][k], rb.c[l][k], kTol) << token;
            }
        }
        // The returned pointer is a view of the top layer's hidden vector inside b, not a copy. It
        // is only good while b keeps that storage, so the check comes before the swap.
        EXPECT_EQ(top, b.h[1].data());
        std::swap(a, b);
        ra = rb;
    }
    // A state sized by counts is the network's zero state.
    auralith::PredictorState counted;
    // Starts from a wrong shape, three layers of one non-zero value, so the reset has to both
    // resize and clear to equal the state built from the network.
    counted.h.assign(3, {1.0f});
    auralith::reset_predictor_state(counted, 2, 8);
    auralith::reset_predictor_state(a, net.pred);
    EXPECT_EQ(counted.h, a.h);
    EXPECT_EQ(counted.c, a.c);
    EXPECT_TRUE(auralith::predictor_state_matches(counted, net.pred));
    // Zeros and the embedding of token 0 differ, so the -1 rule is observable.
    auralith::PredictorState zero, from_minus, from_zero;
    auralith::reset_predictor_state(zero, net.pred);
    auralith::predictor_step(net.pred, -1, zero, from_minus, scratch);
    auralith::predictor_step(net.pred, 0, zero, from_zero, scratch);
    EXPECT_NE(from_minus.h[1], from_zero.h[1]);
}

TEST(HostTransducer, JointAndConfidenceMatchTheReference) {
    for (const char *act : {"tanh", "relu", "sigmoid", "other"}) {
        Net net(21, 3, act);
        ASSERT_EQ(auralith::check_host_joint(net.joint, "test"), 0);
        const std::vector<float> frames = random_frames(5, 4, 6);
        std::vector<float> projected, logits, scratch;
        // All encoder frames are projected once, up front, into rows of the joint's hidden width
        // 7. That is why joint_step below is given row t at offset t * 7 and not the raw frame of
        // width 6.
        auralith::project_encoder_frames(net.joint, frames.data(), 4, projected);
        std::mt19937 rng(3);
        const std::vector<float> g = random_floats(rng, 8, 1.0f);
        for (int t = 0; t < 4; ++t) {
            auralith::joint_step(net.joint, projected.data() + t * 7, g.data(), logits, scratch);
            const Vec want = reference::joint(net.rjoint, frame_rows(frames, 4, 6)[size_t(t)], widen(g));
            ASSERT_EQ(logits.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(logits[i], want[i], kTol) << act << " " << i;
            // Only the first 6 of the 9 logits enter the confidence. The 3 duration logits form a
            // separate choice and would distort the entropy over the classes.
            EXPECT_NEAR(auralith::entropy_confidence(logits.data(), 6, scratch),
                        reference::entropy_confidence(Vec(want.begin(), want.begin() + 6)), kTol);
        }
    }
    std::vector<float> scratch;
    // The ends of the scale: equal logits have the greatest entropy and give 0, while one dominant
    // logit gives nearly 1. A single class is expected to give exactly 1, although the largest
    // possible entropy there is zero and can't serve as a divisor.
    EXPECT_NEAR(auralith::entropy_confidence(std::vector<float>{2, 2, 2, 2}.data(), 4, scratch), 0.0, 1e-6);
    EXPECT_EQ(auralith::entropy_confidence(std::vector<float>{-3}.data(), 1, scratch), 1.0f);
    EXPECT_NEAR(auralith::entropy_confidence(std::vector<float>{100, 0, 0, 0}.data(), 4, scratch), 1.0, 1e-6);
}

TEST(HostTransducer, SizesThatDisagreeAreRefused) {
    Net net(1, 0);
    auralith::HostPredictor p = net.pred;
    // Leaves 255 recurrent weights where the second layer needs 4 * 8 * 8 = 256. The copy is
    // restored from net.pred before the next change, so each refusal has one cause.
    p.layers[1].wh.pop_back();
    EXPECT_EQ(auralith::check_host_predictor(p, "test"), 1);
    p = net.pred;
    p.layers[1].n_in = 5;
    EXPECT_EQ(auralith::check_host_predictor(p, "test"), 1);
    auralith::HostJoint j = net.joint;
    j.n_out += 1;  // out_w no longer has n_out rows
    EXPECT_EQ(auralith::check_host_joint(j, "test"), 1);
    auralith::HostTransducer host(net.pred, net.joint);
    const std::vector<float> frames = random_frames(2, 3, 6);
    // The joint takes frames of width 6, so width 5 is refused even though the buffer is large
    // enough to be read that way.
    EXPECT_EQ(host.set_frames(frames.data(), 3, 5), 1);
    EXPECT_EQ(host.set_frames(nullptr, 3, 6), 1);
}

// A max_symbols of 0 has two meanings in the tests below: it lifts the limit in RNN-T and in
// per-frame TDT, but with global_budget set it leaves a budget of zero iterations.
auralith::TransducerOptions options(int vocab, int blank, int max_symbols) {
    auralith::TransducerOptions o;
    o.vocab = vocab;
    o.blank = blank;
    o.max_symbols = max_symbols;
    return o;
}

TEST(HostTransducer, GreedyRnntMatchesTheReference) {
    for (uint32_t seed : {31u, 32u, 33u}) {
        Net net(seed, 0);
        const int T = 30;
        const std::vector<float> frames = random_frames(seed + 100, T, 6);
        auralith::HostTransducer host(net.pred, net.joint);
        ASSERT_EQ(host.set_frames(frames.data(), T, 6), 0);
        std::vector<DecodedToken> out;
        auralith::TransducerStats stats;
        ASSERT_EQ(auralith::rnnt_greedy_decode(host, T, options(6, 5, 3), out, nullptr, 0, &stats), 0);
        const reference::Decoded want =
            reference::rnnt_greedy(net.rpred, net.rjoint, frame_rows(frames, T, 6), {6, 5, 3, false, {}});
        // The two bounds keep the comparison meaningful. At the limit of 3 symbols a frame, 30
        // frames give at most 90 tokens, so fewer than 90 means that the blank ended at least one
        // frame before the limit did.
        EXPECT_GT(want.tokens.size(), 3u) << seed;
        EXPECT_LT(want.tokens.size(), size_t(3 * T)) << seed;
        expect_same_tokens(out, want.tokens);
        // Equal iteration counts show that both loops took the same number of steps, including the
        // blank steps that leave no trace in the tokens.
        EXPECT_EQ(stats.iterations, want.iterations);
    }
}

TEST(HostTransducer, GreedyTdtMatchesTheReference) {
    for (bool global : {false, true}) {
        for (uint32_t seed : {41u, 42u}) {
            Net net(seed, 4);
            const int T = 30;
            const std::vector<float> frames = random_frames(seed + 100, T, 6);
            auralith::HostTransducer host(net.pred, net.joint);
            ASSERT_EQ(host.set_frames(frames.data(), T, 6), 0);
            auralith::TransducerOptions o = options(6, 5, 2);
            // Position i in this list belongs to logit 6 + i, so its length must match the 4
            // durations given to Net. The reference gets the same list in the same order.
            o.durations = {0, 1, 2, 3};
            o.global_budget = global;
            std::vector<DecodedToken> out;
            auralith::TransducerStats stats;
            ASSERT_EQ(auralith::tdt_greedy_decode(host, T, o, out, &stats), 0);
            const reference::Decoded want =
                reference::tdt_greedy(net.rpred, net.rjoint, frame_rows(frames, T, 6), {6, 5, 2, global, {0, 1, 2, 3}});
            EXPECT_GT(want.tokens.size(), 3u) << seed;
            expect_same_tokens(out, want.tokens);
            EXPECT_EQ(stats.iterations, want.iterations);
        }
    }
}

TEST(HostTransducer, ACarriedStateContinuesTheDecode) {
    Net net(51, 0);
    const int T = 24;
    const std::vector<float> frames = random_frames(151, T, 6);
    auralith::HostTransducer whole(net.pred, net.joint);
    ASSERT_EQ(whole.set_frames(frames.data(), T, 6), 0);
    std::vector<DecodedToken> once;
    ASSERT_EQ(auralith::rnnt_greedy_decode(whole, T, options(6, 5, 4), once), 0);
    ASSERT_GT(once.size(), 2u);

    auralith::TransducerCarry carry;
    carry.state.h.resize(1);  // a state of another shape restarts from zeros
    std::vector<DecodedToken> pieces;
    for (int at : {0, 7, 15}) {
        // The pieces are frames 0-6, 7-14 and 15-23, that is 7, 8 and 9 frames. Unequal lengths
        // keep a mistake in the offset from cancelling out.
        const int n = (at == 15 ? T : at == 0 ? 7 : 15) - at;
        auralith::HostTransducer part(net.pred, net.joint);
        ASSERT_EQ(part.set_frames(frames.data() + at * 6, n, 6), 0);
        // Each piece has a new HostTransducer, so only carry links it to the one before. Passing
        // at as the first frame number makes the frames count from the start of the whole signal,
        // and tokens are appended to pieces from call to call.
        ASSERT_EQ(auralith::rnnt_greedy_decode(part, n, options(6, 5, 4), pieces, &carry, at), 0);
    }
    ASSERT_EQ(pieces.size(), once.size());
    for (size_t i = 0; i < once.size(); ++i) {
        EXPECT_EQ(pieces[i].id, once[i].id);
        EXPECT_EQ(pieces[i].frame, once[i].frame);
        EXPECT_FLOAT_EQ(pieces[i].score, once[i].score);
    }
    EXPECT_EQ(carry.last_token, once.back().id);
}

// A network whose logits a script gives from the frame and the last token;
// counts its predictor steps.
class ScriptNet : public auralith::TransducerNet {
public:
    using Script = std::function<std::vector<float>(int32_t t, int32_t last)>;
    explicit ScriptNet(Script s) : script_(std::move(s)) {}
    // The state is one layer with one value that holds the last token, and -1 means that none has
    // been emitted yet.
    void reset_state(auralith::PredictorState &s) override { s.h.assign(1, {-1.0f}), s.c.assign(1, {0.0f}); }
    bool state_matches(const auralith::PredictorState &s) override { return s.h.size() == 1; }
    // Ignores the incoming state and writes the token into the new one. The returned pointer is
    // what the loop later hands to joint as g, which is how the script learns the last token. Such
    // small integers are exact in float.
    const float *predict(int32_t token, const auralith::PredictorState &, auralith::PredictorState &out) override {
        ++predicts;
        reset_state(out);
        out.h[0][0] = float(token);
        return out.h[0].data();
    }
    bool joint(int32_t t, const float *g, std::vector<float> &out) override {
        out = script_(t, int32_t(g[0]));
        return true;
    }
    int predicts = 0;

private:
    Script script_;
};

// Vocabulary of 4 with the blank 3, then the duration logits.
std::vector<float> pick(int token, int duration_index = -1, int n_durations = 0) {
    // For example, pick(3, 0, 5) gives 9 logits with 5.0 at index 3, the blank, and at index 4,
    // the first duration. The two choices have to be made over separate ranges, 0 to 3 and 4 to 8.
    std::vector<float> v(size_t(4 + n_durations), 0.0f);
    v[size_t(token)] = 5.0f;
    if (duration_index >= 0) v[size_t(4 + duration_index)] = 5.0f;
    return v;
}

TEST(TransducerLoops, RiggedRnntCases) {
    {
        // Always the same token: ten per frame, then the next frame.
        ScriptNet net([](int32_t, int32_t) { return pick(2); });
        std::vector<DecodedToken> out;
        ASSERT_EQ(auralith::rnnt_greedy_decode(net, 3, options(4, 3, 10), out), 0);
        ASSERT_EQ(out.size(), 30u);
        EXPECT_EQ(out[9].frame, 0);
        EXPECT_EQ(out[10].frame, 1);
        EXPECT_EQ(out[29].frame, 2);
    }
    {
        // Without a limit the same model never leaves frame 0: the cap ends it.
        ScriptNet net([](int32_t, int32_t) { return pick(2); });
        std::vector<DecodedToken> out;
        auralith::TransducerStats stats;
        EXPECT_EQ(auralith::rnnt_greedy_decode(net, 3, options(4, 3, 0), out, nullptr, 0, &stats), 8);
        // The cap grows with the input: for 3 frames it is 16 * 67 = 1072 iterations. Reaching it
        // is reported as 8, not as a successful decode.
        EXPECT_EQ(stats.iterations, 16 * (3 + 64));
    }
    {
        // Blank runs cost one iteration a frame and reuse the predictor output.
        ScriptNet net([](int32_t t, int32_t last) { return pick(t == 2 && last == -1 ? 1 : 3); });
        std::vector<DecodedToken> out;
        auralith::TransducerStats stats;
        ASSERT_EQ(auralith::rnnt_greedy_decode(net, 5, options(4, 3, 10), out, nullptr, 0, &stats), 0);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].id, 1);
        EXPECT_EQ(out[0].frame, 2);
        // Frames 0 and 1 take one blank each, frame 2 takes the token and then a blank, and frames
        // 3 and 4 one blank each: 1 + 1 + 2 + 1 + 1 = 6. The predictor runs once for the start and
        // once after the token.
        EXPECT_EQ(stats.iterations, 6);
        EXPECT_EQ(net.predicts, 2);
    }
    {
        // Equal logits: the lower id wins, also over the blank.
        ScriptNet net([](int32_t, int32_t last) {
            return last == -1 ? std::vector<float>{0, 4, 0, 4} : std::vector<float>{0, 0, 0, 9};
        });
        std::vector<DecodedToken> out;
        ASSERT_EQ(auralith::rnnt_greedy_decode(net, 2, options(4, 3, 10), out), 0);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].id, 1);
    }
}

TEST(TransducerLoops, RiggedTdtCases) {
    const std::vector<int32_t> five = {0, 1, 2, 3, 4};
    auto tdt = [&](int max_symbols, bool global) {
        auralith::TransducerOptions o = options(4, 3, max_symbols);
        o.durations = five;
        o.global_budget = global;
        return o;
    };
    {
        // A blank of duration 0 moves on at once and charges the saved iterations.
        ScriptNet net([](int32_t, int32_t) { return pick(3, 0, 5); });
        std::vector<DecodedToken> out;
        auralith::TransducerStats stats;
        ASSERT_EQ(auralith::tdt_greedy_decode(net, 2, tdt(10, false), out, &stats), 0);
        EXPECT_TRUE(out.empty());
        // Each of the 2 frames is charged its full limit of 10, although its first blank already
        // settles it.
        EXPECT_EQ(stats.iterations, 20);
        // With no limit the same frame repeats until the cap.
        EXPECT_EQ(auralith::tdt_greedy_decode(net, 2, tdt(0, false), out, &stats), 8);
    }
    {
        // Tokens of duration 2 skip a frame each and carry their duration.
        ScriptNet net([](int32_t, int32_t) { return pick(1, 2, 5); });
        std::vector<DecodedToken> out;
        ASSERT_EQ(auralith::tdt_greedy_decode(net, 5, tdt(10, false), out), 0);
        // Tokens land on frames 0, 2 and 4, and the next would be at 6, past the end. The last one
        // keeps its duration of 2 although only one frame remains, so durations aren't clipped to
        // the input.
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1].frame, 2);
        EXPECT_EQ(out[2].frame, 4);
        EXPECT_EQ(out[2].duration, 2);
    }
    {
        // Tokens of duration 0 hit the per-frame limit, then the frame moves.
        ScriptNet net([](int32_t, int32_t) { return pick(0, 0, 5); });
        std::vector<DecodedToken> out;
        ASSERT_EQ(auralith::tdt_greedy_decode(net, 2, tdt(3, false), out), 0);
        ASSERT_EQ(out.size(), 6u);
        EXPECT_EQ(out[2].frame, 0);
        EXPECT_EQ(out[3].frame, 1);
    }
    {
        // Global budget: one symbol a frame over three frames, whatever t does.
        ScriptNet net([](int32_t, int32_t) { return pick(0, 0, 5); });
        std::vector<DecodedToken> out;
        auralith::TransducerStats stats;
        ASSERT_EQ(auralith::tdt_greedy_decode(net, 3, tdt(1, true), out, &stats), 0);
        // The budget is 1 symbol times 3 frames. Duration 0 never advances the frame, so the
        // budget alone ends this loop.
        EXPECT_EQ(stats.iterations, 3);
        EXPECT_EQ(out.size(), 3u);
        out.clear();
        // A zero budget is a normal, empty decode that returns 0. The out.clear() above is needed
        // so that the three earlier tokens don't fail the empty check.
        ASSERT_EQ(auralith::tdt_greedy_decode(net, 3, tdt(0, true), out, &stats), 0);
        EXPECT_EQ(stats.iterations, 0);
        EXPECT_TRUE(out.empty());
    }
    {
        // A single duration needs no duration logit choice.
        ScriptNet net([](int32_t, int32_t) { return pick(1, 0, 1); });
        auralith::TransducerOptions o = options(4, 3, 10);
        o.durations = {1};
        std::vector<DecodedToken> out;
        ASSERT_EQ(auralith::tdt_greedy_decode(net, 4, o, out), 0);
        EXPECT_EQ(out.size(), 4u);
    }
}

TEST(TransducerLoops, BadOptionsAreRefused) {
    ScriptNet net([](int32_t, int32_t) { return pick(3, 0, 2); });
    std::vector<DecodedToken> out;
    auralith::TransducerOptions o = options(4, 3, 10);
    // Code 1 stands for arguments refused before decoding: an empty or negative duration list, no
    // frames, or a blank of 4 outside a vocabulary of 4.
    EXPECT_EQ(auralith::tdt_greedy_decode(net, 3, o, out), 1);  // no durations
    o.durations = {1, -1};
    EXPECT_EQ(auralith::tdt_greedy_decode(net, 3, o, out), 1);  // would walk backwards
    EXPECT_EQ(auralith::rnnt_greedy_decode(net, 0, options(4, 3, 10), out), 1);
    EXPECT_EQ(auralith::rnnt_greedy_decode(net, 3, options(4, 4, 10), out), 1);
    // A network that answers fewer logits than the vocabulary fails the step.
    ScriptNet short_net([](int32_t, int32_t) { return std::vector<float>{1, 2}; });
    // The options are valid here, so the failure shows up only once the joint answers 2 logits
    // instead of 4. It returns 8, the same code as the iteration cap, and emits nothing.
    EXPECT_EQ(auralith::rnnt_greedy_decode(short_net, 3, options(4, 3, 10), out), 8);
    EXPECT_TRUE(out.empty());
}

}  // namespace
