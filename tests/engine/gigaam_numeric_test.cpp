// GigaAM against its double-precision reference: the front end at odd sizes
// and across threads, the encoder in every weight type, and the paths that
// must agree (flash and plain attention, windows and whole, a padded batch
// and single runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/fft.h"
#include "decode/encdec_run.h"
#include "gigaam_reference.h"
#include "gigaam_support.h"
#include "graph_compare.h"
#include "runtime/threads.h"

namespace {

using namespace gigaam_test;
using reference::Vec;

// Feeds the engine and a double-precision reference the same weights and input and bounds the
// worst error between their outputs. The front end tests draw a random window and filterbank,
// while the encoder tests write a tiny model, load it and rebuild the reference's parameters from
// the same tensors by name. The remaining tests compare two routes through the engine itself. The
// session and the device-path switch hold state between runs, so results are copied out before the
// next run and the switch is put back after use.
Vec as_vec(const std::vector<float> &v) { return Vec(v.begin(), v.end()); }

// Draws the window first and then the filterbank from one generator, so a seed and a set of sizes
// give the same front end each time. The bin count and the FFT tables both follow from n_fft and
// must change with it: 400 gives 201 bins, and the odd size 25 gives 13.
giga::GigaamMelFrontend frontend(int n_fft, int win, int hop, int mels, std::mt19937 &rng) {
    giga::GigaamMelFrontend fe;
    fe.n_fft = n_fft;
    fe.win_length = win;
    fe.hop_length = hop;
    fe.num_mels = mels;
    fe.n_freq = n_fft / 2 + 1;
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    fe.window.resize(size_t(win));
    for (float &w : fe.window) w = u(rng);
    fe.filterbank.resize(size_t(mels) * size_t(fe.n_freq));
    for (float &w : fe.filterbank) w = 0.02f * u(rng);
    auralith::build_fft_tables_f64(n_fft, fe.cos_table, fe.sin_table);
    return fe;
}

TEST(GigaamFrontend, MatchesReferenceAtOddSizes) {
    struct Case {
        int n_fft, win, hop, samples;
    };
    // The windows are shorter than the transform or equal to it, one transform length is odd, and
    // some hops do not divide the window. The last case has 61 samples for a 60-sample window, so
    // a second window 13 samples further on would run past the end.
    const Case cases[] = {{400, 320, 160, 4000}, {25, 20, 7, 300}, {512, 400, 160, 3000}, {60, 60, 13, 61}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n_fft);
        // Seeding inside the loop keeps a case's weights the same whatever cases run before it.
        std::mt19937 rng(uint32_t(c.n_fft));
        const giga::GigaamMelFrontend fe = frontend(c.n_fft, c.win, c.hop, 6, rng);
        const std::vector<float> audio = noise(size_t(c.samples), 3);
        std::vector<float> got;
        int32_t frames = 0;
        ASSERT_EQ(fe.compute(audio.data(), int64_t(audio.size()), got, frames, 3), AURALITH_STATUS_OK);
        // The reference shares the window and filterbank but gets no FFT tables, so an error in
        // the tables would show in the comparison.
        reference::gigaam::Frontend ref{c.n_fft, c.win, c.hop, 6, as_vec(fe.window), as_vec(fe.filterbank)};
        Vec want;
        int want_frames = 0;
        ASSERT_TRUE(reference::gigaam::log_mel(ref, audio, want, want_frames));
        EXPECT_EQ(frames, want_frames);
        EXPECT_LT(graph_compare::worst_error(as_vec(got), want), 1e-4);
    }
}

