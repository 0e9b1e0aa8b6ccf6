// MedASR: the encoder against its double-precision reference (single and in a
// padded batch), the CTC decoding and token times, batches against single
// runs, short clips, the load's refusals and two loads at once.
#include "medasr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decode/encdec_run.h"
#include "dump_stages.h"
#include "engine_handles.h"
#include "graph_compare.h"
#include "log_capture.h"
#include "medasr_fixture.h"
#include "medasr_reference.h"
#include "runtime/threads.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

using namespace medasr_test;
namespace med = auralith::medasr;
using reference::Vec;

// Fills a tiny model from the fixed seed 7, applies `change` to it and loads the result from dir.
// Equal Dims therefore give equal weights, and a test varies only what its change touches. The
// change comes after the fill, so it can replace or remove tensors and keys that the fill wrote.
auralith_status load_model(const TempDir &dir, engine_test::ModelPtr &out, const Dims &d = {},
                           const std::function<void(File &)> &change = {}, File *keep = nullptr) {
    File local;
    // With `keep` the caller retains the writer after the load, so that reference_of can read the
    // very weights the engine got.
    File &f = keep ? *keep : local;
    fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
    if (change) change(f);
    return engine_test::load_file(f, dir, out, "medasr.gguf");
}

// An unchecked downcast: the handle must come from a load of this family, as load_model's do.
// session_of needs a session opened on such a model.
const med::MedAsrModel &model_of(const auralith_model *m) { return *static_cast<const med::MedAsrModel *>(m); }
med::MedAsrSession &session_of(auralith_session *s) { return *static_cast<med::MedAsrSession *>(s); }
std::vector<float> noise(size_t n, uint32_t seed) { return vellicor::fixtures::test_audio(n, seed); }

// Tones whose pitch and level change every 800 samples, so that the
// encoder's frames differ and a clip spells several tokens.
std::vector<float> tones(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pitch(200.0, 6000.0), level(0.05, 0.8);
    std::vector<float> v(n);
    double f = 0, a = 0, phase = 0;
    for (size_t i = 0; i < n; ++i) {
        // At 16 kHz, 800 samples are 50 ms. Since i = 0 also satisfies the test, pitch and level
        // are drawn before the first sample is made.
        if (i % 800 == 0) f = pitch(rng), a = level(rng);
        // The phase is summed sample by sample instead of being computed from i, so a change of
        // pitch continues the wave where it stood.
        phase += 2.0 * M_PI * f / 16000.0;
        v[i] = float(a * std::sin(phase));
    }
    return v;
}

Vec as_vec(const std::vector<float> &v) { return Vec(v.begin(), v.end()); }

