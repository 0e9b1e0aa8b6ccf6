// The parakeet host networks against the double-precision reference, the
// greedy decoders on weights that script their logits, and the load-time
// checks of the host decoder.
#include "parakeet_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dump_stages.h"
#include "log_capture.h"
#include "parakeet.h"
#include "parakeet_boost.h"
#include "parakeet_stream.h"
#include "runtime/debug_dump.h"
#include "test_threads.h"
#include "transducer_reference.h"

namespace {

using namespace auralith::parakeet;
using reference::Vec;

// Absolute tolerance between the single-precision host code and the double-precision reference. It
// covers predictor states, joint outputs, entropy confidences and token scores. Comparisons of one
// host run with another use tighter bounds or plain equality.
constexpr double kTol = 1e-4;

// Every value of a head: row-major with one row per output, as the file's
// tensors hold them (fastest dimension first).
struct Net {
    int32_t kind = HEAD_TDT;
    // P is the width of the embedding and of each LSTM layer, V the token outputs with the blank
    // at V - 1, L the LSTM layers, D the encoder width and J the joint's hidden width. Head::set
    // copies them into the matching hyperparameters.
    int32_t P = 0, V = 0, L = 0, D = 0, J = 0;
    // Frame advance of each duration output. Empty for RNN-T and CTC heads, which makes E() zero
    // and n_out() equal to V.
    std::vector<int32_t> durations;
    std::string activation = "tanh";
    std::vector<float> embed, enc_w, enc_b, pred_w, pred_b, out_w, out_b;
    // One entry per LSTM layer. Input and hidden weights are 4 * P rows of P values and the bias
    // holds 4 * P values, so a layer's input is as wide as its state.
    std::vector<std::vector<float>> wx, wh, bias;
    int32_t E() const { return int32_t(durations.size()); }
    // Token outputs come first and duration outputs after them. With V = 5 and durations {0, 1, 2}
    // the joint has 8 outputs, and duration i sits at index 5 + i.
    int32_t n_out() const { return V + E(); }
};

// The generator is taken by reference and advances with each call, so the values depend on the
// seed and on everything drawn before.
std::vector<float> random_floats(std::mt19937 &rng, size_t n, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}

// Builds a network whose weights follow from the seed and the sizes. The draws happen in a fixed
// order, so adding, removing or resizing one changes each tensor drawn after it, and with that the
// tokens the tests see.
Net random_net(int32_t kind, int32_t P, int32_t V, int32_t L, int32_t D, int32_t J, std::vector<int32_t> durations,
               const std::string &activation, uint32_t seed) {
    std::mt19937 rng(seed);
    Net n;
    n.kind = kind;
    n.P = P, n.V = V, n.L = L, n.D = D, n.J = J;
    // The argument is moved from here, and n_out() below reads the durations through the net, so
    // this has to come before the output weights are sized.
    n.durations = std::move(durations);
    n.activation = activation;
    n.embed = random_floats(rng, size_t(V * P), 1.0f);
    for (int32_t i = 0; i < L; ++i) {
        n.wx.push_back(random_floats(rng, size_t(4 * P * P), 0.6f));
        n.wh.push_back(random_floats(rng, size_t(4 * P * P), 0.6f));
        n.bias.push_back(random_floats(rng, size_t(4 * P), 0.3f));
    }
    n.enc_w = random_floats(rng, size_t(J * D), 0.7f);
    n.enc_b = random_floats(rng, size_t(J), 0.2f);
    n.pred_w = random_floats(rng, size_t(J * P), 0.7f);
    n.pred_b = random_floats(rng, size_t(J), 0.2f);
    n.out_w = random_floats(rng, size_t(n.n_out() * J), 0.9f);
    n.out_b = random_floats(rng, size_t(n.n_out()), 0.2f);
    return n;
}

// An n by n unit matrix in row-major order. As a projection with a zero bias it passes its input
// through unchanged.
std::vector<float> identity(int32_t n) {
    std::vector<float> m(size_t(n * n), 0.0f);
    for (int32_t i = 0; i < n; ++i) m[size_t(i * n + i)] = 1.0f;
    return m;
}

// Logits that the frames dictate: every frame is V + E non-negative values
// and comes out of the joint as they stand (identity projections, ReLU, the
// predictor's output multiplied by zero).
Net scripted_net(int32_t kind, int32_t V, std::vector<int32_t> durations) {
    Net n;
    n.kind = kind;
    n.P = 2, n.V = V, n.L = 1;
    n.durations = std::move(durations);
    // Identity projections need equal widths on both sides, so a frame is as wide as the joint's
    // output. It must follow V and the durations: V = 4 with five durations gives D = J = 9.
    n.D = n.J = n.n_out();
    n.activation = "relu";
    // These non-zero embeddings and LSTM weights let the predictor's state move when a token is
    // fed, which SliceRules relies on to tell an advanced carry from a kept one. With zero weights
    // and zero bias the state would stay zero.
    n.embed.assign(size_t(V * n.P), 0.5f);
    n.wx.push_back(std::vector<float>(size_t(4 * n.P * n.P), 0.1f));
    n.wh.push_back(std::vector<float>(size_t(4 * n.P * n.P), 0.1f));
    n.bias.push_back(std::vector<float>(size_t(4 * n.P), 0.0f));
    n.enc_w = identity(n.J);
    n.enc_b.assign(size_t(n.J), 0.0f);
    // Zero weights and the zero bias below remove the predictor from the joint's sum, so the
    // logits depend on the frame alone. ReLU then leaves values of zero or more as they are, while
    // a negative one would be raised to zero.
    n.pred_w.assign(size_t(n.J * n.P), 0.0f);
    n.pred_b.assign(size_t(n.J), 0.0f);
    n.out_w = identity(n.J);
    n.out_b.assign(size_t(n.J), 0.0f);
    return n;
}

// The file's tensors of a head in a context of their own, and its record.
struct Head {
    // set() runs once, from here: it creates the context and appends the LSTM layers to w. Tests
    // may then change hp and w before they hand both to build_host_decoder.
    explicit Head(const Net &n) { set(n); }
    // Freeing the context also ends the life of the tensors that w points to, including those a
    // test added later through f32() or tensor().
    ~Head() {
        if (ctx) ggml_free(ctx);
    }
    // A copy would hold the same context pointer, and both destructors would free it.
    Head(const Head &) = delete;
    Head &operator=(const Head &) = delete;

    // Makes a named tensor in the head's context and fills it from floats, fastest dimension
    // first. Row-major data with R rows of C columns therefore takes ne = {C, R}.
    ggml_tensor *tensor(const char *name, ggml_type type, std::vector<int64_t> ne, const std::vector<float> &v) {
        ggml_tensor *t = ggml_new_tensor(ctx, type, int(ne.size()), ne.data());
        ggml_set_name(t, name);
        int64_t n = 1;
        for (int64_t e : ne) n *= e;
        // The element count must equal the product of the dimensions, because the quantising
        // branch below reads that many floats from v.
        EXPECT_EQ(int64_t(v.size()), n) << name;
        if (type == GGML_TYPE_F32) {
            std::memcpy(t->data, v.data(), v.size() * sizeof(float));
        } else {
            // Quantises all rows from row 0 on: n / ne[0] rows of ne[0] values. For ne = {32, 128}
            // that is 4096 values in 128 rows of 32. No importance matrix is passed.
            ggml_quantize_chunk(type, v.data(), t->data, 0, n / ne[0], ne[0], nullptr);
        }
        return t;
    }
    ggml_tensor *f32(const char *name, std::vector<int64_t> ne, const std::vector<float> &v) {
        return tensor(name, GGML_TYPE_F32, std::move(ne), v);
    }

    void set(const Net &n) {
        // A 64 MiB arena with no_alloc false, so each tensor gets its data memory inside the
        // context as soon as it is made. Replacement tensors from the tests come out of the same
        // arena, and the ones they replace stay there until the context is freed.
        ggml_init_params ip = {size_t(64) << 20, nullptr, false};
        ctx = ggml_init(ip);
        hp.head_kind = n.kind;
        hp.d_model = n.D;
        hp.pred_hidden = n.P;
        hp.pred_layers = n.L;
        hp.pred_vocab = n.V;
        hp.joint_hidden = n.J;
        hp.joint_extra_outputs = n.E();
        hp.joint_activation = n.activation;
        hp.durations = n.durations;
        // The starting limit for all heads. The tests change it on hp before the build for a TDT
        // head, and on the built decoder for an RNN-T head.
        hp.max_symbols = 10;
        w.pred_embed = f32("pred.embed.weight", {n.P, n.V}, n.embed);
        // Layers share tensor names here. The decoder gets them through the pointers in w, where
        // the position in pred_lstm gives the layer.
        for (int32_t i = 0; i < n.L; ++i) {
            LstmTensors l;
            l.wx = f32("pred.lstm.wx", {n.P, 4 * n.P}, n.wx[size_t(i)]);
            l.wh = f32("pred.lstm.wh", {n.P, 4 * n.P}, n.wh[size_t(i)]);
            l.bias = f32("pred.lstm.bias", {4 * n.P}, n.bias[size_t(i)]);
            w.pred_lstm.push_back(l);
        }
        w.joint_enc_w = f32("joint.enc.weight", {n.D, n.J}, n.enc_w);
        w.joint_enc_b = f32("joint.enc.bias", {n.J}, n.enc_b);
        w.joint_pred_w = f32("joint.pred.weight", {n.P, n.J}, n.pred_w);
        w.joint_pred_b = f32("joint.pred.bias", {n.J}, n.pred_b);
        w.joint_out_w = f32("joint.out.weight", {n.J, n.n_out()}, n.out_w);
        w.joint_out_b = f32("joint.out.bias", {n.n_out()}, n.out_b);
    }