TEST(GigaamFrontend, FramesSilenceAndThreads) {
    std::mt19937 rng(1);
    const giga::GigaamMelFrontend fe = frontend(400, 400, 160, 4, rng);
    // The marker value shows that a refused call leaves the caller's output untouched.
    std::vector<float> out = {42.0f};
    int32_t frames = -1;
    EXPECT_EQ(fe.compute(noise(399, 1).data(), 399, out, frames, 1), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, std::vector<float>{42.0f});
    EXPECT_EQ(fe.compute(nullptr, 400, out, frames, 1), AURALITH_STATUS_INVALID_ARGUMENT);
    // 400 samples fill exactly one window, so eight threads have a single frame to share.
    ASSERT_EQ(fe.compute(noise(400, 1).data(), 400, out, frames, 8), AURALITH_STATUS_OK);
    EXPECT_EQ(frames, 1);
    const std::vector<float> silence(16000, 0.0f);
    // Silence has no energy in any band, so a finite expected value means the logarithm is taken
    // above a floor. 16000 samples give (16000 - 400) / 160 + 1 = 98 frames, rounding the quotient
    // down.
    ASSERT_EQ(fe.compute(silence.data(), 16000, out, frames, 4), AURALITH_STATUS_OK);
    EXPECT_EQ(frames, 98);
    for (float v : out) EXPECT_NEAR(v, -20.7233f, 1e-4f);
    const std::vector<float> audio = noise(16000, 9);
    std::vector<float> one, eight;
    ASSERT_EQ(fe.compute(audio.data(), 16000, one, frames, 1), AURALITH_STATUS_OK);
    ASSERT_EQ(fe.compute(audio.data(), 16000, eight, frames, 8), AURALITH_STATUS_OK);
    ASSERT_EQ(one.size(), eight.size());
    // Compares bytes, not values within a tolerance: the split into threads must not change a
    // single bit. The size check before it keeps the comparison inside both buffers.
    EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(float)), 0);
}

// Collects one block's tensors by name under its "enc.blocks.i." prefix and widens them to double.
// The names have to match those the fixture writes, and f must still hold the model, which is why
// the caller asks load_model to keep it.
reference::LayerParams layer_of(File &f, const Dims &d, int i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto v = [&](const std::string &n) { return as_vec(f.values(p + n)); };
    // The in and out widths are given by hand and must agree with the stored weight: ff1.linear1
    // goes from d_model to d_ff, and ff1.linear2 goes back.
    auto lin = [&](const std::string &n, int in, int out) {
        reference::Linear l;
        l.in = in;
        l.out = out;
        l.w = v(n + ".weight");
        l.b = v(n + ".bias");
        return l;
    };
    reference::LayerParams l;
    l.d = d.d_model;
    l.ff = d.d_ff;
    l.ff1_norm_w = v("norm_ff1.weight"), l.ff1_norm_b = v("norm_ff1.bias");
    l.ff1_1 = lin("ff1.linear1", d.d_model, d.d_ff), l.ff1_2 = lin("ff1.linear2", d.d_ff, d.d_model);
    l.ff2_norm_w = v("norm_ff2.weight"), l.ff2_norm_b = v("norm_ff2.bias");
    l.ff2_1 = lin("ff2.linear1", d.d_model, d.d_ff), l.ff2_2 = lin("ff2.linear2", d.d_ff, d.d_model);
    l.attn_norm_w = v("norm_attn.weight"), l.attn_norm_b = v("norm_attn.bias");
    l.conv_norm_w = v("norm_conv.weight"), l.conv_norm_b = v("norm_conv.bias");
    l.out_norm_w = v("norm_out.weight"), l.out_norm_b = v("norm_out.bias");
    l.attn.d = d.d_model;
    l.attn.heads = d.heads;
    l.attn.q = lin("attn.linear_q", d.d_model, d.d_model);
    l.attn.k = lin("attn.linear_k", d.d_model, d.d_model);
    l.attn.v = lin("attn.linear_v", d.d_model, d.d_model);
    l.attn.out = lin("attn.linear_out", d.d_model, d.d_model);
    reference::ConvModuleParams &c = l.conv;
    c.d = d.d_model;
    c.kernel = d.conv_kernel;
    c.pw1 = v("conv.pointwise1.weight"), c.pw1_b = v("conv.pointwise1.bias");
    c.dw = v("conv.depthwise.weight"), c.dw_b = v("conv.depthwise.bias");
    c.pw2 = v("conv.pointwise2.weight"), c.pw2_b = v("conv.pointwise2.bias");
    // Selects layer normalisation inside the convolution module, to go with the conv.ln weights;
    // the loader refuses batch_norm for this model.
    c.layer_norm = true;
    c.ln_w = v("conv.ln.weight"), c.ln_b = v("conv.ln.bias");
    return l;
}

