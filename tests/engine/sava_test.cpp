// The sava family: the whole network against its double-precision reference,
// the paths that must agree (one call, many calls, padded calls, the batch
// step), look-ahead, abort and grouping goldens, and every key check refused
// in its order with its line.
#include "sava.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auralith.h"
#include "dump_stages.h"
#include "engine_handles.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "model/role_tables.h"
#include "sava_fixture.h"
#include "sava_reference.h"
#include "temp_dir.h"

namespace fx = vellicor::fixtures;
namespace st = sava_test;
namespace sv = auralith::sava;

namespace {

using engine_test::ModelPtr;

// new_session hands out raw pointers; with this deleter the two aliases below own them. A session
// keeps a plain pointer to its model, so the tests declare Loaded first, which makes it outlive
// the sessions.
template <class S>
struct Deleter {
    void operator()(S *s) const { delete s; }
};
using VadPtr = std::unique_ptr<auralith_vad_session, Deleter<auralith_vad_session>>;
using TurnPtr = std::unique_ptr<auralith_turn_session, Deleter<auralith_turn_session>>;

// Fills the reference's struct by position, so this order has to follow the member order of
// sava_ref::Attn. Two swapped integers would still compile.
sava_ref::Attn ref_attn(const st::Attn &a) { return {a.heads, a.kv_heads, a.head_dim, a.window, a.xsa, a.alpha}; }

// Translates the fixture's dimensions for the reference, so that both sides are built from one
// st::Dims. A size that is added to the fixture and affects the result has to be carried over here
// as well.
sava_ref::Geometry geometry(const st::Dims &d) {
    sava_ref::Geometry g;
    g.n_fft = d.n_fft;
    g.hop = d.hop;
    g.frame = d.frame;
    g.mels = d.mels;
    // The constants are rounded to float first and then widened. Plain 1e-10 is a slightly
    // different double, and the reference would then work with another floor than a float32 engine
    // value.
    g.mel_floor = double(1e-10f);
    g.log_energy_floor = double(1e-5f);
    g.eps = double(1e-6f);
    g.hidden = d.hidden;
    g.ffn = d.ffn;
    // Layer kinds become flags: any name other than "mamba" counts as attention for the reference.
    for (const std::string &k : d.layers) g.mamba.push_back(k == "mamba");
    g.expand = d.expand;
    g.m_head_dim = d.m_head_dim;
    g.state = d.state;
    g.groups = d.groups;
    g.conv_kernel = d.conv_kernel;
    g.attn = ref_attn(d.attn);
    g.vad_attn = ref_attn(d.vad_attn);
    g.turn_attn = ref_attn(d.turn_attn);
    g.vad_hidden = d.vad_hidden;
    g.vad_ffn = d.vad_ffn;
    g.turn_hidden = d.turn_hidden;
    g.turn_ffn = d.turn_ffn;
    // The reference receives just the number of horizons, not their values.
    g.horizons = int(d.horizons.size());
    g.embed = d.embed;
    g.lookahead = d.lookahead;
    g.no_speech_logit = d.no_speech_logit;
    return g;
}

// Speech-like noise with a changing envelope, so that the look-ahead and the
// turn outputs move from frame to frame.
std::vector<float> audio(const st::Dims &d, int64_t frames, uint32_t seed) {
    // A fixed seed makes the samples repeat from run to run, but the algorithm of
    // normal_distribution is left to the standard library. Tests therefore compare against the
    // reference or another run and not against stored outputs.
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> v(size_t(frames * d.frame));
    // The noise level swings between 0.05 and 0.35 and repeats about every 1047 samples (pi /
    // 0.003), with a quiet steady tone added on top.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (0.05f + 0.3f * std::fabs(std::sin(0.003f * float(i)))) * nd(rng) + 0.1f * std::sin(0.2f * float(i));
    return v;
}

// A fixture model written to a temporary file and loaded through the public entry point, with its
// two operation tables at hand. Members are destroyed in reverse order, so the model is released
// before the writer and the directory go.
struct Loaded {
    TempDir dir;
    fx::ModelWriter file;
    ModelPtr model;
    const auralith::vad_ops *vad = nullptr;
    const auralith::turn_ops *turn = nullptr;