    ggml_context *ctx = nullptr;
    ParakeetHParams hp;
    ParakeetWeights w;
};

// T frames of D floats, frame-major, as the reference takes them.
std::vector<reference::Vec> ref_frames_of(const std::vector<float> &frames, int32_t T, int32_t D) {
    std::vector<reference::Vec> out;
    for (int32_t t = 0; t < T; ++t) out.emplace_back(frames.begin() + t * D, frames.begin() + (t + 1) * D);
    return out;
}

reference::Predictor ref_predictor(const Net &n) {
    reference::Predictor p;
    p.vocab = n.V;
    // Float to double is exact, so both sides start from identical weights and a difference comes
    // from the arithmetic alone.
    p.embed = Vec(n.embed.begin(), n.embed.end());
    for (int32_t i = 0; i < n.L; ++i) {
        reference::Lstm l;
        // Each layer reads a vector of its own width: the first takes the embedding row of P
        // values, the later ones the hidden state of the layer below.
        l.n_in = l.n_hidden = n.P;
        l.wx = Vec(n.wx[size_t(i)].begin(), n.wx[size_t(i)].end());
        l.wh = Vec(n.wh[size_t(i)].begin(), n.wh[size_t(i)].end());
        l.bias = Vec(n.bias[size_t(i)].begin(), n.bias[size_t(i)].end());
        p.layers.push_back(l);
    }
    return p;
}

reference::Joint ref_joint(const Net &n) {
    reference::Joint j;
    j.enc_dim = n.D, j.pred_dim = n.P, j.hidden = n.J, j.n_out = n.n_out();
    j.activation = n.activation;
    auto wide = [](const std::vector<float> &v) { return Vec(v.begin(), v.end()); };
    j.enc_w = wide(n.enc_w), j.enc_b = wide(n.enc_b), j.pred_w = wide(n.pred_w), j.pred_b = wide(n.pred_b);
    j.out_w = wide(n.out_w), j.out_b = wide(n.out_b);
    return j;
}

// The length comes from the reference, so got must point to at least that many floats. Where the
// host side has a length of its own, as with the logits, the caller checks it first.
void expect_near(const float *got, const Vec &want, const std::string &what) {
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], kTol) << what << " [" << i << "]";
}

// Predictor steps and joint evaluations along a token path through the
// per-decode runtimes, each against the reference.
TEST(ParakeetHostNetworks, PredictorAndJointMatchTheReference) {
    struct Case {
        const char *activation;
        int32_t layers;
        int32_t threads;
    } cases[] = {{"tanh", 1, 1}, {"relu", 2, 4}, {"sigmoid", 3, 2}, {"swish", 2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.activation);
        // The seed depends on the layer count alone, so the ReLU and swish cases, both with two
        // layers, run on the same weights and differ in activation and thread count.
        const Net n = random_net(HEAD_TDT, 6, 7, c.layers, 5, 9, {0, 1, 2}, c.activation, 11u + uint32_t(c.layers));
        Head head(n);
        HostDecoderWeights dec;
        ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
        EXPECT_TRUE(dec.pred.on_backend && dec.joint.on_backend);
        // The blank is the last token output, 6 for V = 7. The three duration outputs after it do
        // not shift it.
        EXPECT_EQ(dec.blank_id, n.V - 1);
        // The host copies are dropped once the tensors hold them.
        EXPECT_TRUE(dec.pred.layers[0].wx.empty() && dec.joint.enc_w.empty());

        PredictorRuntime pr;
        build_predictor_runtime(pr, dec.pred, c.threads);
        ASSERT_TRUE(pr.ready);
        JointRuntime jr;
        // The joint runtime computes on the predictor runtime's backend, so the predictor has to
        // be built first and checked before its backend is passed on.
        build_joint_runtime(jr, dec.joint, pr.backend);
        ASSERT_TRUE(jr.ready);

        std::mt19937 rng(5);
        const int32_t T = 4;
        const std::vector<float> frames = random_floats(rng, size_t(T * n.D), 1.0f);
        std::vector<float> proj;
        // The encoder half of the joint runs once for all T frames and leaves J floats per frame
        // in proj. joint_step then takes a pointer to one projected frame instead of the raw
        // encoder frame.
        ASSERT_TRUE(project_encoder_frames(dec.joint, pr.backend, frames.data(), T, n.D, proj));
        ASSERT_EQ(proj.size(), size_t(T * n.J));

        const reference::Predictor rp = ref_predictor(n);
        const reference::Joint rj = ref_joint(n);
        reference::LstmState ref_state = reference::zero_state(rp);
        PredictorState in, out;
        reset_predictor_state(in, n.L, n.P);
        reset_predictor_state(out, n.L, n.P);
        std::vector<float> scratch, logits;
        // Starts with -1, the value for no previous token, and then feeds ordinary rows as well as
        // row 6, the blank's own row, which is the last of the embedding.
        const int32_t path[] = {-1, 3, 0, 6, 2};
        for (size_t s = 0; s < std::size(path); ++s) {
            const std::string step = "step " + std::to_string(s);
            // Reads the state in and writes the state out. The returned vector is the predictor
            // output for the joint, and the reference joint below takes the hidden state of its
            // last layer in the same place.
            const float *g = predictor_step(dec.pred, pr, path[s], in, out, scratch);
            ASSERT_NE(g, nullptr);
            ref_state = reference::predictor_step(rp, path[s], ref_state);
            for (int32_t l = 0; l < n.L; ++l) {
                expect_near(out.h[size_t(l)].data(), ref_state.h[size_t(l)], step + " h");
                expect_near(out.c[size_t(l)].data(), ref_state.c[size_t(l)], step + " c");
            }
            // Wraps around the four frames, so step 4 uses frame 0 again with a different
            // predictor output.
            const int32_t t = int32_t(s) % T;
            ASSERT_TRUE(joint_step(dec.joint, jr, proj.data() + size_t(t * n.J), g, logits));
            // The reference joint takes the raw frame and projects it itself, so the comparison
            // covers project_encoder_frames as well as joint_step.
            const Vec frame(frames.begin() + t * n.D, frames.begin() + (t + 1) * n.D);
            const Vec want = reference::joint(rj, frame, ref_state.h.back());
            ASSERT_EQ(logits.size(), want.size());
            expect_near(logits.data(), want, step + " joint");
            // The confidence covers the first V logits and leaves the duration outputs out. The
            // scratch buffer can be reused here because the joint has already consumed the
            // predictor output of this step.
            EXPECT_NEAR(entropy_confidence(logits.data(), n.V, scratch),
                        reference::entropy_confidence(Vec(want.begin(), want.begin() + n.V)), kTol);
            // The new state becomes the next step's input, and the old one is overwritten as its
            // output.
            std::swap(in, out);
        }
        // The joint was built on the predictor's backend, so it is released first and the
        // predictor with the backend afterwards.
        free_joint_runtime(jr);
        free_predictor_runtime(pr);
        EXPECT_FALSE(pr.ready || pr.backend || pr.pool || jr.ready || jr.buffer);
    }
}

// The first step of an utterance feeds zeros: neither row 0 nor the blank's row.
TEST(ParakeetHostNetworks, FirstPredictorStepFeedsZeros) {
    const Net n = random_net(HEAD_RNNT, 4, 5, 1, 3, 4, {}, "tanh", 3);
    Head head(n);
    HostDecoderWeights dec;
    ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
    PredictorRuntime pr;
    build_predictor_runtime(pr, dec.pred, 1);
    ASSERT_TRUE(pr.ready);
    const reference::Predictor rp = ref_predictor(n);
    PredictorState zero, out;
    reset_predictor_state(zero, n.L, n.P);
    std::vector<float> scratch;
    // Covers the start value, the first row and the blank's row 4, each from the same zero state,
    // so the differences come from the input vector alone.
    for (int32_t token : {-1, 0, n.V - 1}) {
        // out has no shape before the first call here, so predictor_step has to size it before the
        // hidden state is read below.
        ASSERT_NE(predictor_step(dec.pred, pr, token, zero, out, scratch), nullptr);
        const reference::LstmState want = reference::predictor_step(rp, token, reference::zero_state(rp));
        expect_near(out.h[0].data(), want.h[0], "token " + std::to_string(token));
        if (token == -1) {
            // After the step scratch holds the vector that was fed to the first layer, P values
            // that must be exactly zero for token -1.
            EXPECT_EQ(scratch, std::vector<float>(size_t(n.P), 0.0f));
        } else {
            const reference::LstmState zeros = reference::predictor_step(rp, -1, reference::zero_state(rp));
            // Guards the comparison above: the reference's states for a real row and for zeros
            // must differ by more than 1e-3 over two units, ten times kTol, so feeding the wrong
            // vector could not pass as rounding.
            EXPECT_GT(std::fabs(want.h[0][0] - zeros.h[0][0]) + std::fabs(want.h[0][1] - zeros.h[0][1]), 1e-3);
        }
    }
    free_predictor_runtime(pr);
}