reference::gigaam::Encoder encoder_of(File &f, const Dims &d) {
    reference::gigaam::Encoder e;
    e.n_mels = d.num_mels;
    e.d = d.d_model;
    e.kernel = d.subs_kernel;
    e.conv0 = as_vec(f.values("enc.pre_encode.conv.0.weight"));
    e.conv0_b = as_vec(f.values("enc.pre_encode.conv.0.bias"));
    e.conv2 = as_vec(f.values("enc.pre_encode.conv.2.weight"));
    e.conv2_b = as_vec(f.values("enc.pre_encode.conv.2.bias"));
    for (int i = 0; i < d.layers; ++i) e.layers.push_back(layer_of(f, d, i));
    return e;
}

// Runs the whole of mel as a single item and returns the output in its own vector, apart from the
// session's enc_out. A failure is recorded with EXPECT because ASSERT cannot be used in a function
// that returns a value, so the caller goes on with whatever out holds. mel must hold T frames of
// num_mels values.
std::vector<float> encode(auralith_session *s, const std::vector<float> &mel, int T, int32_t &frames) {
    std::vector<float> out;
    auto &gs = session_of(s);
    EXPECT_EQ(giga::gigaam_encode(gs, model_of(gs.model), mel, T, 1, nullptr, false, out, frames), AURALITH_STATUS_OK);
    return out;
}