// Builds the double-precision encoder from the writer's float values. The Dims must be those the
// file was filled with, because layer count, sizes and kernels come from them and not from the
// file.
reference::medasr::Encoder reference_of(File &f, const Dims &d) {
    auto v = [&](const std::string &n) { return as_vec(f.values(n)); };
    auto lin = [&](const std::string &w, const std::string &b, int in, int out) {
        reference::Linear l;
        l.in = in;
        l.out = out;
        l.w = v(w);
        // An empty bias name means a layer without bias; the blocks' feed-forward and attention
        // projections below are built this way.
        if (!b.empty()) l.b = v(b);
        return l;
    };
    reference::medasr::Encoder e;
    e.n_mels = d.num_mels;
    e.d = d.hidden;
    e.channels = d.sub_channels;
    e.kernel = d.sub_kernel;
    e.eps = d.eps;
    e.rope_base = d.rope_theta;
    e.ff_w0 = d.ff_w0, e.ff_w1 = d.ff_w1, e.conv_w0 = d.conv_w0, e.conv_w1 = d.conv_w1;
    const std::string s = "enc.subsampling.";
    e.dense0 = lin(s + "dense_0.weight", s + "dense_0.bias", d.num_mels, d.hidden);
    e.dense1 = lin(s + "dense_1.weight", s + "dense_1.bias", d.sub_channels, d.hidden);
    e.conv0 = v(s + "conv_0.weight"), e.conv0_b = v(s + "conv_0.bias");
    e.conv1 = v(s + "conv_1.weight"), e.conv1_b = v(s + "conv_1.bias");
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        reference::medasr::Block b;
        const int H = d.hidden, I = d.intermediate;
        b.ff1_norm = v(p + "norm_ff1.weight"), b.ff2_norm = v(p + "norm_ff2.weight");
        b.attn_norm = v(p + "norm_attn.weight"), b.conv_norm = v(p + "norm_conv.weight");
        b.post_norm = v(p + "norm_post.weight");
        b.ff1_up = lin(p + "ff1_up.weight", "", H, I), b.ff1_down = lin(p + "ff1_down.weight", "", I, H);
        b.ff2_up = lin(p + "ff2_up.weight", "", H, I), b.ff2_down = lin(p + "ff2_down.weight", "", I, H);
        b.attn.d = H;
        b.attn.heads = d.heads;
        b.attn.q = lin(p + "attn_q.weight", "", H, H), b.attn.k = lin(p + "attn_k.weight", "", H, H);
        b.attn.v = lin(p + "attn_v.weight", "", H, H), b.attn.out = lin(p + "attn_o.weight", "", H, H);
        b.conv.d = H;
        b.conv.kernel = d.conv_kernel;
        // The two pads add up to kernel - 1, which keeps the frame count unchanged. Kernel 5 pads
        // 2 and 2; kernel 4 pads 1 on the left and 2 on the right, so an even kernel shows whether
        // the engine puts the extra frame on the same side.
        b.conv.pad_left = (d.conv_kernel - 1) / 2;
        b.conv.pad_right = d.conv_kernel - 1 - b.conv.pad_left;
        b.conv.pw1 = v(p + "conv_pointwise1.weight");
        b.conv.dw = v(p + "conv_depthwise.weight");
        b.conv.pw2 = v(p + "conv_pointwise2.weight");
        // The reference keeps the four batch-norm vectors as stored, while the engine folds them
        // into one scale and shift at load. Comparing the encoders thus checks the folding too.
        b.bn_gamma = v(p + "conv_bn.weight"), b.bn_beta = v(p + "conv_bn.bias");
        b.bn_mean = v(p + "conv_bn.running_mean"), b.bn_var = v(p + "conv_bn.running_var");
        e.blocks.push_back(b);
    }
    e.out_norm = v("enc.out_norm.weight");
    e.ctc = lin("ctc.proj.weight", "ctc.proj.bias", d.hidden, classes());
    return e;
}

// Mel values drawn directly from -2 to 2, so that the encoder is compared without the front end
// taking part.
std::vector<float> random_mel(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}