// One decode may step past ggml's graph count limit of a thread pool (32,767;
// one past it overflows a signed shift): the predictor and the joint, which
// compute on one pool, renew it before, and give the same values on the new one.
TEST(ParakeetHostNetworks, ALongDecodeRenewsItsThreadPool) {
    const Net n = random_net(HEAD_RNNT, 4, 5, 1, 3, 4, {}, "tanh", 3);
    Head head(n);
    HostDecoderWeights dec;
    ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
    PredictorRuntime pr;
    build_predictor_runtime(pr, dec.pred, 2);
    JointRuntime jr;
    // Passing the predictor's pool makes both runtimes count their graphs on it. The limit applies
    // to the pool, so two separate counts would each see half of the real number.
    build_joint_runtime(jr, dec.joint, pr.backend, &pr.pool);
    ASSERT_TRUE(pr.ready && jr.ready && pr.pool);
    std::mt19937 rng(5);
    const std::vector<float> frames = random_floats(rng, size_t(n.D), 1.0f);
    std::vector<float> proj, scratch, logits, first_logits;
    ASSERT_TRUE(project_encoder_frames(dec.joint, pr.backend, frames.data(), 1, n.D, proj));
    PredictorState zero, out;
    reset_predictor_state(zero, n.L, n.P);
    std::vector<float> first_h;
    // Two graphs a step, past the 32,768th, where one pool's count would overflow.
    for (int64_t step = 0; step < auralith::kKeptPoolGraphs / 2 + 1500; ++step) {
        // The input is the zero state and token 1 at each step, with no swap of states, so each
        // step must repeat the first one's result.
        const float *g = predictor_step(dec.pred, pr, 1, zero, out, scratch);
        ASSERT_NE(g, nullptr);
        ASSERT_TRUE(joint_step(dec.joint, jr, proj.data(), g, logits));
        if (step == 0) {
            first_h = out.h.back();
            first_logits = logits;
        }
    }
    // Exact equality, not a tolerance: the same inputs and weights have to give the same floats on
    // the renewed pool as on the first.
    EXPECT_EQ(out.h.back(), first_h);
    EXPECT_EQ(logits, first_logits);
    // The first pool and one renewal. The count of graphs below belongs to the second pool, so it
    // is back under the limit.
    EXPECT_EQ(pr.pool.made, 2);
    EXPECT_LT(pr.pool.graphs, auralith::kKeptPoolGraphs);
    free_joint_runtime(jr);
    free_predictor_runtime(pr);
    EXPECT_FALSE(pr.pool);
}

// A quantised weight becomes the values ggml's own conversion gives.
TEST(ParakeetHostNetworks, QuantisedWeightsConvertAsGgmlDoes) {
    // P is 32 because Q8_0 packs 32 values to a block and a row must be a whole number of blocks.
    Net n = random_net(HEAD_RNNT, 32, 5, 1, 3, 4, {}, "tanh", 8);
    Head head(n);
    // Replaces one weight of the layer and leaves the others in F32, so the build at the end also
    // has to accept mixed types.
    head.w.pred_lstm[0].wx = head.tensor("pred.lstm.0.Wx", GGML_TYPE_Q8_0, {n.P, 4 * n.P}, n.wx[0]);
    std::vector<float> got;
    ASSERT_TRUE(read_tensor_to_f32(head.w.pred_lstm[0].wx, got));
    std::vector<float> want(n.wx[0].size());
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(head.w.pred_lstm[0].wx->data, want.data(), int64_t(want.size()));
    EXPECT_EQ(got, want);
    double err = 0;
    // Weights lie within 0.6 of zero, so the Q8_0 step is at most about 0.6 / 127 = 0.0047 and the
    // rounding error about half of that. Output of zeros would give an error close to 0.6.
    for (size_t i = 0; i < want.size(); ++i) err = std::max(err, double(std::fabs(want[i] - n.wx[0][i])));
    EXPECT_LT(err, 0.01);  // a real conversion, not zeros
    HostDecoderWeights dec;
    EXPECT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
}