    // Failures are reported with EXPECT because gtest's fatal assertions cannot be used in a
    // constructor. A failed load leaves model, vad and turn null, which is why the tests assert on
    // model before they go on.
    explicit Loaded(const st::Dims &d, uint32_t seed = 5) {
        st::fill_model(file, d, seed);
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(file.write(path));
        auralith_model *m = nullptr;
        EXPECT_EQ(auralith_model_load_file(path.c_str(), nullptr, &m), AURALITH_STATUS_OK);
        model.reset(m);
        if (m) {
            vad = m->arch->vad;
            turn = m->arch->turn;
        }
    }
    // Gives the reference the tensors from the writer, not from the loaded model, so a loading
    // mistake cannot cancel itself out. The function captures this and must not outlive the Loaded
    // object.
    sava_ref::Weights weights() {
        return [this](const std::string &name) -> const std::vector<float> & { return file.values(name); };
    }
    // Sessions are taken straight from the operation tables, so the model pointer and the thread
    // count are set by hand before the first step.
    template <class S>
    S *attach(S *s) {
        s->model = model.get();
        s->n_threads = 2;
        return s;
    }
    VadPtr vad_session() { return VadPtr(attach(vad->new_session())); }
    TurnPtr turn_session() { return TurnPtr(attach(turn->new_session())); }
};

// A size mismatch ends the helper before b could be read past its end, but the calling test
// carries on. A NaN on either side fails too, since no comparison with the tolerance holds for it.
void expect_close(const std::vector<float> &a, const std::vector<float> &b, double tol, const char *what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << what << " frame " << i;
}

// Layer mixes and weight types: Mamba before and after attention, grouped
// and plain heads, XSA with and without its strength.
struct NetCase {
    // shape edits the default dimensions before the model is written, and tol bounds the absolute
    // error per frame for both outputs.
    const char *name;
    std::function<void(st::Dims &)> shape;
    double tol;
};

// gtest finds this by argument-dependent lookup and prints the case name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const NetCase &c, std::ostream *out) { *out << c.name; }

class SavaNetwork : public testing::TestWithParam<NetCase> {};

// 100 frames are more than one chunk of 64, so the comparison also runs across the point where
// state passes from one chunk to the next.
TEST_P(SavaNetwork, MatchesTheReferenceOverAHundredFrames) {
    st::Dims d;
    GetParam().shape(d);
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    const std::vector<float> x = audio(d, 100, 11);
    // The reference keeps its stream state outside the call, and it must be reset for this
    // geometry before the first frame.
    sava_ref::State rs;
    sava_ref::reset(geometry(d), rs);
    const std::vector<sava_ref::Frame> want = sava_ref::run(geometry(d), l.weights(), rs, x.data(), 100);
    std::vector<float> want_vad, want_turn;
    for (const sava_ref::Frame &f : want) {
        want_vad.push_back(float(f.vad));
        want_turn.push_back(float(f.turn));
    }
    // A single turn session delivers both outputs, so the vad branch is checked through the turn
    // table here.
    TurnPtr s = l.turn_session();
    // -1 cannot be a probability, so a frame left unwritten fails the comparison.
    std::vector<float> turn(100, -1.0f), vad(100, -1.0f);
    ASSERT_EQ(l.turn->step(s.get(), x.data(), 100, turn.data(), vad.data()), AURALITH_STATUS_OK);
    expect_close(vad, want_vad, GetParam().tol, "vad");
    expect_close(turn, want_turn, GetParam().tol, "turn");
    // The outputs move: a network that ignored its input would not.
    double spread = 0.0;
    // Frame 3 is the base because the three frames before it hold the fixed look-ahead value;
    // counting them would show movement even in a network that ignores its input.
    for (size_t i = 4; i < want_vad.size(); ++i)
        spread = std::max(spread, std::fabs(double(want_vad[i] - want_vad[3])));
    // The spread is measured on the reference. As 1e-3 is more than twice the tolerance of 2e-4,
    // an engine output that passed the comparison above must have moved as well.
    EXPECT_GT(spread, 1e-3);
}

// A case changes just what its name says and keeps the other defaults; "tiny" runs the defaults
// untouched. The name also becomes part of the test's name, so it has to stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cases, SavaNetwork,
                         testing::Values(NetCase{"tiny", [](st::Dims &) {}, 2e-4},
                                         NetCase{"attention_first_plain_heads",
                                                 [](st::Dims &d) {
                                                     d.layers = {"attention", "mamba", "mamba"};
                                                     // As many key/value heads as heads (2 and 2) means
                                                     // that no key/value head is shared.
                                                     d.attn = {2, 2, 4, 12, true, 1.0f};
                                                     d.groups = 1;
                                                 },
                                                 2e-4},
                                         NetCase{"f16_weights_no_xsa",
                                                 [](st::Dims &d) {
                                                     d.matrix_type = GGML_TYPE_F16;
                                                     // Switches XSA off for the trunk attention alone;
                                                     // the vad and turn branches have their own settings
                                                     // and keep them.
                                                     d.attn.xsa = false;
                                                     d.conv_kernel = 4;
                                                 },
                                                 2e-4}),
                         [](const testing::TestParamInfo<NetCase> &i) { return std::string(i.param.name); });