// Odd and even depthwise kernels, unequal lengths padded together, and each
// utterance alone (the unmasked path), all against the reference.
TEST(MedasrEncoder, PaddedBatchAndSingleRunsMatchReference) {
    for (int kernel : {4, 5}) {
        SCOPED_TRACE(kernel);
        TempDir dir;
        engine_test::ModelPtr m;
        Dims d;
        d.conv_kernel = kernel;
        File f;
        ASSERT_EQ(load_model(dir, m, d, {}, &f), AURALITH_STATUS_OK);
        const reference::medasr::Encoder ref = reference_of(f, d);
        auto s = engine_test::open_session(m.get());
        auto &ms = session_of(s.get());
        const std::vector<int> lengths = {41, 23, 33};
        // T_max must equal the longest entry of lengths, as it sets the spacing of the utterances
        // in the packed buffer.
        const int T_max = 41, M = d.num_mels, V = classes();
        std::vector<std::vector<float>> mels;
        std::vector<float> packed(lengths.size() * size_t(T_max) * size_t(M), 0.0f);
        for (size_t u = 0; u < lengths.size(); ++u) {
            mels.push_back(random_mel(size_t(lengths[u]) * size_t(M), uint32_t(10 + u)));
            // Utterance u starts at u * T_max * M. With 8 mels, utterance 1 starts at 328 and
            // fills 23 * 8 = 184 values; the other 144 up to utterance 2 stay zero as padding.
            std::copy(mels[u].begin(), mels[u].end(), packed.begin() + int64_t(u) * T_max * M);
        }
        std::vector<float> batch;
        int32_t T2 = 0;
        ASSERT_EQ(med::medasr_encode(ms, model_of(m.get()), packed, T_max, 3, &lengths, batch, T2), AURALITH_STATUS_OK);
        // Two unpadded convolutions of kernel 3 and stride 2 turn 41 mel frames into 20 and then
        // 9. The shorter utterances have 5 and 7 valid frames of these 9.
        ASSERT_EQ(T2, 9);
        for (size_t u = 0; u < lengths.size(); ++u) {
            SCOPED_TRACE(u);
            int want_frames = 0;
            const Vec want = reference::medasr::scores(ref, as_vec(mels[u]), lengths[u], want_frames);
            ASSERT_EQ(want_frames, med::encoder_frames(lengths[u], d.sub_kernel));
            const auto first = batch.begin() + int64_t(u) * T2 * V;
            // Only the utterance's own want_frames rows are compared; the rows after them come
            // from padding and have no counterpart in the reference.
            EXPECT_LT(graph_compare::worst_error(Vec(first, first + int64_t(want_frames) * V), want), 1e-4);
            std::vector<float> alone;
            int32_t frames = 0;
            ASSERT_EQ(med::medasr_encode(ms, model_of(m.get()), mels[u], lengths[u], 1, nullptr, alone, frames),
                      AURALITH_STATUS_OK);
            EXPECT_LT(graph_compare::worst_error(as_vec(alone), want), 1e-4);
        }
    }
}

TEST(MedasrCtc, RepeatsBlanksAndControlIds) {
    struct Case {
        std::vector<int> argmax;
        std::vector<std::pair<int, int>> emitted;  // id, frame
    };
    // In the first case the second 7 is a repeat and is dropped, the blank 0 lets 7 be emitted
    // again at frame 4, and the control id 3 vanishes. In the second case id 1 yields no token yet
    // still separates the two 5s. In the third the 4 keeps the frame where its run starts, 2.
    const Case cases[] = {
        {{0, 7, 7, 0, 7, 3, 6}, {{7, 1}, {7, 4}, {6, 6}}},
        {{5, 1, 5}, {{5, 0}, {5, 2}}},
        {{2, 2, 4, 4, 0, 0}, {{4, 2}}},
        {{0, 0}, {}},
    };
    const int V = 8;
    for (const Case &c : cases) {
        std::vector<float> scores(c.argmax.size() * V, -1.0f);
        // Each frame gets 2 at the wanted class and -1 elsewhere, so the argmax has no ties.
        for (size_t t = 0; t < c.argmax.size(); ++t) scores[t * V + size_t(c.argmax[t])] = 2.0f;
        std::vector<auralith::DecodedToken> out;
        ASSERT_EQ(med::medasr_ctc_greedy(scores.data(), V, int32_t(c.argmax.size()), 0, out), AURALITH_STATUS_OK);
        std::vector<std::pair<int, int>> got;
        for (const auto &t : out) got.emplace_back(t.id, t.frame);
        EXPECT_EQ(got, c.emitted);
    }
}

// The head rigged to one class: zero weights, bias 10 at cls.
void rig_head(File &f, const Dims &d, int cls) {
    // With zero weights a frame's scores are the bias alone, so each frame picks cls whatever the
    // audio. The CTC collapse then leaves one token at frame 0, or none when cls is a control id.
    std::vector<float> bias(size_t(classes()), 0.0f);
    bias[size_t(cls)] = 10.0f;
    f.add_zeros("ctc.proj.weight", {1, d.hidden, classes()});
    f.add("ctc.proj.bias", {classes()}, GGML_TYPE_F32, bias);
}