// The host decoder refuses sizes that do not fit, with its line, and frees
// what it made.
TEST(ParakeetHostNetworks, RefusesWeightsThatDoNotFit) {
    struct Case {
        const char *what;
        int32_t kind;
        // Spoils one thing in an otherwise valid head, after its construction and before the
        // build, so the logged line can be tied to that change.
        std::function<void(Head &, const Net &)> mutate;
        auralith_status status;
        const char *line;
    } cases[] = {
        {"(J, V) out weight on a TDT head", HEAD_TDT,
         [](Head &h, const Net &n) {
             // The head has 5 tokens and 3 durations, so the output weight needs 8 rows. This one
             // has the 5 rows that would suit a head without durations.
             h.w.joint_out_w = h.f32("joint.out.weight", {n.J, n.V}, std::vector<float>(size_t(n.J * n.V), 0.1f));
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: out_w ne [8,5] != [joint_h=8, joint_n=8]"},
        {"missing out weight", HEAD_RNNT, [](Head &h, const Net &) { h.w.joint_out_w = nullptr; },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: joint out_w missing"},
        {"embedding of another vocabulary", HEAD_RNNT, [](Head &h, const Net &n) { h.hp.pred_vocab = n.V + 1; },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: pred.embed.weight size 20 != pred_vocab*pred_hidden 24"},
        {"short LSTM bias", HEAD_TDT,
         [](Head &h, const Net &n) { h.w.pred_lstm[1].bias = h.f32("b", {n.P}, std::vector<float>(size_t(n.P))); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: pred.lstm.1 bias wrong size"},
        {"LSTM Wh of another width", HEAD_TDT,
         [](Head &h, const Net &n) {
             // Two blocks of P rows instead of four: 32 values where 64 are needed for P = 4.
             h.w.pred_lstm[0].wh = h.f32("wh", {n.P, 2 * n.P}, std::vector<float>(size_t(2 * n.P * n.P)));
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: pred.lstm.0 Wx/Wh wrong size"},
        {"missing joint bias", HEAD_TDT, [](Head &h, const Net &) { h.w.joint_pred_b = nullptr; },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor"},
        {"CTC weight of another width", HEAD_CTC,
         [](Head &h, const Net &n) {
             // Six classes over an encoder width of 4 need 24 weights. A width of 5 gives the 30
             // that the line reports.
             h.hp.ctc_classes = 6;
             h.w.ctc_w = h.f32("head.ctc.weight", {1, n.D + 1, 6}, std::vector<float>(size_t(6 * (n.D + 1))));
             h.w.ctc_b = h.f32("head.ctc.bias", {6}, std::vector<float>(6));
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: head.ctc.weight size 30 != n_classes*d_enc 24"},
        {"CTC bias of another count", HEAD_CTC,
         [](Head &h, const Net &n) {
             h.hp.ctc_classes = 6;
             h.w.ctc_w = h.f32("head.ctc.weight", {1, n.D, 6}, std::vector<float>(size_t(6 * n.D)));
             h.w.ctc_b = h.f32("head.ctc.bias", {5}, std::vector<float>(5));
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: head.ctc.bias size 5 != n_classes 6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int32_t> durations =
            c.kind == HEAD_TDT ? std::vector<int32_t>{0, 1, 2} : std::vector<int32_t>{};
        // P = 4, V = 5, two layers, D = 4, J = 8. The numbers in the expected lines follow from
        // these sizes, for example 4 * 5 = 20 embedding values against 4 * 6 = 24 once pred_vocab
        // is raised by one.
        const Net n = random_net(c.kind, 4, 5, 2, 4, 8, durations, "relu", 1);
        Head head(n);
        c.mutate(head, n);
        HostDecoderWeights dec;
        LogCapture log;
        EXPECT_EQ(build_host_decoder(head.hp, head.w, dec), c.status);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
        // A refused build must leave no backend and no buffer in either part, also when the fault
        // is in a tensor that is read after others.
        EXPECT_FALSE(dec.pred.backend || dec.joint.backend || dec.pred.buffer || dec.joint.buffer);
    }
}

// A CTC head keeps its layer on the host.
TEST(ParakeetHostNetworks, CtcHeadIsKeptOnTheHost) {
    Net n = random_net(HEAD_CTC, 4, 5, 1, 3, 4, {}, "relu", 2);
    Head head(n);
    // Differs from the net's V of 5, so the expected blank of 3 shows that it comes from the class
    // count and not from the predictor's vocabulary.
    head.hp.ctc_classes = 4;
    // Durations and the symbol limit of 10 are present in the hyperparameters, yet the built
    // decoder must have no durations and a limit of 0, as neither applies to a CTC head.
    head.hp.durations = {1, 2};
    std::vector<float> weight(12), bias = {1, 2, 3, 4};
    for (size_t i = 0; i < weight.size(); ++i) weight[i] = float(i);
    head.w.ctc_w = head.f32("head.ctc.weight", {1, 3, 4}, weight);
    head.w.ctc_b = head.f32("head.ctc.bias", {4}, bias);
    HostDecoderWeights dec;
    ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
    EXPECT_EQ(dec.ctc.weight, weight);
    EXPECT_EQ(dec.ctc.bias, bias);
    EXPECT_EQ(dec.blank_id, 3);
    EXPECT_EQ(dec.ctc.blank, 3);
    EXPECT_EQ(dec.max_symbols, 0);
    EXPECT_TRUE(dec.durations.empty());
    EXPECT_FALSE(dec.pred.backend || dec.joint.backend);
}

// A session's carried predictor starts afresh from the model's shape.
TEST(ParakeetHostNetworks, SessionPredictorReset) {
    const Net n = random_net(HEAD_RNNT, 4, 5, 3, 3, 4, {}, "tanh", 6);
    Head head(n);
    ParakeetModel model;
    model.decoder = std::make_unique<HostDecoderWeights>();
    ASSERT_EQ(build_host_decoder(head.hp, head.w, *model.decoder), AURALITH_STATUS_OK);
    ParakeetSession session;
    // One layer of width 9, unlike the model's three layers of width 4. The reset therefore has to
    // change the shape and not just clear the values.
    reset_predictor_state(session.pred_state, 1, 9);
    session.pred_state.h[0][0] = 2.0f;
    session.pred_last_token = 7;
    session.pred_counter = 3;
    session.pred_fresh = false;
    reset_session_predictor(session, model);
    PredictorState zeros;
    reset_predictor_state(zeros, 3, 4);
    EXPECT_EQ(session.pred_state.h, zeros.h);
    EXPECT_EQ(session.pred_state.c, zeros.c);
    EXPECT_EQ(session.pred_last_token, -1);
    EXPECT_EQ(session.pred_counter, 0);
    // Together with last token -1 this marks a session that has not yet fed a token.
    EXPECT_TRUE(session.pred_fresh);
}

// ---- Greedy decoders on scripted logits -------------------------------

// One frame's values: token logits then duration logits.
std::vector<float> frame_of(int32_t V, int32_t E, int32_t best_token, int32_t best_duration,
                            std::vector<std::pair<int32_t, float>> extra = {}) {
    // All values start at zero, so an unnamed output loses to the chosen ones.
    std::vector<float> f(size_t(V + E), 0.0f);
    f[size_t(best_token)] = 1.0f;
    // Durations are given as an index after the V tokens. With E = 0 the index is ignored and the
    // frame has V values.
    if (E > 0) f[size_t(V + best_duration)] = 1.0f;
    // Applied last, with indices over the whole frame, so an entry overwrites the 1 set above. V =
    // 4, E = 2, token 2, duration 1 and extras {2, 0.5} and {1, 0.4} give {0, 0.4, 0.5, 0, 0, 1}.
    for (const auto &[i, v] : extra) f[size_t(i)] = v;
    return f;
}

std::vector<float> concat(const std::vector<std::vector<float>> &rows) {
    std::vector<float> all;
    for (const auto &r : rows) all.insert(all.end(), r.begin(), r.end());
    return all;
}

// A token without its score, for exact comparison of what was emitted and where. Scores are floats
// and are checked apart from it.
struct Emission {
    int32_t id, frame, duration;
    bool operator==(const Emission &o) const { return id == o.id && frame == o.frame && duration == o.duration; }
};
// Lets a failed comparison print as {2@4 d1}: id, frame and duration.
std::ostream &operator<<(std::ostream &os, const Emission &e) {
    return os << "{" << e.id << "@" << e.frame << " d" << e.duration << "}";
}
std::vector<Emission> emissions(const std::vector<TdtToken> &tokens) {
    std::vector<Emission> e;
    for (const TdtToken &t : tokens) e.push_back({t.id, t.frame, t.duration});
    return e;
}

std::string iteration_line(int iterations) { return "decoder: " + std::to_string(iterations) + " iters"; }

TEST(ParakeetGreedy, TdtRules) {
    // Vocabulary of 4 (blank 3); durations 0..4.
    const int32_t V = 4, B = 3;
    const std::vector<int32_t> durations = {0, 1, 2, 3, 4};
    const int32_t E = 5;
    // In the case of moving durations, token 0 at frame 0 jumps 2 frames, token 2 at frame 2 jumps
    // 1, the blank at frame 3 jumps 1, and token 2 at frame 4 jumps 4, past the 5 frames. That
    // makes 4 iterations and 3 tokens, and frame 1 is not read.
    struct Case {
        const char *what;
        // Counts iterations at one frame unless global is set. A limit of 3 lets a token of
        // duration 0 come out three times, then the next frame is read. A blank of duration 0 uses
        // up the frame's whole allowance at once: 1 iteration plus 9 charged for a limit of 10.
        int32_t max_symbols;
        // Turns the limit into one budget for the whole decode, frames times max_symbols. Three
        // frames with a limit of 1 allow 3 iterations, which may all go to frame 0. A limit of 0
        // allows none and the decode ends at once with success.
        bool global;
        std::vector<std::vector<float>> frames;
        auralith_status status;
        std::vector<Emission> want;
        const char *line;  // a debug or error line the decode must log
    } cases[] = {
        {"blank of duration 0 with max 10 charges 9 extra iterations",
         10,
         false,
         {frame_of(V, E, B, 0)},
         AURALITH_STATUS_OK,
         {},
         "decoder: 10 iters, 0 tokens, T_enc=1"},
        {"three such frames",
         10,
         false,
         {frame_of(V, E, B, 0), frame_of(V, E, B, 0), frame_of(V, E, B, 0)},
         AURALITH_STATUS_OK,
         {},
         "decoder: 30 iters, 0 tokens, T_enc=3"},
        {"blank of duration 0 with max 0 repeats until the cap",
         0,
         false,
         {frame_of(V, E, B, 0)},
         AURALITH_STATUS_BACKEND_ERROR,
         {},
         "parakeet decoder: hit iteration cap (1040) — pathological logits or loop bug"},
        {"a token of duration 0 stays on its frame up to max symbols",
         3,
         false,
         {frame_of(V, E, 1, 0), frame_of(V, E, B, 1)},
         AURALITH_STATUS_OK,
         {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}},
         "decoder: 4 iters, 3 tokens, T_enc=2"},
        {"durations move the frame",
         10,
         false,
         {frame_of(V, E, 0, 2), frame_of(V, E, 1, 1), frame_of(V, E, 2, 1), frame_of(V, E, B, 1), frame_of(V, E, 2, 4)},
         AURALITH_STATUS_OK,
         {{0, 0, 2}, {2, 2, 1}, {2, 4, 4}},
         "decoder: 4 iters, 3 tokens, T_enc=5"},
        {"global budget of 3 ends before the frames",
         1,
         true,
         {frame_of(V, E, 1, 0), frame_of(V, E, 1, 0), frame_of(V, E, 1, 0)},
         AURALITH_STATUS_OK,
         {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}},
         "decoder: 3 iters, 3 tokens, T_enc=3"},
        {"global budget: a blank of duration 0 moves one frame",
         1,
         true,
         {frame_of(V, E, B, 0), frame_of(V, E, 2, 1), frame_of(V, E, 0, 0)},
         AURALITH_STATUS_OK,
         {{2, 1, 1}, {0, 2, 0}},
         "decoder: 3 iters, 2 tokens, T_enc=3"},
        {"global budget with max 0 runs nothing",
         0,
         true,
         {frame_of(V, E, 1, 1)},
         AURALITH_STATUS_OK,
         {},
         "decoder: 0 iters, 0 tokens, T_enc=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Head head(scripted_net(HEAD_TDT, V, durations));
        // The limit and the budget mode are set before the build because a TDT decoder takes them
        // over from the hyperparameters.
        head.hp.max_symbols = c.max_symbols;
        head.hp.global_budget = c.global;
        HostDecoderWeights dec;
        ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
        const std::vector<float> frames = concat(c.frames);
        std::vector<TdtToken> out;
        LogCapture log;
        EXPECT_EQ(decode_tdt_greedy(dec, frames.data(), int32_t(c.frames.size()), V + E, 1, out), c.status);
        EXPECT_EQ(emissions(out), c.want);
        // Success has the value zero, so the status also selects the level: an error line for a
        // failed decode and a debug summary for a finished one.
        EXPECT_TRUE(log.contains(c.status ? AURALITH_LOG_ERROR : AURALITH_LOG_DEBUG, c.line)) << log.joined();
        for (const TdtToken &t : out) EXPECT_TRUE(t.score >= 0.0f && t.score <= 1.0f);
    }
}

TEST(ParakeetGreedy, RnntRules) {
    const int32_t V = 4, B = 3;
    struct Case {
        const char *what;
        int32_t max_symbols;
        std::vector<std::vector<float>> frames;
        auralith_status status;
        // RNN-T tokens carry duration 1 although the head has no durations. When the cap ends the
        // decode, the 1040 tokens found so far stay in the output next to the error status, unlike
        // in the streaming decoder, which adds none on failure.
        std::vector<Emission> want;
        // In the first case the winning token takes 10 iterations at frame 0, the limit moves on,
        // and the blank at frame 1 takes one more: 11 iterations, 10 tokens.
        const char *line;
    } cases[] = {
        {"a token that keeps winning moves on after 10 at one frame",
         10,
         {frame_of(V, 0, 2, 0), frame_of(V, 0, B, 0)},
         AURALITH_STATUS_OK,
         std::vector<Emission>(10, Emission{2, 0, 1}),
         "decoder (rnnt): 11 iters, 10 tokens, T_enc=2"},
        {"blanks move one frame each",
         10,
         {frame_of(V, 0, B, 0), frame_of(V, 0, B, 0), frame_of(V, 0, B, 0)},
         AURALITH_STATUS_OK,
         {},
         "decoder (rnnt): 3 iters, 0 tokens, T_enc=3"},
        {"without a symbol limit the cap ends it",
         0,
         {frame_of(V, 0, 1, 0)},
         AURALITH_STATUS_BACKEND_ERROR,
         std::vector<Emission>(1040, Emission{1, 0, 1}),
         "parakeet decoder (rnnt): hit iteration cap (1040) — pathological logits or loop bug"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Head head(scripted_net(HEAD_RNNT, V, {}));
        HostDecoderWeights dec;
        ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
        EXPECT_EQ(dec.max_symbols, 10);
        // Set on the built decoder: an RNN-T head is built with a limit of 10, so another one has
        // to be put in place here.
        dec.max_symbols = c.max_symbols;
        const std::vector<float> frames = concat(c.frames);
        std::vector<TdtToken> out;
        LogCapture log;
        EXPECT_EQ(decode_rnnt_greedy(dec, frames.data(), int32_t(c.frames.size()), V, 0, out), c.status);
        EXPECT_EQ(emissions(out), c.want);
        EXPECT_TRUE(log.contains(c.status ? AURALITH_LOG_ERROR : AURALITH_LOG_DEBUG, c.line)) << log.joined();
    }
}

// The transducer decoders against the reference's greedy decoders on random
// networks: the same tokens, frames and durations, scores to 1e-4.
TEST(ParakeetGreedy, RandomNetworksDecodeAsTheReference) {
    for (int32_t kind : {int32_t(HEAD_TDT), int32_t(HEAD_RNNT)}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " seed " + std::to_string(seed));
            const std::vector<int32_t> durations =
                kind == HEAD_TDT ? std::vector<int32_t>{0, 1, 2, 3} : std::vector<int32_t>{};
            const Net n = random_net(kind, 6, 6, 2, 5, 7, durations, "tanh", seed * 7);
            Head head(n);
            // Reaches the TDT decoder alone. The RNN-T decoder keeps its own limit of 10, which is
            // why the reference gets a different limit for each kind below.
            head.hp.max_symbols = 3;
            HostDecoderWeights dec;
            ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
            std::mt19937 rng(seed);
            const int32_t T = 12;
            const std::vector<float> frames = random_floats(rng, size_t(T * n.D), 1.5f);
            const std::vector<reference::Vec> ref_frames = ref_frames_of(frames, T, n.D);
            reference::Greedy g;
            g.vocab = n.V;
            g.blank = n.V - 1;
            g.max_symbols = kind == HEAD_TDT ? 3 : 10;
            // Empty for RNN-T, where the reference uses the decoder without durations.
            g.durations = std::vector<int>(durations.begin(), durations.end());
            const reference::Decoded want = kind == HEAD_TDT
                                                ? reference::tdt_greedy(ref_predictor(n), ref_joint(n), ref_frames, g)
                                                : reference::rnnt_greedy(ref_predictor(n), ref_joint(n), ref_frames, g);
            // One thread and eight decode alike.
            for (int32_t threads : {1, engine_test::many_threads()}) {
                std::vector<TdtToken> out;
                const auralith_status st = kind == HEAD_TDT
                                               ? decode_tdt_greedy(dec, frames.data(), T, n.D, threads, out)
                                               : decode_rnnt_greedy(dec, frames.data(), T, n.D, threads, out);
                // The reference reports a run that hit its cap, and the host must then fail in the
                // same place. The tokens are compared in both cases.
                EXPECT_EQ(st, want.capped ? AURALITH_STATUS_BACKEND_ERROR : AURALITH_STATUS_OK);
                ASSERT_EQ(out.size(), want.tokens.size()) << threads;
                for (size_t i = 0; i < out.size(); ++i) {
                    EXPECT_EQ(out[i].id, want.tokens[i].id) << i;
                    EXPECT_EQ(out[i].frame, want.tokens[i].frame) << i;
                    EXPECT_EQ(out[i].duration, want.tokens[i].duration) << i;
                    EXPECT_NEAR(out[i].score, want.tokens[i].score, kTol) << i;
                }
            }
        }
    }
}

// Decodes of one model at the same time share only its read-only weights.
TEST(ParakeetGreedy, ConcurrentDecodesAgree) {
    const Net n = random_net(HEAD_TDT, 6, 6, 2, 5, 7, {0, 1, 2, 3}, "relu", 21);
    Head head(n);
    head.hp.max_symbols = 3;
    HostDecoderWeights dec;
    ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
    std::mt19937 rng(4);
    const int32_t T = 16;
    const std::vector<float> frames = random_floats(rng, size_t(T * n.D), 1.5f);
    std::vector<TdtToken> serial;
    ASSERT_EQ(decode_tdt_greedy(dec, frames.data(), T, n.D, 1, serial), AURALITH_STATUS_OK);
    // Without at least one token the comparison with the threads' results would hold for decoders
    // that emit nothing.
    ASSERT_FALSE(serial.empty());
    // Both vectors get their final size before the first thread starts. Each thread writes to its
    // own element, so no lock is needed and no element moves while in use.
    std::vector<std::vector<TdtToken>> outs(4);
    std::vector<auralith_status> status(4, AURALITH_STATUS_OK);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outs.size(); ++i) {
        // The index is captured by value because the loop variable changes while the threads run.
        // The rest is captured by reference and outlives them through the joins below.
        threads.emplace_back([&, i] {
            // Stops at the first failure, so a later good round cannot overwrite the failing
            // status. The decodes use two threads of their own, which puts several thread pools to
            // work at once.
            for (int r = 0; r < 3 && !status[i]; ++r) {
                // Each round starts from an empty list, so what remains at the end is the last
                // round's tokens alone.
                outs[i].clear();
                status[i] = decode_tdt_greedy(dec, frames.data(), T, n.D, 2, outs[i]);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < outs.size(); ++i) {
        EXPECT_EQ(status[i], AURALITH_STATUS_OK);
        EXPECT_EQ(emissions(outs[i]), emissions(serial));
    }
}

TEST(ParakeetGreedy, CtcCollapsesRepeatsAndBlanks) {
    // Classes a, b, c and the blank (3); the weight is the identity, so the frames are the logits.
    const int32_t N = 4, a = 0, b = 1, blank = 3;
    Net n = random_net(HEAD_CTC, 2, 2, 1, N, 2, {}, "relu", 4);
    Head head(n);
    head.hp.ctc_classes = N;
    head.w.ctc_w = head.f32("head.ctc.weight", {1, N, N}, identity(N));
    head.w.ctc_b = head.f32("head.ctc.bias", {N}, std::vector<float>(size_t(N), 0.0f));
    HostDecoderWeights dec;
    ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
    // The second a is a repeat and vanishes, the blank separates it from the a at frame 3, which
    // counts as new, and the two b collapse to the first. The result is a at 0, a at 3 and b at 4,
    // each at the first frame of its run.
    const int32_t best[] = {a, a, blank, a, b, b};
    std::vector<std::vector<float>> rows;
    for (int32_t c : best) rows.push_back(frame_of(N, 0, c, 0));
    const std::vector<float> frames = concat(rows);
    for (int32_t threads : {1, 3}) {
        std::vector<TdtToken> out;
        ASSERT_EQ(decode_ctc_greedy(dec, frames.data(), 6, N, threads, out), AURALITH_STATUS_OK);
        EXPECT_EQ(emissions(out), (std::vector<Emission>{{a, 0, 1}, {a, 3, 1}, {b, 4, 1}}));
        // exp(1) / (exp(1) + 3): the winner's probability.
        for (const TdtToken &t : out) EXPECT_NEAR(t.score, std::exp(1.0) / (std::exp(1.0) + 3.0), 1e-6);
    }
}

// Bad arguments, a width that is not the head's, and runtimes that cannot be
// made: the status and line of each, nothing left allocated (the sanitizer
// build checks the last part).
TEST(ParakeetGreedy, RefusalsAndGraphFailures) {
    const int32_t V = 4;
    Head head(scripted_net(HEAD_TDT, V, {0, 1}));
    HostDecoderWeights dec;
    ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
    // One frame of 6 values, the width of a head with 4 tokens and 2 durations.
    const std::vector<float> frames = concat({frame_of(V, 2, 0, 1)});
    std::vector<TdtToken> out;
    LogCapture log;
    // A null frame pointer, zero frames and zero width are refused without a log line, which the
    // check for an empty log below depends on.
    EXPECT_EQ(decode_tdt_greedy(dec, nullptr, 1, 6, 1, out), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(decode_tdt_greedy(dec, frames.data(), 0, 6, 1, out), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(decode_tdt_greedy(dec, frames.data(), 1, 0, 1, out), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(decode_tdt_greedy(dec, frames.data(), 1, 5, 1, out), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet decoder: enc d_model mismatch (got 5, expected 6)"));
    // The width is compared before anything depends on the head's kind here, so the TDT weights
    // serve for the RNN-T line as well. For CTC the expected width is 0, because these weights
    // have no CTC layer.
    EXPECT_EQ(decode_rnnt_greedy(dec, frames.data(), 1, 7, 1, out), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet decoder (rnnt): enc d_model mismatch (got 7, expected 6)"));
    EXPECT_EQ(decode_ctc_greedy(dec, frames.data(), 1, 9, 1, out), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got 9, expected 0)"));

    // Encoder projection tensors gone: the runtimes are made, the projection fails.
    ggml_tensor *enc_w = dec.joint.enc_w_t;
    // The pointer is kept aside and put back afterwards, so the next check meets a decoder with
    // one fault and not two.
    dec.joint.enc_w_t = nullptr;
    log.clear();
    EXPECT_EQ(decode_tdt_greedy(dec, frames.data(), 1, 6, 1, out), AURALITH_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet decoder: enc_proj graph failed")) << log.joined();
    dec.joint.enc_w_t = enc_w;

    // A joint that is not on its backend: no runtime.
    dec.joint.on_backend = false;
    log.clear();
    EXPECT_EQ(decode_tdt_greedy(dec, frames.data(), 1, 6, 1, out), AURALITH_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet decoder: ggml decode graph build failed"));
    dec.joint.on_backend = true;
    // Neither the refused nor the failed calls above may leave a token in the output.
    EXPECT_TRUE(out.empty());

    // The runtimes themselves stay not ready without what they need.
    PredictorRuntime pr;
    HostPredictorPart empty;
    // A predictor part that was never built has nothing to compute with. The builder reports this
    // through ready and leaves no backend or pool behind.
    build_predictor_runtime(pr, empty, 2);
    EXPECT_FALSE(pr.ready || pr.backend || pr.pool);
    JointRuntime jr;
    build_joint_runtime(jr, dec.joint, nullptr);
    EXPECT_FALSE(jr.ready || jr.ctx);
}

// While tensor dumps are on, the joint gives log-probabilities and the first
// iteration dumps its predictor input, LSTM state and joint output.
TEST(ParakeetGreedy, DumpsTheFirstIteration) {
    const char *dir = fresh_dump_dir();
    if (!dir) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    ASSERT_TRUE(auralith::debug_dump_enabled());
    const Net n = random_net(HEAD_TDT, 4, 5, 2, 3, 6, {0, 1, 2}, "tanh", 9);
    Head head(n);
    HostDecoderWeights dec;
    ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
    std::mt19937 rng(2);
    const std::vector<float> frames = random_floats(rng, size_t(3 * n.D), 1.0f);
    std::vector<TdtToken> out;
    ASSERT_EQ(decode_tdt_greedy(dec, frames.data(), 3, n.D, 1, out), AURALITH_STATUS_OK);
    // Maps each dumped name to its stage. With two layers there are a hidden and a cell state for
    // each, besides the embedding and the joint output. Later iterations must add no entries.
    const std::map<std::string, std::string> want = {
        {"dec.embed.0", "decoder.embed"},   {"dec.lstm.0.h.0", "decoder.lstm"}, {"dec.lstm.0.c.0", "decoder.lstm"},
        {"dec.lstm.1.h.0", "decoder.lstm"}, {"dec.lstm.1.c.0", "decoder.lstm"}, {"dec.joint.0", "decoder.joint"},
    };
    EXPECT_EQ(dumped_stages(dir), want);

    PredictorRuntime pr;
    build_predictor_runtime(pr, dec.pred, 1);
    JointRuntime jr;
    build_joint_runtime(jr, dec.joint, pr.backend);
    std::vector<float> proj, logits;
    ASSERT_TRUE(project_encoder_frames(dec.joint, pr.backend, frames.data(), 3, n.D, proj));
    // The joint takes any vector of P floats as predictor output, so a constant one stands in for
    // a predictor step here.
    const std::vector<float> g(size_t(n.P), 0.3f);
    ASSERT_TRUE(joint_step(dec.joint, jr, proj.data(), g.data(), logits));
    // The probabilities must sum to one over all 8 outputs, tokens and durations together, so the
    // log of the sum is near zero. Normalising the two groups separately would give a sum of 2.
    double sum = 0;
    for (float v : logits) sum += std::exp(double(v));
    EXPECT_NEAR(std::log(sum), 0.0, 1e-5);
    free_joint_runtime(jr);
    free_predictor_runtime(pr);

    // The CTC decoder dumps its first row and the whole matrix.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Head ctc(random_net(HEAD_CTC, 2, 2, 1, 3, 2, {}, "relu", 4));
    ctc.hp.ctc_classes = 4;
    ctc.w.ctc_w = ctc.f32("head.ctc.weight", {1, 3, 4}, random_floats(rng, 12, 1.0f));
    ctc.w.ctc_b = ctc.f32("head.ctc.bias", {4}, random_floats(rng, 4, 1.0f));
    HostDecoderWeights cdec;
    ASSERT_EQ(build_host_decoder(ctc.hp, ctc.w, cdec), AURALITH_STATUS_OK);
    ASSERT_EQ(decode_ctc_greedy(cdec, frames.data(), 3, 3, 1, out), AURALITH_STATUS_OK);
    EXPECT_EQ(dumped_stages(dir), (std::map<std::string, std::string>{{"dec.ctc.logprobs.0", "decoder.ctc.logprobs.0"},
                                                                      {"dec.ctc.logprobs", "decoder.ctc.logprobs"}}));
    // Three frames of four classes, stored as plain floats without a header: 48 bytes.
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(dir) / "dec.ctc.logprobs.f32"), 12 * sizeof(float));
}

// ---- Boosting in the decoders -----------------------------------------

TEST(ParakeetGreedy, BoosterReranksTokensButNeverABlank) {
    // Tokens A 0, B 1, C 2, blank 3; durations 0, 1, every frame picks 1.
    const int32_t V = 4, A = 0, B = 1, C = 2, blank = 3, E = 2;
    VocabularyBooster booster;
    booster.build({{A, B}});
    ASSERT_TRUE(booster.in_use());
    struct Case {
        const char *what;
        std::vector<std::vector<float>> frames;
        // Token ids expected without and with the booster. In the blank case B still overtakes C
        // at the third frame, so a blank leaves the position in the phrase where it was.
        std::vector<int32_t> plain, boosted;
    } cases[] = {
        {"B continues A and overtakes C",
         {frame_of(V, E, A, 1), frame_of(V, E, C, 1, {{C, 0.5f}, {B, 0.4f}})},
         {A, C},
         {A, B}},
        {"a blank that wins stays a blank",
         {frame_of(V, E, A, 1), frame_of(V, E, blank, 1, {{blank, 0.5f}, {B, 0.4f}}),
          frame_of(V, E, C, 1, {{C, 0.5f}, {B, 0.4f}})},
         {A, C},
         {A, B}},
        {"nothing to continue at the root", {frame_of(V, E, C, 1, {{C, 0.5f}, {B, 0.4f}})}, {C}, {C}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int32_t kind : {int32_t(HEAD_TDT), int32_t(HEAD_RNNT)}) {
            // An RNN-T head has no duration outputs and its frames are V wide. The copy below cuts
            // the duration values off the shared frames, since a scripted net takes frames as wide
            // as its output.
            const int32_t e = kind == HEAD_TDT ? E : 0;
            Head head(scripted_net(kind, V, kind == HEAD_TDT ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{}));
            head.hp.max_symbols = 1;
            HostDecoderWeights dec;
            ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
            // The build gives an RNN-T decoder its own limit of 10, with which a winning token
            // would come out ten times at its frame. The TDT cases move on by their duration of 1.
            dec.max_symbols = 1;  // RNN-T: one token per frame
            std::vector<float> frames;
            for (const auto &f : c.frames) frames.insert(frames.end(), f.begin(), f.begin() + V + e);
            const int32_t T = int32_t(c.frames.size());
            // The null pointer gives the plain decode, so both runs use the same weights and
            // frames and differ in the booster alone.
            for (const VocabularyBooster *b : std::vector<const VocabularyBooster *>{nullptr, &booster}) {
                std::vector<TdtToken> out;
                const auralith_status st = kind == HEAD_TDT ? decode_tdt_greedy(dec, frames.data(), T, V + e, 1, out, b)
                                                            : decode_rnnt_greedy(dec, frames.data(), T, V, 1, out, b);
                ASSERT_EQ(st, AURALITH_STATUS_OK);
                std::vector<int32_t> ids;
                for (const TdtToken &t : out) ids.push_back(t.id);
                EXPECT_EQ(ids, b ? c.boosted : c.plain) << (kind == HEAD_TDT ? "tdt" : "rnnt");
            }
        }
    }
}

TEST(ParakeetGreedy, ArgmaxWithBoost) {
    const float ninf = -std::numeric_limits<float>::infinity();
    VocabularyBooster booster;
    booster.build({{0, 1}});
    // Position in the phrase after token 0, starting from state 0, the root. Each call returns a
    // new position and the tests pass it on themselves.
    const int32_t after_a = booster.advance(0, 0);
    VocabularyBooster abc;
    abc.build({{0, 1, 2}});
    // Two steps into a phrase of three tokens, so the one continuation left is token 2.
    const int32_t after_ab = abc.advance(abc.advance(0, 0), 1);
    std::vector<float> scratch;
    struct Case {
        const char *what;
        std::vector<float> logits;
        const VocabularyBooster *booster;
        int32_t state;
        int32_t want;
        // The value after boosting. Token 1 goes from 1 to 4 and beats the 2 of token 2. With the
        // blank ahead at 2, the same token would also reach 4, yet the blank is returned with its
        // own value.
        float value;
    } cases[] = {
        {"first of equal values", {1, 2, 2, 0}, nullptr, 0, 1, 2},
        {"boost lifts the continuation", {0, 1, 2, 0}, &booster, after_a, 1, 4},
        {"blank winner is left alone", {0, 1, 0, 2}, &booster, after_a, 3, 2},
        {"boosting never ends on the blank", {2, 2, ninf, 1.9f}, &abc, after_ab, 0, -1},
    };
    // In the last case token 0 wins the plain comparison, 2 against the blank's 1.9, so boosting
    // applies. It ends with -1, below the blank, and is still chosen, because the blank does not
    // compete in the second comparison.
    for (const Case &c : cases) {
        float value = 0;
        EXPECT_EQ(argmax_with_boost(c.logits.data(), 4, 3, c.booster, c.state, scratch, &value), c.want) << c.what;
        EXPECT_FLOAT_EQ(value, c.value) << c.what;
    }
}

// ---- Streaming decode over slices -------------------------------------

// What a stream carries from slice to slice, and its tokens.
struct StreamRun {
    DecoderState state;
    // No token yet, so the first predictor step is fed zeros. The decoder updates it together with
    // the state, and both must go on to the next slice.
    int32_t last = -1;
    std::vector<TdtToken> out;
};

// A fatal failure here leaves this helper and not the test that called it, so the caller's later
// checks still run.
void expect_same_tokens(const std::vector<TdtToken> &got, const std::vector<TdtToken> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << i;
        // Streaming is for RNN-T heads, whose tokens carry duration 1.
        EXPECT_EQ(got[i].duration, 1) << i;
        EXPECT_NEAR(got[i].score, want[i].score, 1e-6) << i;
    }
}

// One call, the same frames cut into seeded random slices, and the
// double-precision greedy reference over the whole all agree: tokens, frames
// and scores, and the carried state and last token.
TEST(ParakeetStream, SlicesDecodeAsTheWhole) {
    for (int32_t max_symbols : {10, 2}) {
        for (uint32_t seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE("max " + std::to_string(max_symbols) + " seed " + std::to_string(seed));
            const Net n = random_net(HEAD_RNNT, 6, 6, 2, 5, 7, {}, seed % 2 ? "tanh" : "relu", seed * 11);
            Head head(n);
            HostDecoderWeights dec;
            ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
            dec.max_symbols = max_symbols;
            std::mt19937 rng(seed);
            const int32_t T = 17;
            const std::vector<float> frames = random_floats(rng, size_t(T * n.D), 1.5f);
            const std::vector<reference::Vec> ref_frames = ref_frames_of(frames, T, n.D);
            reference::Greedy g;
            g.vocab = n.V;
            g.blank = n.V - 1;
            g.max_symbols = max_symbols;
            const reference::Decoded want = reference::rnnt_greedy(ref_predictor(n), ref_joint(n), ref_frames, g);
            // A capped run or one without tokens would make the comparison below meaningless, so
            // such a seed fails here instead of passing by chance.
            ASSERT_FALSE(want.capped);
            ASSERT_FALSE(want.tokens.empty());

            StreamRun whole;
            ASSERT_EQ(rnnt_stream_decode(dec, frames.data(), T, n.D, whole.state, whole.last, 0, 1, whole.out),
                      AURALITH_STATUS_OK);
            ASSERT_EQ(whole.out.size(), want.tokens.size());
            for (size_t i = 0; i < whole.out.size(); ++i) {
                EXPECT_EQ(whole.out[i].id, want.tokens[i].id) << i;
                EXPECT_EQ(whole.out[i].frame, want.tokens[i].frame) << i;
                EXPECT_NEAR(whole.out[i].score, want.tokens[i].score, kTol) << i;
            }
            EXPECT_EQ(whole.last, want.tokens.back().id);

            StreamRun sliced;
            std::uniform_int_distribution<int32_t> size(1, 6);
            for (int32_t at = 0; at < T;) {
                // The last slice is cut to what is left, so the slices cover the 17 frames once
                // and without overlap.
                const int32_t len = std::min(size(rng), T - at);
                // The offset is added to the frame numbers, so tokens from a later slice count
                // from the start of the stream and are appended to the same list. The slices use
                // two threads where the whole run used one.
                ASSERT_EQ(rnnt_stream_decode(dec, frames.data() + size_t(at) * size_t(n.D), len, n.D, sliced.state,
                                             sliced.last, at, 2, sliced.out),
                          AURALITH_STATUS_OK);
                at += len;
            }
            expect_same_tokens(sliced.out, whole.out);
            EXPECT_EQ(sliced.last, whole.last);
            ASSERT_EQ(sliced.state.h.size(), whole.state.h.size());
            for (size_t l = 0; l < whole.state.h.size(); ++l) {
                for (size_t i = 0; i < whole.state.h[l].size(); ++i) {
                    // The carried state must match too: a slip that changed no token yet could
                    // still change those of later audio.
                    EXPECT_NEAR(sliced.state.h[l][i], whole.state.h[l][i], 1e-6);
                    EXPECT_NEAR(sliced.state.c[l][i], whole.state.c[l][i], 1e-6);
                }
            }
        }
    }
}

// The symbol limit, blank slices, a foreign state and the iteration cap, on
// logits the frames dictate. A failing slice leaves the carry and the token
// list as they were.
TEST(ParakeetStream, SliceRules) {
    const int32_t V = 4, B = 3;
    struct Case {
        const char *what;
        // The cap is 1040 for one frame and 1056 for two. With one frame a limit of 1040 ends the
        // frame on the last allowed iteration and succeeds, while 1041 would need one more and
        // fails.
        int32_t max_symbols;
        std::vector<std::vector<float>> frames;
        int32_t offset;
        auralith_status status;
        std::vector<Emission> want;  // after the token the first slice left
        const char *line;
    } cases[] = {
        {"a blank slice emits nothing and keeps the carry",
         10,
         {frame_of(V, 0, B, 0), frame_of(V, 0, B, 0)},
         5,
         AURALITH_STATUS_OK,
         {},
         "parakeet decoder (rnnt-stream): 2 iters, 0 tokens, T_enc=2, offset=5"},
        {"two symbols per frame, then the frame advances",
         2,
         {frame_of(V, 0, 1, 0), frame_of(V, 0, 2, 0)},
         7,
         AURALITH_STATUS_OK,
         {{1, 7, 1}, {1, 7, 1}, {2, 8, 1}, {2, 8, 1}},
         "parakeet decoder (rnnt-stream): 4 iters, 4 tokens, T_enc=2, offset=7"},
        {"the last frame ends at the cap-th step",
         1040,
         {frame_of(V, 0, 1, 0)},
         0,
         AURALITH_STATUS_OK,
         std::vector<Emission>(1040, Emission{1, 0, 1}),
         "parakeet decoder (rnnt-stream): 1040 iters, 1040 tokens, T_enc=1, offset=0"},
        {"one step short of the frame's end at the cap",
         1041,
         {frame_of(V, 0, 1, 0)},
         0,
         AURALITH_STATUS_BACKEND_ERROR,
         {},
         "parakeet decoder (rnnt-stream): hit iteration cap (1040)"},
        {"without a limit the cap ends it",
         0,
         {frame_of(V, 0, 2, 0), frame_of(V, 0, B, 0)},
         0,
         AURALITH_STATUS_BACKEND_ERROR,
         {},
         "parakeet decoder (rnnt-stream): hit iteration cap (1056)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Head head(scripted_net(HEAD_RNNT, V, {}));
        HostDecoderWeights dec;
        ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
        // A first slice leaves a real carry: token 0 once, then the blank.
        StreamRun run;
        const std::vector<float> first = concat({frame_of(V, 0, 0, 0)});
        // A limit of 1 lets the token win once at its frame. The case's own limit is set on the
        // same decoder afterwards.
        dec.max_symbols = 1;
        ASSERT_EQ(rnnt_stream_decode(dec, first.data(), 1, V, run.state, run.last, 0, 1, run.out), AURALITH_STATUS_OK);
        ASSERT_EQ(emissions(run.out), (std::vector<Emission>{{0, 0, 1}}));
        ASSERT_EQ(run.last, 0);
        const DecoderState before = run.state;

        dec.max_symbols = c.max_symbols;
        const std::vector<float> frames = concat(c.frames);
        LogCapture log;
        EXPECT_EQ(rnnt_stream_decode(dec, frames.data(), int32_t(c.frames.size()), V, run.state, run.last, c.offset, 1,
                                     run.out),
                  c.status);
        EXPECT_TRUE(log.contains(c.status ? AURALITH_LOG_ERROR : AURALITH_LOG_DEBUG, c.line)) << log.joined();
        // Output is appended, so the first slice's token stays in front. For the failing cases the
        // expected list is that token alone, although the decode had found many more before the
        // cap.
        std::vector<Emission> want = {{0, 0, 1}};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(emissions(run.out), want);
        const bool moved = !c.want.empty();
        EXPECT_EQ(run.last, moved ? c.want.back().id : 0);
        // The state moves with emitted tokens and not with blanks, so it must equal the earlier
        // copy exactly when the slice added nothing. This covers blank slices and failed ones with
        // one check.
        EXPECT_EQ(run.state.h == before.h && run.state.c == before.c, !moved);
    }
}

// A state of another shape restarts from zeros and no last token: the slice
// decodes as a fresh stream does.
TEST(ParakeetStream, ForeignStateRestartsFromZeros) {
    const Net n = random_net(HEAD_RNNT, 6, 6, 2, 5, 7, {}, "tanh", 5);
    Head head(n);
    HostDecoderWeights dec;
    ASSERT_EQ(build_host_decoder(head.hp, head.w, dec), AURALITH_STATUS_OK);
    std::mt19937 rng(9);
    const int32_t T = 9;
    const std::vector<float> frames = random_floats(rng, size_t(T * n.D), 1.5f);
    StreamRun fresh;
    ASSERT_EQ(rnnt_stream_decode(dec, frames.data(), T, n.D, fresh.state, fresh.last, 0, 1, fresh.out),
              AURALITH_STATUS_OK);
    ASSERT_FALSE(fresh.out.empty());
    struct Shape {
        const char *what;
        int32_t layers, hidden;
    } shapes[] = {{"three layers", 3, 6}, {"hidden 4", 2, 4}, {"no layer", 0, 0}};
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.what);
        StreamRun run;
        reset_predictor_state(run.state, s.layers, s.hidden);
        // Values that would change the result if they were carried over. With no layers the loop
        // does nothing and the empty shape alone has to trigger the restart.
        for (auto &h : run.state.h) std::fill(h.begin(), h.end(), 0.7f);
        // Must be ignored as well: fed as the previous token it would replace the zeros of a first
        // step.
        run.last = 2;
        ASSERT_EQ(rnnt_stream_decode(dec, frames.data(), T, n.D, run.state, run.last, 0, 1, run.out),
                  AURALITH_STATUS_OK);
        expect_same_tokens(run.out, fresh.out);
        EXPECT_EQ(run.last, fresh.last);
        EXPECT_EQ(run.state.h, fresh.state.h);
    }
}

// Refusals come before anything is built and touch nothing; graph failures
// give 8 with their line and leave the carry and the tokens as they were.
TEST(ParakeetStream, RefusalsAndGraphFailures) {
    const int32_t V = 4;
    Head rnnt(scripted_net(HEAD_RNNT, V, {}));
    HostDecoderWeights dec;
    ASSERT_EQ(build_host_decoder(rnnt.hp, rnnt.w, dec), AURALITH_STATUS_OK);
    Head tdt(scripted_net(HEAD_TDT, V, {0, 1}));
    HostDecoderWeights tdt_dec;
    ASSERT_EQ(build_host_decoder(tdt.hp, tdt.w, tdt_dec), AURALITH_STATUS_OK);
    const std::vector<float> frames = concat({frame_of(V, 2, 0, 1)});
    StreamRun run;
    // One layer of width 2, the shape of the scripted net. A foreign shape would be replaced by
    // zeros, and an unchanged state would then prove nothing.
    reset_predictor_state(run.state, 1, 2);
    run.state.h[0] = {0.25f, -0.5f};
    run.last = 1;
    run.out.push_back({2, 0.5f, 3, 1});
    const StreamRun before = run;
    // Called after each refusal and failure. The same run is used throughout, so a change made by
    // one call would also show in the checks that follow.
    auto unchanged = [&] {
        EXPECT_EQ(run.state.h, before.state.h);
        EXPECT_EQ(run.state.c, before.state.c);
        EXPECT_EQ(run.last, before.last);
        EXPECT_EQ(emissions(run.out), emissions(before.out));
    };
    LogCapture log;
    struct Refusal {
        const char *what;
        const HostDecoderWeights *w;
        const float *frames;
        // The TDT case passes 6, the right width for that head, so its kind is the one reason for
        // refusal. The same 6 is wrong for the RNN-T head of width 4.
        int32_t T, D;
        auralith_status status;
        const char *line;  // null: no line at all
    } refusals[] = {
        {"no frames", &dec, nullptr, 1, V, AURALITH_STATUS_INVALID_ARGUMENT, nullptr},
        {"no frame count", &dec, frames.data(), 0, V, AURALITH_STATUS_INVALID_ARGUMENT, nullptr},
        {"no width", &dec, frames.data(), 1, 0, AURALITH_STATUS_INVALID_ARGUMENT, nullptr},
        {"a TDT head", &tdt_dec, frames.data(), 1, 6, AURALITH_STATUS_NOT_IMPLEMENTED,
         "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T"},
        {"another width", &dec, frames.data(), 1, 6, AURALITH_STATUS_INVALID_ARGUMENT,
         "parakeet decoder (rnnt-stream): enc d_model mismatch (got 6, expected 4)"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        // Cleared for each case, so that the check for no line at all is not upset by an earlier
        // refusal.
        log.clear();
        EXPECT_EQ(rnnt_stream_decode(*r.w, r.frames, r.T, r.D, run.state, run.last, 0, 1, run.out), r.status);
        if (r.line)
            EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, r.line)) << log.joined();
        else
            EXPECT_TRUE(log.lines().empty()) << log.joined();
        unchanged();
    }

    ggml_tensor *enc_w = dec.joint.enc_w_t;
    // With the projection weight gone the decode gets past the argument checks and fails while
    // working, so this tests that state, last token and output are written back on success alone.
    dec.joint.enc_w_t = nullptr;
    log.clear();
    EXPECT_EQ(rnnt_stream_decode(dec, frames.data(), 1, V, run.state, run.last, 0, 1, run.out),
              AURALITH_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet decoder (rnnt-stream): enc_proj graph failed"))
        << log.joined();
    unchanged();
    dec.joint.enc_w_t = enc_w;

    dec.joint.on_backend = false;
    log.clear();
    EXPECT_EQ(rnnt_stream_decode(dec, frames.data(), 1, V, run.state, run.last, 0, 0, run.out),
              AURALITH_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet decoder: ggml decode graph build failed"));
    unchanged();
    dec.joint.on_backend = true;
}

}  // namespace