// The front end: an n_fft of 400 (transforms down to length 25) against the
// plain DFT over three frames, and a silent frame at the floors.
TEST(SavaFrontend, MatchesThePlainDftAndSilenceGivesTheFloors) {
    // A frame of 320 samples spans two hops of 160, and 400 = 16 * 25 is not a power of two, so
    // the transform cannot get by on halving alone.
    st::Dims d;
    d.n_fft = 400;
    d.hop = 160;
    d.frame = 320;
    d.mels = 8;
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    // The cast is valid because the fixture file loads as this family's own model type; it gives
    // access to the front end without running the network.
    const sv::Model &m = *static_cast<const sv::Model *>(l.model.get());
    const std::vector<float> x = audio(d, 3, 61);
    // Holds the 240 samples (400 - 160) that precede the current frame, zero at the start of a
    // stream. It is declared outside the loop because frames 1 and 2 need what the previous call
    // left in it, just as rs carries the reference along.
    std::vector<float> carry(size_t(d.n_fft - d.hop), 0.0f);
    sava_ref::State rs;
    sava_ref::reset(geometry(d), rs);
    const int width = d.in_width();
    for (int f = 0; f < 3; ++f) {
        std::vector<float> col(static_cast<size_t>(width));
        // The mel values fill the first width - 1 slots and the log energy goes into the last one.
        sv::frontend_frame(m, carry, x.data() + f * d.frame, col.data(), col.data() + width - 1);
        std::vector<double> want;
        sava_ref::frontend(geometry(d), l.weights(), rs, x.data() + f * d.frame, want);
        for (int i = 0; i < width; ++i) EXPECT_NEAR(col[size_t(i)], want[size_t(i)], 1e-5) << f << ":" << i;
    }
    const std::vector<float> silence(size_t(d.frame), 0.0f);
    // A fresh carry is needed: the one above still holds noise from the third frame, which would
    // leak into the silent one.
    std::vector<float> zero(size_t(d.n_fft - d.hop), 0.0f);
    std::vector<float> col(static_cast<size_t>(width));
    sv::frontend_frame(m, zero, silence.data(), col.data(), col.data() + width - 1);
    // With the mel floor of 1e-10 the logarithm is -10, and (-10 + 4) / 4 gives -1.5 in each mel
    // slot.
    for (int i = 0; i + 1 < width; ++i) EXPECT_FLOAT_EQ(col[size_t(i)], (std::log10(1e-10f) + 4.0f) / 4.0f) << i;
    // The energy has its own floor and a natural logarithm without scaling: ln(1e-5) is about
    // -11.51.
    EXPECT_FLOAT_EQ(col.back(), std::log(1e-5f));
}

// One call of 100 frames (a chunk of 64 and one of 36), 100 calls of one, and
// the batch step of three sessions give the same frames.
TEST(SavaStreams, OneCallManyCallsAndTheBatchStepAgree) {
    st::Dims d;
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    constexpr int kStreams = 3, kFrames = 100;
    std::vector<std::vector<float>> x;
    for (int i = 0; i < kStreams; ++i) x.push_back(audio(d, kFrames, 20 + uint32_t(i)));
    std::vector<TurnPtr> batched;
    for (int i = 0; i < kStreams; ++i) batched.push_back(l.turn_session());
    // bt collects the turn outputs and bv the vad outputs, indexed by stream and then by frame.
    std::vector<std::vector<float>> bt(kStreams, std::vector<float>(kFrames)), bv = bt;
    for (int f = 0; f < kFrames; ++f) {
        auralith_turn_session *ss[kStreams];
        const float *frames[kStreams];
        // The batch step returns one value per session for the current frame, so the results are
        // spread over the per-stream vectors after each step.
        float turn[kStreams], vad[kStreams];
        for (int i = 0; i < kStreams; ++i) {
            ss[i] = batched[size_t(i)].get();
            // Each session gets a pointer to its own single frame, and the pointers move on by
            // d.frame samples with f.
            frames[i] = x[size_t(i)].data() + size_t(f * d.frame);
        }
        ASSERT_EQ(l.turn->step_batch(ss, kStreams, 2, frames, turn, vad), AURALITH_STATUS_OK);
        for (int i = 0; i < kStreams; ++i) {
            bt[size_t(i)][size_t(f)] = turn[i];
            bv[size_t(i)][size_t(f)] = vad[i];
        }
    }
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        // Fresh sessions are used because the batched ones already stand at frame 100. The single
        // call serves as the yardstick for the other two ways.
        TurnPtr whole = l.turn_session(), single = l.turn_session();
        std::vector<float> wt(kFrames), wv(kFrames), st1(kFrames), sv1(kFrames);
        ASSERT_EQ(l.turn->step(whole.get(), x[size_t(i)].data(), kFrames, wt.data(), wv.data()), AURALITH_STATUS_OK);
        for (int f = 0; f < kFrames; ++f)
            ASSERT_EQ(l.turn->step(single.get(), x[size_t(i)].data() + f * d.frame, 1, st1.data() + f, sv1.data() + f),
                      AURALITH_STATUS_OK);
        expect_close(st1, wt, 1e-5, "turn, one frame a call");
        expect_close(sv1, wv, 1e-5, "vad, one frame a call");
        expect_close(bt[size_t(i)], wt, 1e-5, "turn, batch step");
        expect_close(bv[size_t(i)], wv, 1e-5, "vad, batch step");
    }
}