// Times count the model's milliseconds per encoder frame; a leading word
// marker is the raw text's space only; control ids never reach the text.
TEST(MedasrRun, RiggedTextAndTokenTimes) {
    struct Case {
        int hop, cls;
        const char *text, *raw;
        int64_t ms;
    };
    // A hop of 160 samples is 10 ms at 16 kHz, and two convolutions of stride 2 make an encoder
    // frame four hops long: 40 ms. A hop of 80 gives 20 ms.
    const Case cases[] = {{160, 7, "de", " de", 40}, {80, 5, "b", " b", 20}, {160, 2, "", "", 40}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hop);
        TempDir dir;
        engine_test::ModelPtr m;
        Dims d;
        d.hop_length = c.hop;
        ASSERT_EQ(load_model(dir, m, d, [&](File &f) { rig_head(f, d, c.cls); }), AURALITH_STATUS_OK);
        EXPECT_EQ(model_of(m.get()).hp.ms_per_frame, c.ms);
        // The longest audio is 4096 encoder frames, so it scales with the hop: 163840 ms at 40 ms
        // a frame, 81920 ms at 20.
        EXPECT_EQ(m->caps.max_audio_ms, c.ms * 4096);
        auto s = engine_test::open_session(m.get());
        const engine_test::RunOut r = engine_test::run_once(s.get(), noise(8000, 4));
        ASSERT_EQ(r.status, AURALITH_STATUS_OK);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.raw, c.raw);
        EXPECT_EQ(s->code, 4);
        // Class 2 wins every frame but is a control id, so that run succeeds with no token and
        // empty text.
        ASSERT_EQ(s->tokens.size(), c.text[0] ? 1u : 0u);
        for (const auralith::TokenItem &t : s->tokens) {
            EXPECT_EQ(t.id, c.cls);
            EXPECT_EQ(t.t0_ms, 0);
            // The class wins throughout the clip, yet the token ends one frame after its start:
            // the repeats do not lengthen it.
            EXPECT_EQ(t.t1_ms, c.ms);
        }
    }
}

// 1200 samples give 6 mel frames: the second convolution gets 2 of its 3.
TEST(MedasrRun, ShortClipsAreRefusedBeforeAnyGraph) {
    TempDir dir;
    engine_test::ModelPtr m;
    ASSERT_EQ(load_model(dir, m), AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get());
    LogCapture log;
    // The two refusals differ: 399 samples are an invalid argument, while 1200 pass that check and
    // fail only on their mel frame count.
    EXPECT_EQ(engine_test::run_once(s.get(), noise(399, 1)).status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(engine_test::run_once(s.get(), noise(1200, 1)).status, AURALITH_STATUS_AUDIO_TOO_SHORT);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "6 mel frames are too few")) << log.joined();
    // One hop of 160 samples more gives 7 mel frames, which the convolutions turn into 3 and then
    // 1, the fewest encoder frames there can be.
    EXPECT_EQ(engine_test::run_once(s.get(), noise(1360, 1)).status, AURALITH_STATUS_OK);
    // In a batch the short clip gets its own status and the others their text.
    const std::vector<std::vector<float>> clips = {noise(6000, 2), noise(1200, 3), {}, noise(4000, 4)};
    const engine_test::BatchOutcome b = engine_test::run_batch_hook(
        m->arch->run_batch, auralith::encdec_force_device_paths_for_test, s.get(), clips, false);
    // The batch as a whole succeeds although two of its clips are refused; a refusal is reported
    // only in that clip's own result. The empty clip gets the same status as the 399-sample one
    // above.
    ASSERT_EQ(b.status, AURALITH_STATUS_OK);
    ASSERT_EQ(b.results.size(), 4u);
    EXPECT_EQ(b.results[1].status, AURALITH_STATUS_AUDIO_TOO_SHORT);
    EXPECT_EQ(b.results[2].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(b.results[0].status, AURALITH_STATUS_OK);
    EXPECT_TRUE(b.results[3].has_result);
}