TEST(GigaamEncoder, MatchesReferenceInEveryWeightType) {
    struct Case {
        const char *name;
        ggml_type matrix, conv;
        int T;
        double tolerance;
    };
    // The bound widens as the weights get coarser, from 1e-4 for full precision to 2e-1 for Q4_K.
    // The one-frame case covers the shortest input the encoder can take.
    const Case cases[] = {{"f32", GGML_TYPE_F32, GGML_TYPE_F32, 37, 1e-4},
                          {"f32_one_frame", GGML_TYPE_F32, GGML_TYPE_F32, 1, 1e-4},
                          {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 37, 1e-2},
                          {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, 37, 5e-2},
                          {"q4_k", GGML_TYPE_Q4_K, GGML_TYPE_F32, 9, 2e-1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Dims d = wide(true);
        // Q4_K stores a row in blocks of 256 values, so row widths must be multiples of 256.
        if (c.matrix == GGML_TYPE_Q4_K) d.d_model = 256, d.d_ff = 256, d.layers = 1;
        File f;
        engine_test::ModelPtr m;
        // Passing &f keeps the written tensors after loading; encoder_of reads them further down.
        ASSERT_EQ(load_model(dir, m, d, c.matrix, c.conv, {}, &f), AURALITH_STATUS_OK);
        auto s = engine_test::open_session(m.get());
        const std::vector<float> mel = random_mel(size_t(d.num_mels) * c.T, 11);
        int32_t frames = 0;
        const std::vector<float> got = encode(s.get(), mel, c.T, frames);
        int t_out = 0;
        const Vec want = reference::gigaam::encode(encoder_of(f, d), as_vec(mel), c.T, t_out);
        EXPECT_EQ(frames, t_out);
        EXPECT_LT(graph_compare::worst_error(as_vec(got), want), c.tolerance);
    }
}

TEST(GigaamEncoder, FlashEqualsPlain) {
    TempDir dir;
    engine_test::ModelPtr m;
    ASSERT_EQ(load_model(dir, m), AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get());
    EXPECT_FALSE(giga::gigaam_flash(model_of(m.get())));
    const int T = 41;
    const std::vector<float> mel = random_mel(size_t(8) * T, 2);
    int32_t frames = 0;
    const std::vector<float> plain = encode(s.get(), mel, T, frames);
    // The switch takes no session or model, so it outlasts this test unless reset. Between the two
    // calls there are only EXPECT checks, since an ASSERT that failed there would return with the
    // switch still on.
    auralith::encdec_force_device_paths_for_test(true);
    EXPECT_TRUE(giga::gigaam_flash(model_of(m.get())));
    const std::vector<float> flash = encode(s.get(), mel, T, frames);
    auralith::encdec_force_device_paths_for_test(false);
    EXPECT_LT(graph_compare::worst_error(as_vec(flash), as_vec(plain)), 1e-3);
}

// With the attention's output zeroed every encoder frame sees a few frames
// around it only, so 50 frames of context make each window exact.
TEST(GigaamEncoder, WindowedEqualsWholeWhenTheFieldIsLocal) {
    TempDir dir;
    engine_test::ModelPtr m;
    const Dims d;
    ASSERT_EQ(load_model(dir, m, d, GGML_TYPE_F32, GGML_TYPE_F32,
                         [&](File &f) {
                             for (int i = 0; i < d.layers; ++i) {
                                 const std::string p = "enc.blocks." + std::to_string(i) + ".attn.linear_out.";
                                 f.add_zeros(p + "weight", {d.d_model, d.d_model});
                                 f.add_zeros(p + "bias", {d.d_model});
                             }
                         }),
              AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get());
    auto &gs = session_of(s.get());
    // Gives 4202 mel frames. The encoder makes one frame from four and counts a short last group,
    // so 4202 / 4 = 1050.5 becomes 1051.
    const int T = 4 * 1051 - 2;  // three windows
    // gigaam_encode_utterance has no mel argument: it reads the features from the session and
    // leaves its result in the session's enc_out.
    gs.mel = random_mel(size_t(d.num_mels) * T, 4);
    int32_t whole_frames = 0;
    const std::vector<float> whole = encode(s.get(), gs.mel, T, whole_frames);
    int32_t frames = 0;
    ASSERT_EQ(giga::gigaam_encode_utterance(gs, model_of(m.get()), T, frames), AURALITH_STATUS_OK);
    EXPECT_EQ(frames, 1051);
    EXPECT_EQ(whole_frames, 1051);
    EXPECT_LT(graph_compare::worst_error(as_vec(gs.enc_out), as_vec(whole)), 1e-4);
}

// Each row of a padded batch holds, over its own frames, what the utterance
// encodes to alone; equal lengths take no masks.
TEST(GigaamEncoder, PaddedBatchEqualsSingleRuns) {
    for (bool ctc : {true, false}) {
        SCOPED_TRACE(ctc);
        TempDir dir;
        engine_test::ModelPtr m;
        Dims d = with_head(ctc);
        ASSERT_EQ(load_model(dir, m, d), AURALITH_STATUS_OK);
        auto s = engine_test::open_session(m.get());
        // Two lengths are equal and the middle one is shorter, so in the batch only the second row
        // needs padding.
        const std::vector<std::vector<float>> clips = {noise(16000, 1), noise(12000, 2), noise(16000, 3)};
        std::vector<std::vector<float>> singles;
        std::vector<auralith::UtteranceResult> serial;
        for (const auto &c : clips) {
            auralith_run_params p;
            auralith_run_params_init(&p);
            ASSERT_EQ(auralith_run(s.get(), c.data(), int(c.size()), &p), AURALITH_STATUS_OK);
            // Both the result and enc_out are copied here because the next run on this session
            // replaces them.
            serial.push_back(auralith::snapshot_result(s.get(), AURALITH_STATUS_OK));
            singles.push_back(session_of(s.get()).enc_out);
        }
        const engine_test::BatchOutcome b = engine_test::run_batch_hook(
            m->arch->run_batch, auralith::encdec_force_device_paths_for_test, s.get(), clips, false);
        ASSERT_EQ(b.status, AURALITH_STATUS_OK);
        engine_test::expect_same(b.results, serial);
        for (size_t i = 0; i < clips.size(); ++i) {
            ASSERT_EQ(b.results[i].tokens.size(), serial[i].tokens.size());
            for (size_t k = 0; k < serial[i].tokens.size(); ++k) {
                EXPECT_EQ(b.results[i].tokens[k].id, serial[i].tokens[k].id);
                EXPECT_EQ(b.results[i].tokens[k].t0_ms, serial[i].tokens[k].t0_ms);
            }
        }
        const auto &enc = session_of(s.get()).enc_out;
        // Rows share one length, that of the longest clip, so the total divides evenly by the
        // number of clips.
        const size_t row = enc.size() / clips.size();
        for (size_t i = 0; i < clips.size(); ++i) {
            // Takes as many values as the single run produced and ignores the rest of the row. For
            // the 12000-sample clip that tail is padding, whose content is not compared.
            const Vec got(enc.begin() + int64_t(i * row), enc.begin() + int64_t(i * row + singles[i].size()));
            EXPECT_LT(graph_compare::worst_error(got, as_vec(singles[i])), 1e-4) << i;
        }
    }
}

}  // namespace