// Calls of 2 frames are computed on 4 columns; the two padding columns leave
// neither outputs nor any state behind (the scan keeps the state of the last
// real column), so the stream goes on as one fed 4 frames at a time.
TEST(SavaStreams, PaddingColumnsTouchNeitherOutputsNorState) {
    st::Dims d;
    // A Mamba layer on each side of the attention layer lets a state spoiled by padding in one
    // kind of layer reach the other.
    d.layers = {"mamba", "attention", "mamba"};
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    const std::vector<float> x = audio(d, 12, 31);
    // Both sessions share one model but have separate streams, so a difference can only come from
    // how the calls were cut.
    VadPtr padded = l.vad_session(), plain = l.vad_session();
    std::vector<float> a(12), b(12);
    for (int64_t at : {0, 2, 4, 6})
        ASSERT_EQ(l.vad->process(padded.get(), x.data() + at * d.frame, 2, a.data() + at), AURALITH_STATUS_OK);
    // Frames 8 to 11 need no padding themselves; they would differ if the four padded calls before
    // them had left anything in the state.
    ASSERT_EQ(l.vad->process(padded.get(), x.data() + 8 * d.frame, 4, a.data() + 8), AURALITH_STATUS_OK);
    for (int64_t at : {0, 4, 8})
        ASSERT_EQ(l.vad->process(plain.get(), x.data() + at * d.frame, 4, b.data() + at), AURALITH_STATUS_OK);
    expect_close(a, b, 1e-5, "vad");
    // And the graph of 4 columns was kept for the 2-frame calls' successor.
    EXPECT_EQ(static_cast<sv::VadSession *>(padded.get())->g.real, 4);
}

// Look-ahead 3: the first three outputs are the no-speech probability
// whatever the audio; the fourth is the look-ahead logit of frame 3.
TEST(SavaGoldens, TheFirstLookaheadFramesReportNoSpeech) {
    st::Dims d;
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    EXPECT_EQ(l.vad->lookahead_frames(l.model.get()), 3);
    // The sigmoid of -2.5, about 0.0759.
    const float quiet = 1.0f / (1.0f + std::exp(2.5f));
    // Two different signals must give the same first three values, which shows that those do not
    // depend on the audio.
    for (uint32_t seed : {1u, 2u}) {
        const std::vector<float> x = audio(d, 5, seed);
        VadPtr s = l.vad_session();
        std::vector<float> p(5);
        ASSERT_EQ(l.vad->process(s.get(), x.data(), 5, p.data()), AURALITH_STATUS_OK);
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(p[size_t(i)], quiet) << i;
        sava_ref::State rs;
        sava_ref::reset(geometry(d), rs);
        const auto want = sava_ref::run(geometry(d), l.weights(), rs, x.data(), 5);
        // The reference reports a logit, so it goes through the sigmoid before it is compared with
        // the engine's probability.
        EXPECT_NEAR(p[3], 1.0 / (1.0 + std::exp(-want[3].la_logit)), 2e-4);
        // Guards the border from the other side: the fixed value must end at frame 3 and not last
        // a frame too long.
        EXPECT_NE(p[3], quiet);
    }
    const auralith_turn_info *info = l.turn->info(l.model.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->max_audio_samples, 0);
    EXPECT_EQ(info->frame_samples, d.frame);
    EXPECT_EQ(info->reports_vad, 1);
    EXPECT_EQ(info->lookahead_frames, 3);
    // An exact comparison is fine, as 0.5 has an exact binary form.
    EXPECT_EQ(info->threshold, 0.5);
    // Compares the whole mask, so an additional role fails as well as a missing one.
    EXPECT_EQ(l.model->roles, uint32_t(auralith::ROLE_VAD | auralith::ROLE_TURN));
    // The vad table's info returns the frame size itself, while the turn table's returns a struct.
    EXPECT_EQ(l.vad->info(l.model.get()), d.frame);
}

// The user data is an int that counts the calls. It is incremented before the comparison, so the
// first call gives 1 and lets the work go on, and the second gives 2 and stops it.
bool abort_on_second(void *data) { return ++*static_cast<int *>(data) >= 2; }