// Unequal lengths share one padded graph, equal ones one unmasked graph;
// either way each utterance's scores, tokens and times are its single run's.
TEST(MedasrBatch, PaddedBatchEqualsSingleRuns) {
    TempDir dir;
    engine_test::ModelPtr m;
    Dims d;
    // The blank and the control ids held down, so that every clip spells something.
    ASSERT_EQ(load_model(dir, m, d,
                         [&](File &f) {
                             // Ids 0 to 3 start 30 below the others, so in practice the argmax
                             // falls on 4 to 7, the ids that reach the text. Without this a clip
                             // could decode to nothing and the token comparison would prove
                             // little.
                             f.add("ctc.proj.bias", {classes()}, GGML_TYPE_F32, {-30, -30, -30, -30, 0, 0, 0, 0});
                         }),
              AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get(), 0, 0, 3);
    auto &ms = session_of(s.get());
    const int V = classes();
    const std::vector<std::vector<std::vector<float>>> batches = {{tones(9000, 1), tones(4400, 2), tones(6600, 3)},
                                                                  {tones(5000, 4), tones(5000, 5)}};
    for (const auto &clips : batches) {
        SCOPED_TRACE(clips.size());
        std::vector<auralith::UtteranceResult> alone;
        std::vector<Vec> scores;
        for (const auto &c : clips) {
            ASSERT_EQ(engine_test::run_once(s.get(), c).status, AURALITH_STATUS_OK);
            // The session is reused, so result and scores are copied out here, before the next run
            // replaces them.
            alone.push_back(auralith::snapshot_result(s.get(), AURALITH_STATUS_OK));
            EXPECT_FALSE(alone.back().tokens.empty());
            scores.push_back(as_vec(ms.scores));
        }
        const engine_test::BatchOutcome b = engine_test::run_batch_hook(
            m->arch->run_batch, auralith::encdec_force_device_paths_for_test, s.get(), clips, false);
        ASSERT_EQ(b.status, AURALITH_STATUS_OK);
        engine_test::expect_same(b.results, alone);
        // Each utterance occupies the same number of scores in the batch, set by the longest. In
        // the first batch 9000 samples give 12 encoder frames, so a row is 12 * 8 = 96 scores, of
        // which the 4400-sample clip's 5 frames use the first 40.
        const size_t row = ms.scores.size() / clips.size();
        for (size_t i = 0; i < alone.size(); ++i) {
            SCOPED_TRACE(i);
            const auto first = ms.scores.begin() + int64_t(i * row);
            // Both sides are the engine's own float results, so the bound is ten times tighter
            // than the one against the double-precision reference.
            EXPECT_LT(graph_compare::worst_error(Vec(first, first + int64_t(scores[i].size())), scores[i]), 1e-5);
            // Stops the test on unequal counts, since the loop below indexes both lists by the
            // same k.
            ASSERT_EQ(b.results[i].tokens.size(), alone[i].tokens.size());
            for (size_t k = 0; k < alone[i].tokens.size(); ++k) {
                EXPECT_EQ(b.results[i].tokens[k].id, alone[i].tokens[k].id);
                EXPECT_EQ(b.results[i].tokens[k].t0_ms, alone[i].tokens[k].t0_ms);
            }
        }
        // A row must hold whole frames of V scores; otherwise the offsets i * row would not fall
        // on frame boundaries.
        EXPECT_EQ(row % size_t(V), 0u);
    }
}

// Setting a key that exists replaces its value, so a case can spoil one setting of an otherwise
// valid file.
void set_u32(File &f, const char *key, uint32_t v) { gguf_set_val_u32(f.keys(), key, v); }