// Asked before each chunk: true before the second chunk stops a 100-frame
// call after its first 64 frames, which stay written and applied.
TEST(SavaGoldens, AnAbortBeforeTheSecondChunkKeepsTheFirst) {
    st::Dims d;
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    const std::vector<float> x = audio(d, 100, 41);
    // The uninterrupted session provides the expected values for both halves of the stopped one.
    VadPtr clean = l.vad_session(), stopped = l.vad_session();
    std::vector<float> want(100), got(100, -1.0f);
    ASSERT_EQ(l.vad->process(clean.get(), x.data(), 100, want.data()), AURALITH_STATUS_OK);
    int calls = 0;
    stopped->abort_callback = abort_on_second;
    stopped->abort_user_data = &calls;
    EXPECT_EQ(l.vad->process(stopped.get(), x.data(), 100, got.data()), AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(stopped->aborted);
    // One question per chunk: 100 frames are two chunks, and nothing is asked again after the
    // stop.
    EXPECT_EQ(calls, 2);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(got[size_t(i)], want[size_t(i)], 1e-5) << i;
    // Exact equality with the filler shows that the second chunk was not even partly written.
    for (int i = 64; i < 100; ++i) EXPECT_EQ(got[size_t(i)], -1.0f) << i;
    // The stream stands after frame 63: the rest continues it.
    stopped->abort_callback = nullptr;
    // The callback had to be cleared first, since its counter already stands at 2 and the next
    // question would stop the call again. The audio resumes at frame 64; starting over at 0 would
    // feed the stream the same frames twice.
    ASSERT_EQ(l.vad->process(stopped.get(), x.data() + 64 * d.frame, 36, got.data() + 64), AURALITH_STATUS_OK);
    for (int i = 64; i < 100; ++i) EXPECT_NEAR(got[size_t(i)], want[size_t(i)], 1e-5) << i;
}

// A 4-layer trunk groups 384 / 6 = 64 sessions: 70 make a group of 64 and
// one of 6, each with the graph of its lead session, and every session ends
// as it would alone.
TEST(SavaGoldens, SeventySessionsStepAsGroupsOf64And6) {
    st::Dims d;
    d.layers = {"mamba", "attention", "mamba", "mamba"};
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    constexpr int kSessions = 70, kFrames = 3;
    std::vector<TurnPtr> s;
    std::vector<std::vector<float>> x;
    for (int i = 0; i < kSessions; ++i) {
        s.push_back(l.turn_session());
        // Seeds 100 to 169 give each session its own audio, so outputs mixed up between sessions
        // would show.
        x.push_back(audio(d, kFrames, 100 + uint32_t(i)));
    }
    std::vector<std::vector<float>> turn(kSessions, std::vector<float>(kFrames));
    for (int f = 0; f < kFrames; ++f) {
        std::vector<auralith_turn_session *> ss;
        std::vector<const float *> frames;
        for (int i = 0; i < kSessions; ++i) {
            ss.push_back(s[size_t(i)].get());
            frames.push_back(x[size_t(i)].data() + f * d.frame);
        }
        std::vector<float> t(kSessions);
        // The vad output is optional and null here; the turn output is not, as
        // RefusedBatchStepsChangeNothing checks.
        ASSERT_EQ(l.turn->step_batch(ss.data(), kSessions, 2, frames.data(), t.data(), nullptr), AURALITH_STATUS_OK);
        for (int i = 0; i < kSessions; ++i) turn[size_t(i)][size_t(f)] = t[size_t(i)];
    }
    // Sessions 0 and 64 lead the two groups, and the serials stored with a graph stand for the
    // sessions it was built for: 64 and 6. Session 1 is a mere member and owns no batch graph.
    EXPECT_EQ(static_cast<sv::TurnSession *>(s[0].get())->batch.g.serials.size(), 64u);
    EXPECT_EQ(static_cast<sv::TurnSession *>(s[64].get())->batch.g.serials.size(), 6u);
    EXPECT_EQ(static_cast<sv::TurnSession *>(s[1].get())->batch.g.graph, nullptr);
    // Takes both ends of the first group with one from its middle, and both ends of the second,
    // where an error in splitting the groups would show first.
    for (int i : {0, 37, 63, 64, 69}) {
        SCOPED_TRACE(i);
        TurnPtr alone = l.turn_session();
        std::vector<float> t(kFrames);
        ASSERT_EQ(l.turn->step(alone.get(), x[size_t(i)].data(), kFrames, t.data(), nullptr), AURALITH_STATUS_OK);
        expect_close(turn[size_t(i)], t, 1e-5, "turn");
    }
}

// Two groups of sessions of one model stepped on two threads at once, each
// batch step on two compute threads: every session ends as it would alone.
TEST(SavaThreads, TwoBatchStepsAtOnceAgreeWithEachSessionAlone) {
    st::Dims d;
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    constexpr int kGroups = 2, kPer = 5, kFrames = 6;
    std::vector<std::vector<TurnPtr>> s(kGroups);
    // Both are sized before the threads start and do not grow while they run, so the references
    // used inside the threads stay valid.
    std::vector<std::vector<std::vector<float>>> x(kGroups), got(kGroups);
    for (int g = 0; g < kGroups; ++g)
        for (int i = 0; i < kPer; ++i) {
            s[size_t(g)].push_back(l.turn_session());
            // g * kPer + i runs from 0 to 9, so no two sessions in either group hear the same
            // audio.
            x[size_t(g)].push_back(audio(d, kFrames, 200 + uint32_t(g * kPer + i)));
            got[size_t(g)].emplace_back(kFrames);
        }
    // One slot per thread. A thread writes just its own status and its own part of got, so no lock
    // is needed in the test.
    std::vector<auralith_status> status(kGroups, AURALITH_STATUS_OK);
    std::vector<std::thread> threads;
    for (int g = 0; g < kGroups; ++g) {
        // g is captured by value because the loop variable changes while the thread runs; the rest
        // is captured by reference and lives until the join below.
        threads.emplace_back([&, g] {
            // The loop ends at the first failed step, and the status is asserted on the main
            // thread, where a fatal assertion can end the test.
            for (int f = 0; f < kFrames && status[size_t(g)] == AURALITH_STATUS_OK; ++f) {
                std::vector<auralith_turn_session *> ss;
                std::vector<const float *> frames;
                for (int i = 0; i < kPer; ++i) {
                    ss.push_back(s[size_t(g)][size_t(i)].get());
                    frames.push_back(x[size_t(g)][size_t(i)].data() + f * d.frame);
                }
                std::vector<float> t(kPer);
                status[size_t(g)] = l.turn->step_batch(ss.data(), kPer, 2, frames.data(), t.data(), nullptr);
                for (int i = 0; i < kPer; ++i) got[size_t(g)][size_t(i)][size_t(f)] = t[size_t(i)];
            }
        });
    }
    // The results may be read only after both threads have ended.
    for (std::thread &t : threads) t.join();
    for (int g = 0; g < kGroups; ++g) {
        ASSERT_EQ(status[size_t(g)], AURALITH_STATUS_OK);
        for (int i = 0; i < kPer; ++i) {
            // The lone sessions run after the join, so the yardstick itself is computed without a
            // competing thread.
            TurnPtr alone = l.turn_session();
            std::vector<float> t(kFrames);
            ASSERT_EQ(l.turn->step(alone.get(), x[size_t(g)][size_t(i)].data(), kFrames, t.data(), nullptr),
                      AURALITH_STATUS_OK);
            expect_close(got[size_t(g)][size_t(i)], t, 1e-5, "turn");
        }
    }
}

// Caller errors of the batch step give 1 and leave every session as it was;
// 0 frames make the state and write nothing.
TEST(SavaSessions, RefusedBatchStepsChangeNothing) {
    st::Dims d;
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    const std::vector<float> x = audio(d, 2, 51);
    TurnPtr a = l.turn_session(), b = l.turn_session();
    auralith_turn_session *ss[] = {a.get()};
    const float *frames[] = {x.data()};
    float t = -1.0f, v = -1.0f;
    // Each of the four calls has one bad argument and is otherwise valid, so a refusal can be put
    // down to that argument.
    EXPECT_EQ(l.turn->step_batch(ss, -1, 2, frames, &t, &v), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.turn->step_batch(nullptr, 1, 2, frames, &t, &v), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.turn->step_batch(ss, 1, 2, nullptr, &t, &v), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.turn->step_batch(ss, 1, 2, frames, nullptr, &v), AURALITH_STATUS_INVALID_ARGUMENT);
    // A batch of zero sessions is not an error: it succeeds without touching the outputs.
    EXPECT_EQ(l.turn->step_batch(ss, 0, 2, frames, &t, &v), AURALITH_STATUS_OK);
    EXPECT_EQ(t, -1.0f);
    // The position is still 0, so none of the calls above moved the stream forward.
    EXPECT_EQ(static_cast<sv::TurnSession *>(a.get())->stream.position, 0);
    EXPECT_EQ(l.turn->step(a.get(), x.data(), 0, &t, &v), AURALITH_STATUS_OK);
    // The state buffer is made on the first step, even when that step brings no frames.
    EXPECT_NE(static_cast<sv::TurnSession *>(a.get())->stream.state.buffer, nullptr);
    EXPECT_EQ(t, -1.0f);
    float ta[2], tb[2];
    ASSERT_EQ(l.turn->step(a.get(), x.data(), 2, ta, nullptr), AURALITH_STATUS_OK);
    ASSERT_EQ(l.turn->step(b.get(), x.data(), 2, tb, nullptr), AURALITH_STATUS_OK);
    // Session a has been through the refusals and the empty step, b is fresh. Exact equality shows
    // that nothing of this stayed behind in a.
    EXPECT_EQ(ta[0], tb[0]);
    EXPECT_EQ(ta[1], tb[1]);
    // A reset starts the stream again.
    l.turn->reset(a.get());
    // After the reset the same audio must give the first value again; without it these samples
    // would count as frames 2 and 3.
    ASSERT_EQ(l.turn->step(a.get(), x.data(), 2, ta, nullptr), AURALITH_STATUS_OK);
    EXPECT_NEAR(ta[0], tb[0], 1e-6);
}

// With dumps on, a reset writes the stream since the last one (the batch
// step steps each session alone, so its frames are there too) and empties
// the history: a second reset writes nothing.
TEST(SavaDumps, AResetDumpsTheStreamOnce) {
    // Dumping depends on an environment variable, so the test is skipped when no directory is
    // configured.
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    st::Dims d;
    Loaded l(d);
    ASSERT_NE(l.model, nullptr);
    const std::vector<float> x = audio(d, 10, 71);
    TurnPtr s = l.turn_session();
    std::vector<float> turn(10), vad(10);
    // Nine frames go through the plain step and the tenth through the batch step, so the dump has
    // to join both paths into one stream.
    ASSERT_EQ(l.turn->step(s.get(), x.data(), 9, turn.data(), vad.data()), AURALITH_STATUS_OK);
    auralith_turn_session *ss[] = {s.get()};
    const float *frames[] = {x.data() + 9 * d.frame};
    ASSERT_EQ(l.turn->step_batch(ss, 1, 2, frames, turn.data() + 9, vad.data() + 9), AURALITH_STATUS_OK);
    // Dumps are written by the reset, not by the steps, so nothing can be checked before this
    // call.
    l.turn->reset(s.get());
    expect_stages(dumped_stages(out), {{"fe.mel", "frontend"},
                                       {"fe.log_energy", "frontend"},
                                       {"mixer.out", "frontend"},
                                       {"trunk.0.mix", "trunk"},
                                       {"trunk.0.ssm_y", "trunk"},
                                       {"trunk.0.ssm_state", "trunk"},
                                       {"trunk.1.out", "trunk"},
                                       {"trunk.norm", "trunk"},
                                       {"head.vad.hidden", "heads"},
                                       {"head.vad.logit_la", "heads"},
                                       {"head.turn.input", "heads"},
                                       {"head.turn.logits", "heads"},
                                       {"stream.speech", "stream"},
                                       {"sava.speech", "output"},
                                       {"sava.turn", "output"},
                                       {"sava.flush_turns", "output"}});
    auto shape = [&](const char *name) {
        // Each stage has a JSON file with its shape. If that file is absent, the parser throws and
        // the test fails.
        std::ifstream in(std::string(out) + "/" + name + ".json");
        return nlohmann::json::parse(in).at("shape");
    };
    // Ten frames went in but this stage has 7 rows, that is 10 less the look-ahead of 3; fe.mel
    // and head.turn.input below keep all 10.
    EXPECT_EQ(shape("sava.turn"), nlohmann::json::array({7, 3}));
    EXPECT_EQ(shape("head.turn.input"), nlohmann::json::array({10, d.hidden + d.embed}));
    EXPECT_EQ(shape("fe.mel"), nlohmann::json::array({10, d.mels * d.t()}));
    std::ifstream values(std::string(out) + "/stream.speech.f32", std::ios::binary);
    std::vector<float> dumped(10);
    // 40 bytes are ten float32 values.
    values.read(reinterpret_cast<char *>(dumped.data()), 40);
    // The dumped speech values equal what the caller received, including frame 9 from the batch
    // step.
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(dumped[size_t(i)], vad[size_t(i)], 1e-6) << i;

    // Clears the first dump so that any file found afterwards comes from the second reset. The
    // directory is made again because is_empty throws on a path that does not exist.
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    l.turn->reset(s.get());
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

// Every check of the keys, in the order the loader makes them: each file
// passes the checks before its own and fails on it with its line.
struct KeyCase {
    // change edits the keys of an otherwise valid model, and line is text that the error log must
    // contain.
    const char *name;
    std::function<void(gguf_context *)> change;
    const char *line;
};

// Shows a case by its name in failure output, as for NetCase.
void PrintTo(const KeyCase &c, std::ostream *out) { *out << c.name; }

class SavaKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(SavaKeys, AreRefusedWithTheirLine) {
    TempDir dir;
    fx::ModelWriter f;
    st::fill_model(f, {}, 5);
    // The keys have to be changed before the write, since the loader sees just the file.
    GetParam().change(f.keys());
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(f.write(path));
    // Capturing has to begin before the load, or the line would be lost.
    LogCapture log;
    auralith_model *m = nullptr;
    EXPECT_EQ(auralith_model_load_file(path.c_str(), nullptr, &m), AURALITH_STATUS_GGUF_LOAD_ERROR);
    // A refused load must leave the caller's pointer null.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, GetParam().line)) << log.joined();
}

// Setting a key replaces the old entry along with its type, so this also turns a bool key into a
// u32, as the xsa_type case needs.
void u32(gguf_context *k, const char *key, uint32_t v) { gguf_set_val_u32(k, key, v); }

// Two cases share this line because one check covers both the frame multiple and the context size.
const char *kFrameLine =
    "sava: invalid hparams: frame_samples must be a multiple of hop_length; context_samples = "
    "n_fft - hop_length";

INSTANTIATE_TEST_SUITE_P(
    Ordered, SavaKeys,
    testing::Values(
        KeyCase{"sample_rate", [](gguf_context *k) { u32(k, "stt.frontend.sample_rate", 8000); },
                "sava: invalid hparams: stt.frontend.sample_rate must be 16000"},
        KeyCase{"n_fft", [](gguf_context *k) { u32(k, "stt.frontend.n_fft", 4097); },
                "sava: invalid hparams: front end sizes"},
        KeyCase{"hop_over_fft", [](gguf_context *k) { u32(k, "stt.frontend.hop_length", 32); },
                "sava: invalid hparams: front end sizes"},
        KeyCase{"frame_not_multiple", [](gguf_context *k) { u32(k, "stt.sava.frame_samples", 36); }, kFrameLine},
        KeyCase{"context_off_by_one", [](gguf_context *k) { u32(k, "stt.sava.context_samples", 9); }, kFrameLine},
        KeyCase{"nan_floor", [](gguf_context *k) { gguf_set_val_f32(k, "stt.sava.mel_floor", NAN); },
                "sava: invalid hparams: floors and rms_eps must be positive"},
        KeyCase{"hidden", [](gguf_context *k) { u32(k, "stt.sava.hidden_size", 0); },
                "sava: invalid hparams: hidden_size / ffn_size"},
        KeyCase{"mixer", [](gguf_context *k) { u32(k, "stt.sava.mixer_context_frames", 3); },
                "sava: invalid hparams: mixer_context_frames must be 2"},
        KeyCase{"conv_kernel", [](gguf_context *k) { u32(k, "stt.sava.mamba.conv_kernel", 1); },
                "sava: invalid hparams: mamba sizes"},
        KeyCase{"inner",
                [](gguf_context *k) {
                    // Both values get past their own checks; it is their product, 64 * 2048 =
                    // 131072, that is refused as the inner width.
                    u32(k, "stt.sava.mamba.expand", 64);
                    u32(k, "stt.sava.hidden_size", 2048);
                },
                "sava: invalid hparams: mamba inner / conv widths"},
        KeyCase{"head_divides", [](gguf_context *k) { u32(k, "stt.sava.mamba.head_dim", 5); },
                "sava: invalid hparams: expand * hidden must divide by mamba head_dim"},
        KeyCase{"groups", [](gguf_context *k) { u32(k, "stt.sava.mamba.num_groups", 3); },
                "sava: invalid hparams: mamba heads must divide by num_groups"},
        KeyCase{"odd_head_dim",
                [](gguf_context *k) {
                    // The three sizes change together. If one stayed different, the later rule
                    // that all attention layers share head_dim would be broken too, and the case
                    // would no longer isolate the odd size.
                    for (const char *p : {"stt.sava.attention.head_dim", "stt.sava.vad_branch.attention.head_dim",
                                          "stt.sava.turn_branch.attention.head_dim"})
                        u32(k, p, 5);
                },
                "sava: invalid hparams: attention sizes"},
        KeyCase{"rope_theta",
                [](gguf_context *k) { gguf_set_val_f32(k, "stt.sava.turn_branch.attention.rope_theta", 10000.5f); },
                "sava: invalid hparams: every attention layer must share head_dim and rope_theta"},
        KeyCase{"branch", [](gguf_context *k) { u32(k, "stt.sava.vad_embed_size", 0); },
                "sava: invalid hparams: branch sizes"},
        KeyCase{"lookahead", [](gguf_context *k) { u32(k, "stt.sava.lookahead_frames", 0x80000000u); },
                "sava: invalid hparams: lookahead_frames"},
        KeyCase{"threshold", [](gguf_context *k) { gguf_set_val_f64(k, "stt.sava.threshold", 1.5); },
                "sava: invalid hparams: stt.sava.threshold must be 0 to 1"},
        KeyCase{"threshold_f32", [](gguf_context *k) { gguf_set_val_f32(k, "stt.sava.threshold", 0.5f); },
                "sava: KV \"stt.sava.threshold\" missing or not float64"},
        KeyCase{"layers_65",
                [](gguf_context *k) {
                    // All 65 names are a valid kind, so it is the count that gets refused.
                    std::vector<const char *> v(65, "mamba");
                    gguf_set_arr_str(k, "stt.sava.layers", v.data(), v.size());
                },
                "sava: KV \"stt.sava.layers\" missing or invalid"},
        KeyCase{"layer_kind",
                [](gguf_context *k) {
                    // Kinds are matched with their case, so the capital letter makes the name
                    // unknown, and the message quotes it as written.
                    const char *v[] = {"Mamba", "attention"};
                    gguf_set_arr_str(k, "stt.sava.layers", v, 2);
                },
                "sava: unknown trunk layer kind \"Mamba\""},
        KeyCase{"horizons",
                [](gguf_context *k) {
                    const int32_t v[] = {1, 2};
                    gguf_set_arr_data(k, "stt.sava.turn_horizons", GGUF_TYPE_INT32, v, 2);
                },
                "sava: KV \"stt.sava.turn_horizons\" missing or invalid"},
        KeyCase{"xsa_type", [](gguf_context *k) { u32(k, "stt.sava.vad_branch.attention.xsa", 1); },
                "sava: KV \"stt.sava.vad_branch.attention.xsa\" missing or not a bool"},
        KeyCase{"missing", [](gguf_context *k) { gguf_remove_key(k, "stt.sava.rms_eps"); },
                "sava: required KV \"stt.sava.rms_eps\" missing or wrong type"}),
    [](const testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

// The edges the checks let through: thresholds 0 and 1, one horizon.
TEST(SavaKeysEdges, ThresholdsAtTheEndsAndOneHorizonLoad) {
    // Both ends belong to the range, whereas the threshold case above is refused with 1.5.
    for (double threshold : {0.0, 1.0}) {
        st::Dims d;
        d.threshold = threshold;
        d.horizons = {0};
        Loaded l(d);
        ASSERT_NE(l.model, nullptr);
        // The key is a float64, and 0 and 1 are exact in binary, so the value must come back
        // unchanged.
        EXPECT_EQ(l.turn->info(l.model.get())->threshold, threshold);
        TurnPtr s = l.turn_session();
        const std::vector<float> x = audio(d, 2, 3);
        float t[2];
        // Loading alone would not show that the turn head can be computed with a single horizon,
        // so two frames are run as well.
        EXPECT_EQ(l.turn->step(s.get(), x.data(), 2, t, nullptr), AURALITH_STATUS_OK);
    }
}

}  // namespace