// Each case makes one change to a valid file and expects its status, no model handle and an error
// line naming the cause. The lines are matched as substrings, so some leave out the prefix.
TEST(MedasrLoad, RefusesWhatNoRunCouldUse) {
    struct Refusal {
        const char *name;
        std::function<void(File &)> change;
        auralith_status status;
        const char *line;
    };
    // The hidden size is 16. Six heads leave a remainder of 4; zero heads must be caught before
    // the modulo, which would divide by zero; sixteen divide evenly but give heads of size 1,
    // which is odd. Blank id 8 is the first value past the classes 0 to 7. A file without layers
    // gets a different status from the rest, with fuse_batch_norm named in the line.
    const Refusal cases[] = {
        {"heads_do_not_divide", [](File &f) { set_u32(f, "stt.medasr.encoder.n_heads", 6); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=6)"},
        {"no_heads", [](File &f) { set_u32(f, "stt.medasr.encoder.n_heads", 0); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
        {"stride_3", [](File &f) { set_u32(f, "stt.medasr.encoder.sub_stride", 3); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "medasr: unsupported subsampling shape (n_layers=2, stride=3)"},
        {"three_convs", [](File &f) { set_u32(f, "stt.medasr.encoder.sub_n_layers", 3); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "unsupported subsampling shape (n_layers=3, stride=2)"},
        {"linear_rope", [](File &f) { gguf_set_val_str(f.keys(), "stt.medasr.encoder.rope_type", "linear"); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "medasr: unsupported rope_type=linear (expected default)"},
        {"no_momentum", [](File &f) { gguf_remove_key(f.keys(), "stt.medasr.encoder.batch_norm_momentum"); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "medasr: required KV \"stt.medasr.encoder.batch_norm_momentum\" missing or wrong type"},
        {"mel_count", [](File &f) { set_u32(f, "stt.medasr.encoder.num_mel_bins", 9); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "medasr: encoder.num_mel_bins (9) != frontend num_mels (8)"},
        {"odd_rotary_head", [](File &f) { set_u32(f, "stt.medasr.encoder.n_heads", 16); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "rotary heads need an even size"},
        {"blank_past_vocab", [](File &f) { set_u32(f, "stt.medasr.ctc.blank_id", 8); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "medasr: ctc.blank_id (8) outside the 8 classes"},
        {"negative_norm_eps", [](File &f) { gguf_set_val_f32(f.keys(), "stt.medasr.encoder.layer_norm_eps", -1.0f); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "medasr: encoder.layer_norm_eps (-1) must be a finite value >= 0"},
        {"nan_norm_eps", [](File &f) { gguf_set_val_f32(f.keys(), "stt.medasr.encoder.layer_norm_eps", NAN); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "encoder.layer_norm_eps (nan) must be a finite value >= 0"},
        {"missing_variance", [](File &f) { f.remove("enc.blocks.1.conv_bn.running_var"); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "enc.blocks.1.conv_bn.running_var"},
        {"no_layers", [](File &f) { set_u32(f, "stt.medasr.encoder.n_layers", 0); }, AURALITH_STATUS_INVALID_ARGUMENT,
         "medasr fuse_batch_norm"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        engine_test::ModelPtr m;
        // A new capture for each case, so that a line logged by an earlier refusal cannot satisfy
        // a later one.
        LogCapture log;
        EXPECT_EQ(load_model(dir, m, {}, c.change), c.status);
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
    // The front end is fixed: another normalisation named in the file is not applied.
    TempDir dir;
    engine_test::ModelPtr m;
    ASSERT_EQ(
        load_model(dir, m, {}, [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.normalize", "per_feature"); }),
        AURALITH_STATUS_OK);
    EXPECT_EQ(model_of(m.get()).frontend.config.normalize, "none");
    EXPECT_EQ(m->variant, "medasr");
}

// σ² = 3, γ = 2, β = 1, μ = 0.5 in every channel fold to one scale and shift.
TEST(MedasrLoad, FoldsBatchNormPerLoadEvenInParallel) {
    const Dims d;
    File f;
    fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
    const int64_t H = d.hidden;
    // Only block 0 is overwritten, with one value across all channels; the other blocks keep the
    // weights of the fill.
    for (const auto &[name, v] : {std::pair<const char *, float>{"conv_bn.weight", 2.0f},
                                  {"conv_bn.bias", 1.0f},
                                  {"conv_bn.running_mean", 0.5f},
                                  {"conv_bn.running_var", 3.0f}})
        f.add(std::string("enc.blocks.0.") + name, {H}, GGML_TYPE_F32, std::vector<float>(size_t(H), v));
    TempDir dir;
    const std::string path = dir.file("medasr.gguf");
    // The file is written once, before the threads start; both then load the same path.
    ASSERT_TRUE(f.write(path));
    engine_test::ModelPtr models[2];
    auralith_status status[2] = {};
    std::string text[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // i is captured by value because the loop changes it while the thread runs. The rest is
        // shared by reference without a lock, as each thread writes only its own element of the
        // arrays.
        threads.emplace_back([&, i] {
            auralith_model *mp = nullptr;
            status[i] = auralith_model_load_file(path.c_str(), nullptr, &mp);
            models[i].reset(mp);
            // A failed load ends the thread before a session is opened on it; the status is
            // asserted on the main thread after the join.
            if (status[i]) return;
            auto s = engine_test::open_session(mp, 0, 0, 1);
            // Both threads run the same noise, so the raw texts can be compared with each other at
            // the end.
            text[i] = engine_test::run_once(s.get(), noise(4000, 9)).raw;
        });
    }
    // The joins must come before any read of status, models or text, which the threads write
    // without a lock.
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(status[i], AURALITH_STATUS_OK);
        const auralith::ConformerLayerWeights &l = model_of(models[i].get()).w.layers[0];
        std::vector<float> scale(static_cast<size_t>(H)), shift(static_cast<size_t>(H));
        // The weights live in a backend buffer that need not be host memory, so they are copied
        // out through the backend.
        ggml_backend_tensor_get(l.conv_bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_get(l.conv_bn_shift, shift.data(), 0, shift.size() * sizeof(float));
        // The scale is γ / √σ² = 2 / √3 = 1.1547, and the shift is β - μ * scale = 1 - 0.5 *
        // 1.1547 = 0.42265. Any channel would do, since all hold the same values.
        EXPECT_NEAR(scale[3], 1.1547, 1e-4);
        EXPECT_NEAR(shift[3], 0.42265, 1e-4);
    }
    EXPECT_EQ(text[0], text[1]);
}

}  // namespace

namespace {

TEST(MedasrDumps, DumpsEveryStage) {
    const char *dir = fresh_dump_dir();
    // The dumps depend on the environment variable, so without it the test is skipped and not
    // failed.
    if (!dir) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    TempDir tmp;
    engine_test::ModelPtr m;
    Dims d;
    // With three layers the last block is 2, so the list below can name the outputs of the first
    // and the last block separately.
    d.layers = 3;
    ASSERT_EQ(load_model(tmp, m, d), AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get());
    ASSERT_EQ(engine_test::run_once(s.get(), noise(8000, 2)).status, AURALITH_STATUS_OK);
    const std::string b0 = "encoder.block.0";
    expect_stages(dumped_stages(dir), {{"mel.in", "encoder.mel"},
                                       {"enc.subsampling.out", "encoder.subsampling"},
                                       {"enc.block.0.post_ff1", b0},
                                       {"enc.block.0.post_attn", b0},
                                       {"enc.block.0.post_conv", b0},
                                       {"enc.block.0.post_ff2", b0},
                                       {"enc.block.0.out", "encoder.block"},
                                       {"enc.block.2.out", "encoder.block"},
                                       {"enc.out_norm.out", "encoder.out_norm"},
                                       {"enc.ctc_logits", "encoder.ctc_logits"}});
    // The time-major scores: frames fastest.
    const std::vector<float> logits = read_f32(std::string(dir) + "/enc.ctc_logits.f32");
    const std::vector<float> &raw = session_of(s.get()).scores;
    ASSERT_EQ(logits.size(), raw.size());
    // The session stores V scores per frame, so the quotient is the frame count T.
    const size_t V = size_t(classes()), T = raw.size() / V;
    // The dump is the transpose of the session's scores: dump[c * T + t] equals raw[t * V + c].
    // Index 1 is therefore class 0 at frame 1, found at raw[V], and index T is class 1 at frame 0,
    // found at raw[1].
    EXPECT_EQ(logits[1], raw[V]);
    EXPECT_EQ(logits[T], raw[1]);
}

}  // namespace
