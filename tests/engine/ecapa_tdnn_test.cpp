// ECAPA-TDNN loading and runs: every check of the loader in its order with
// its line, the label table, the derived first-layer weight, the Q8_0
// widening, the host im2col and reflection, and the run's statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "ecapa_tdnn_support.h"
#include "log_capture.h"

namespace {

using namespace ecapa_tdnn_test;
using engine_test::ModelPtr;

// One way to spoil a complete model, and the log text that must name the fault. The defaults for
// dims and conv let a case give them only when it needs other sizes or types.
struct Refusal {
    const char *name;
    std::function<void(File &)> change;
    std::string line;
    Dims dims = {};
    ggml_type conv = GGML_TYPE_F32;
};

// The element type is fixed to INT32 because the loader accepts no other for its arrays. gguf
// copies the data, so the local vector may go out of scope.
void set_i32s(File &f, const char *key, std::vector<int32_t> v) {
    gguf_set_arr_data(f.keys(), key, GGUF_TYPE_INT32, v.data(), v.size());
}

// The cases follow the order of the loader's checks, and some would trip a later check too: n_fft
// = 0 is also below the window of 400, yet the line about positive dimensions is expected. A new
// case should fail the check it names without failing an earlier one.
TEST(EcapaLoad, EveryCheckRefusesInItsOrderWithItsLine) {
    const std::vector<Refusal> cases = {
        {"a required key", [](File &f) { gguf_remove_key(f.keys(), "stt.frontend.top_db"); },
         "ecapa_tdnn: required KV \"stt.frontend.top_db\" missing or wrong type"},
        {"a size of another type", [](File &f) { gguf_set_val_i32(f.keys(), "stt.ecapa_tdnn.se_channels", 4); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.se_channels\" missing or wrong type"},
        {"an array of another type", [](File &f) { gguf_set_val_u32(f.keys(), "stt.ecapa_tdnn.channels", 8); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.channels\" missing or not an int32 array"},
        {"four kernel sizes",
         [](File &f) {
             set_i32s(f, "stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3});
         },
         "ecapa_tdnn: KV \"stt.ecapa_tdnn.kernel_sizes\" has 4 entries, expected 5"},
        {"22050 Hz", [](File &f) { gguf_set_val_u32(f.keys(), "stt.frontend.sample_rate", 22050); },
         "ecapa_tdnn: stt.frontend.sample_rate is 22050; only 16000 is supported"},
        {"no FFT", [](File &f) { gguf_set_val_u32(f.keys(), "stt.frontend.n_fft", 0); },
         "ecapa_tdnn: frontend dimensions must be positive (n_fft=0 hop_length=160 win_length=400 num_mels=16)"},
        {"a mel count past int32", [](File &f) { gguf_set_val_u32(f.keys(), "stt.frontend.num_mels", 0xFFFFFFFFu); },
         "num_mels=-1)"},
        {"a window past the FFT", [](File &f) { gguf_set_val_u32(f.keys(), "stt.frontend.win_length", 401); },
         "ecapa_tdnn: frontend win_length (401) > n_fft (400)"},
        {"a Hann window", [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.window", "hann_periodic"); },
         "ecapa_tdnn: unsupported front end (window=hann_periodic pad_mode=constant normalize=sentence_mean)"},
        {"an even kernel",
         [](File &f) {
             // An even kernel has no symmetric padding here: (4 - 1) x 3 / 2 = 4.5 frames.
             set_i32s(f, "stt.ecapa_tdnn.kernel_sizes", {5, 3, 4, 3, 1});
         },
         "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
        {"no dilation",
         [](File &f) {
             set_i32s(f, "stt.ecapa_tdnn.dilations", {1, 0, 3, 4, 1});
         },
         "ecapa_tdnn: stage 1 needs an odd kernel and positive dilation (k=3 d=0)"},
        {"a wide aggregation",
         [](File &f) {
             // Kernel 3 with dilation 1 is valid for a stage in general, so this reaches the
             // stricter rule for the aggregation, which must not look at neighbouring frames.
             set_i32s(f, "stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 3});
         },
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
        {"a block of its own width",
         [](File &f) {
             // The aggregation stays at 3 x 8 = 24, so the odd block width is the one thing wrong.
             set_i32s(f, "stt.ecapa_tdnn.channels", {8, 8, 16, 8, 24});
         },
         "ecapa_tdnn: channels[2] = 16 differs from channels[0] = 8"},
        {"an aggregation of 23",
         [](File &f) {
             set_i32s(f, "stt.ecapa_tdnn.channels", {8, 8, 8, 8, 23});
         },
         "ecapa_tdnn: MFA channels 23 must equal 3 x block channels 8"},
        {"four chunks", [](File &f) { gguf_set_val_u32(f.keys(), "stt.ecapa_tdnn.res2net_scale", 4); },
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 8)"},
        {"12 channels",
         [](File &f) {
             // The blocks agree in width and 36 = 3 x 12, so the earlier channel checks pass and
             // only the division by 8 chunks fails.
             set_i32s(f, "stt.ecapa_tdnn.channels", {12, 12, 12, 12, 36});
         },
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 12)"},
        {"a kernel past the graph",
         [](File &f) {
             // 33 is odd and passes the general kernel check; it is the first odd size above the
             // limit of 31.
             set_i32s(f, "stt.ecapa_tdnn.kernel_sizes", {5, 33, 3, 3, 1});
         },
         "ecapa_tdnn: stage 1 kernel 33 exceeds the 31 taps the graph holds"},
        {"no names", [](File &f) { gguf_remove_key(f.keys(), "stt.langid.labels.names"); },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"aliases of another type", [](File &f) { gguf_set_val_u32(f.keys(), "stt.langid.labels.aliases", 1); },
         "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"a name too many",
         [](File &f) {
             // Leaves the three names in place, so the two tables no longer pair up.
             set_strings(f.keys(), "stt.langid.labels.codes", {"en", "de"});
         },
         "ecapa_tdnn: label table: 2 codes vs 3 names"},
        {"a short filterbank",
         [](File &f) {
             // An FFT of 400 has 400 / 2 + 1 = 201 bins, and 201 x 16 bands make the expected 3216
             // values. Fifteen bands give 3015.
             f.add_zeros("frontend.mel_filterbank", {201, 15});
         },
         "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 3216 f32 values)"},
        {"a missing Res2Net kernel", [](File &f) { f.remove("blk.2.res2.3.conv.weight"); },
         "ecapa_tdnn: missing tensor \"blk.2.res2.3.conv.weight\""},
        {"a squeeze of another width",
         [](File &f) {
             // The 8 inputs are right and only the output width is off, so the message has to
             // point at ne[1].
             f.add_zeros("blk.3.se.c1.weight", {8, 5});
         },
         "ecapa_tdnn: tensor \"blk.3.se.c1.weight\" shape mismatch: expected ne[1]=4, got 5"},
        {"a Q8_0 first layer",
         [](File &f) {
             // The shape is the one wide() calls for, and its rows of 32 fill whole Q8_0 blocks.
             // That leaves the type as the only fault.
             std::vector<float> v(size_t(32) * 32 * 5, 0.25f);
             f.add("blk.0.conv.weight", {32, 32, 5}, GGML_TYPE_Q8_0, v);
         },
         "ecapa_tdnn: tensor \"blk.0.conv.weight\" type mismatch: expected one of {f32,f16}, got q8_0", wide()},
        {"an F16 bias", [](File &f) { f.add_zeros("cls.out.bias", {3}, GGML_TYPE_F16); },
         "ecapa_tdnn: tensor \"cls.out.bias\" type mismatch: expected one of {f32}, got f16"},
    };
    TempDir dir;
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load_model(dir, m, c.dims, GGML_TYPE_F32, c.conv, c.change), AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(m, nullptr);
        // All cases share one status, so the line is what tells the checks apart. It is matched as
        // a part of the log: for the oversized mel count only the end is given, where 0xFFFFFFFF
        // shows as -1 in an int32.
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

TEST(EcapaLoad, TheTinyModelServesLanguageIdentificationOnly) {
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_model(dir, m), AURALITH_STATUS_OK);
    // Compared for equality rather than tested as a bit, so a further role on the model would fail
    // here.
    EXPECT_EQ(m->roles, auralith::ROLE_LANGID);
    EXPECT_EQ(m->variant, "lang-id-voxlingua107-ecapa");
    auralith_session_params p;
    auralith_session_params_init(&p);
    auralith_session *s = nullptr;
    // The general session call must refuse this model and leave the pointer null; sessions for it
    // come from the langid table instead.
    EXPECT_EQ(auralith_session_init(m.get(), &p, &s), AURALITH_STATUS_ROLE_UNSUPPORTED);
    EXPECT_EQ(s, nullptr);
    const auralith::LabelTable *t = langid(m.get()).info(m.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->codes, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(t->names, (std::vector<std::string>{"English", "German", "French"}));
    // Codes and aliases share one index whose values are positions in codes, so "de" and "deu"
    // both give 1. French has no alias and appears once.
    EXPECT_EQ(t->index, (std::map<std::string, int32_t>{{"de", 1}, {"deu", 1}, {"en", 0}, {"eng", 0}, {"fr", 2}}));
}

TEST(EcapaLabels, AliasesMapToCodesAndEveryFaultIsNamed) {
    struct Case {
        std::vector<std::string> codes, names, aliases;
        std::string line;  // empty: accepted
    };
    const std::vector<std::string> two = {"en", "de"}, names = {"English", "German"};
    // An alias is split at its first equals sign, so "a=b=c" maps a to the code "b=c". The target
    // must be a code: "x=eng" is refused although eng is itself an alias. An alias may not repeat
    // a code or an earlier alias either, whatever it points to.
    const std::vector<Case> cases = {
        {two, names, {"eng=en", "deu=de"}, ""},
        {{"en", "b=c"}, names, {"a=b=c"}, ""},
        {two, {"English"}, {}, "label table: 2 codes vs 1 names"},
        {{}, {}, {}, "label table: 0 codes vs 0 names"},
        {{"en", ""}, names, {}, "label table: empty code at index '1'"},
        {{"en", "en"}, names, {}, "label table: duplicate code 'en'"},
        {two, names, {"eng=en", "x=eng"}, "label table: alias names an unknown code 'x=eng'"},
        {two, names, {"en=de"}, "label table: alias collides with a code or another alias 'en=de'"},
        {two, names, {"eng=en", "eng=de"}, "label table: alias collides with a code or another alias 'eng=de'"},
        {two, names, {"=en"}, "label table: malformed alias (want alias=code) '=en'"},
        {two, names, {"eng="}, "label table: malformed alias (want alias=code) 'eng='"},
        {two, names, {"eng"}, "label table: malformed alias (want alias=code) 'eng'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        auralith::LabelTable t;
        const auralith_status s = ecapa::ecapa_tdnn_build_labels(c.codes, c.names, c.aliases, "ecapa_tdnn", t);
        if (c.line.empty()) {
            ASSERT_EQ(s, AURALITH_STATUS_OK);
            EXPECT_EQ(t.codes, c.codes);
            // Each code and each alias adds one entry; two codes with two aliases make four.
            EXPECT_EQ(t.index.size(), c.codes.size() + c.aliases.size());
        } else {
            EXPECT_EQ(s, AURALITH_STATUS_GGUF_LOAD_ERROR);
            // A refusal leaves the caller's table empty rather than partly filled.
            EXPECT_TRUE(t.codes.empty());
            EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "ecapa_tdnn: " + c.line)) << log.joined();
        }
    }
    // The table above checks only the size of the index, so the positions it holds are checked
    // here.
    auralith::LabelTable t;
    ASSERT_EQ(ecapa::ecapa_tdnn_build_labels(two, names, {"eng=en", "deu=de"}, "ecapa_tdnn", t), AURALITH_STATUS_OK);
    EXPECT_EQ(t.index.at("eng"), 0);
    EXPECT_EQ(t.index.at("deu"), 1);
    auralith::LabelTable u;
    ASSERT_EQ(ecapa::ecapa_tdnn_build_labels({"en", "b=c"}, names, {"a=b=c"}, "ecapa_tdnn", u), AURALITH_STATUS_OK);
    EXPECT_EQ(u.index.at("a"), 1);
}

// Both helpers mirror without repeating the edge frame: the frame before 0 is 1, and the one after
// the last is the last but one.
TEST(EcapaIndices, Im2colAndReflectionMirrorAboutTheEdgeFrames) {
    ecapa::EcapaHparams hp;
    // One band, five taps and dilation 1 give a padding of (5 - 1) x 1 / 2 = 2 frames, small
    // enough to follow by hand.
    hp.num_mels = 1;
    hp.kernel_sizes[0] = 5;
    hp.dilations[0] = 1;
    const std::vector<float> frames = {0, 1, 2};
    std::vector<float> cols;
    ecapa::ecapa_tdnn_im2col(hp, frames.data(), 3, cols);
    // A row holds 5 taps x 1 band, rounded up to 32 values, so row 2 starts at 64.
    ASSERT_EQ(cols.size(), size_t(3 * 32));
    const std::vector<float> row0(cols.begin(), cols.begin() + 5), row2(cols.begin() + 64, cols.begin() + 69);
    // The window of frame 0 covers frames -2 to 2, which mirror to 2, 1, 0, 1, 2. For frame 2 it
    // covers 0 to 4, where 3 and 4 mirror to 1 and 0.
    EXPECT_EQ(row0, (std::vector<float>{2, 1, 0, 1, 2}));
    EXPECT_EQ(row2, (std::vector<float>{0, 1, 2, 1, 0}));
    for (size_t i = 5; i < 32; ++i) EXPECT_EQ(cols[i], 0.0f);

    std::vector<int32_t> idx;
    // Kernel 3 with dilation 2 pads 2 frames on each side, so 4 frames give 4 + 2 x 2 = 8 indices.
    ecapa::ecapa_tdnn_reflect_indices((3 - 1) * 2 / 2, 4, idx);
    EXPECT_EQ(idx, (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 2, 1}));
}

// The stored kernel has the tap as its outermost dimension, while the derived matrix has one row
// per output channel with the taps side by side. Each row can then be multiplied directly with a
// row from the im2col helper.
TEST(EcapaLoad, TheDerivedWeightHoldsEachTapsColumnsInItsRow) {
    TempDir dir;
    File f;
    fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 3);
    const std::vector<float> src = f.values("blk.0.conv.weight");
    ModelPtr m;
    ASSERT_EQ(write_and_load(f, dir, m), AURALITH_STATUS_OK);
    const auto &model = *static_cast<const ecapa::Model *>(m.get());
    const ggml_tensor *d = model.t.blk0_weight_im2col;
    ASSERT_NE(d, nullptr);
    const int64_t F = 16, C = 8, K = 5, R = 96;  // 80 values rounded up to 96
    // The sizes are checked before the read, because the host buffer is sized from the expected
    // ones.
    ASSERT_EQ(d->ne[0], R);
    ASSERT_EQ(d->ne[1], C);
    std::vector<float> got(size_t(R * C));
    ggml_backend_tensor_get(d, got.data(), 0, got.size() * sizeof(float));
    for (int64_t c = 0; c < C; ++c) {
        // For channel 2, tap 1 and band 3 the derived index is 2 x 96 + 1 x 16 + 3 = 211 and the
        // source index is (1 x 8 + 2) x 16 + 3 = 163. Values are only moved, so they must match
        // exactly.
        for (int64_t j = 0; j < K; ++j)
            for (int64_t i = 0; i < F; ++i)
                ASSERT_EQ(got[size_t(c * R + j * F + i)], src[size_t((j * C + c) * F + i)]) << c << " " << j;
        // The tail has to be zero so that the rounding up to 96 adds nothing to the product.
        for (int64_t i = F * K; i < R; ++i) ASSERT_EQ(got[size_t(c * R + i)], 0.0f);
    }
}

TEST(EcapaLoad, TheWeightPassOpensTheFileEvenWhenEverythingIsMapped) {
    LogCapture log;
    // Room for one tensor, but none is created. With no weight to read, the error can only come
    // from opening the file.
    ggml_init_params ip = {ggml_tensor_overhead(), nullptr, true};
    ggml_context *empty = ggml_init(ip);
    const auralith::load_common::WeightStorage storage;
    EXPECT_EQ(ecapa::stream_weights("/nonexistent/ecapa.gguf", nullptr, empty, storage),
              AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(
        log.contains(AURALITH_LOG_ERROR, "ecapa_tdnn: failed to reopen /nonexistent/ecapa.gguf for tensor data"))
        << log.joined();
    ggml_free(empty);
}

// The values fit one worker per 64 whole blocks, held to the thread count and to at least one: 127
// / 64 gives 1, 128 / 64 gives 2, and 1024 / 64 = 16 is cut to 8 by 8 threads.
TEST(EcapaWiden, WorkersFollowTheBlockAndThreadCaps) {
    EXPECT_EQ(ecapa::widen_workers(127, 8), 1);
    EXPECT_EQ(ecapa::widen_workers(128, 8), 2);
    EXPECT_EQ(ecapa::widen_workers(1024, 8), 8);
    EXPECT_EQ(ecapa::widen_workers(1024, 32), 16);
    EXPECT_EQ(ecapa::widen_workers(4096, 1), 1);
}

TEST(EcapaWiden, EightWorkersConvertAsOne) {
    // 1024 blocks of 32 values, enough for the call below to get its full eight workers.
    const int64_t n = 1024 * 32;
    std::vector<float> v(static_cast<size_t>(n));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (float &x : v) x = u(rng);
    const std::vector<uint8_t> q = vellicor::fixtures::encode_rows(GGML_TYPE_Q8_0, v, n);
    std::vector<float> f1, f8;
    std::vector<ggml_fp16_t> h1, h8;
    ecapa::widen_q8_0(q.data(), n, f1, h1, 1);
    ecapa::widen_q8_0(q.data(), n, f8, h8, ecapa::widen_workers(1024, 8));
    ASSERT_EQ(h1.size(), size_t(n));
    // Compares the bits, so even a zero with another sign would count as a difference between one
    // worker and eight.
    EXPECT_EQ(0, std::memcmp(h1.data(), h8.data(), size_t(n) * sizeof(ggml_fp16_t)));
    const std::vector<float> decoded = vellicor::fixtures::decode_rows(GGML_TYPE_Q8_0, q, size_t(n));
    // The half values are the Q8_0 values rounded once.
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(h8[size_t(i)], ggml_fp32_to_fp16(decoded[size_t(i)])) << i;
}

TEST(EcapaWiden, AQ8_0ModelLoadsItsMatricesAsF16) {
    TempDir dir;
    LogCapture log;
    ModelPtr m;
    // The convolutions are F16 because the first layer refuses Q8_0. The logged count covers the
    // matrices, which are the tensors that get widened.
    ASSERT_EQ(load_model(dir, m, wide(), GGML_TYPE_Q8_0, GGML_TYPE_F16), AURALITH_STATUS_OK);
    EXPECT_TRUE(log.contains(AURALITH_LOG_INFO, "ecapa_tdnn: 22 Q8_0 weights widened to F16 at load")) << log.joined();
    const auto &model = *static_cast<const ecapa::Model *>(m.get());
    EXPECT_EQ(model.t.cls_l1_weight->type, GGML_TYPE_F16);
    EXPECT_EQ(model.t.blocks[2].tdnn1.weight->type, GGML_TYPE_F16);
    // The mapped file still holds the Q8_0 bytes, so a widened weight needs memory of its own.
    EXPECT_FALSE(auralith::load_common::weight_in_mapped_buffer(model.storage, model.t.cls_l1_weight));
}

class EcapaRun : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(load_model(dir, model), AURALITH_STATUS_OK); }
    // Declared before the model so that it is destroyed after it; the folder thus outlasts the
    // model loaded from it.
    TempDir dir;
    ModelPtr model;
};

// Asks to stop at the first poll, so a run ends at its earliest abort check.
bool stop_now(void *) { return true; }

TEST_F(EcapaRun, AnAbortBeforeTheFrontEndComputesNothing) {
    LangidPtr s = open_langid(model.get());
    s->abort_callback = &stop_now;
    // A marker value, to show that an aborted run leaves the caller's vector as it was rather than
    // clearing it.
    std::vector<float> logits = {5.0f};
    const std::vector<float> audio = noise(16000, 1);
    EXPECT_EQ(langid(model.get()).run(s.get(), audio.data(), int32_t(audio.size()), logits), AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(logits, std::vector<float>{5.0f});
    // A zero time and no raw features show that the stop came before the front end, not just
    // before the graph.
    EXPECT_EQ(s->t_features_us, 0);
    EXPECT_TRUE(static_cast<ecapa::Session *>(s.get())->raw_features.empty());
}

TEST_F(EcapaRun, FramesUpToTheLargestPaddingAreTooShort) {
    // Paddings 2, 2, 3 and 4: 480 samples give 4 frames, 640 give 5.
    LangidPtr s = open_langid(model.get());
    std::vector<float> logits;
    {
        LogCapture log;
        // The hop is 160, so 480 / 160 + 1 = 4 frames. Mirroring 4 frames past an edge without
        // repeating it needs frames 1 to 4, that is at least 5 in all.
        const std::vector<float> audio = noise(480, 2);
        EXPECT_EQ(langid(model.get()).run(s.get(), audio.data(), int32_t(audio.size()), logits),
                  AURALITH_STATUS_AUDIO_TOO_SHORT);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "ecapa_tdnn run: T=4 is too short for reflect padding 4"))
            << log.joined();
        EXPECT_TRUE(logits.empty());
    }
    // 640 / 160 + 1 = 5 frames, one more than the largest padding and so the shortest input that
    // runs.
    const std::vector<float> audio = noise(640, 2);
    EXPECT_EQ(langid(model.get()).run(s.get(), audio.data(), int32_t(audio.size()), logits), AURALITH_STATUS_OK);
    EXPECT_EQ(logits.size(), 3u);
}

// The longer audio goes first, so anything it left in the session's buffers could spoil the
// shorter run. A session that has only seen the shorter audio gives the result to compare with.
TEST_F(EcapaRun, RunsOfOtherLengthsOnOneSessionAreIndependent) {
    LangidPtr s = open_langid(model.get());
    LangidPtr fresh = open_langid(model.get());
    const std::vector<float> a = noise(16000, 3), b = noise(9000, 4);
    // The first output starts with seven entries, to show that a run resizes the vector to the
    // three labels instead of appending.
    std::vector<float> la(7, 1.0f), lb, lb_fresh;
    ASSERT_EQ(langid(model.get()).run(s.get(), a.data(), int32_t(a.size()), la), AURALITH_STATUS_OK);
    ASSERT_EQ(la.size(), 3u);
    ASSERT_EQ(langid(model.get()).run(s.get(), b.data(), int32_t(b.size()), lb), AURALITH_STATUS_OK);
    ASSERT_EQ(langid(model.get()).run(fresh.get(), b.data(), int32_t(b.size()), lb_fresh), AURALITH_STATUS_OK);
    EXPECT_EQ(lb, lb_fresh);
    // Guards against a pass by constant output: different audio must give different logits.
    EXPECT_NE(la, lb);
    for (float v : la) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace

TEST(EcapaDumps, DumpsEveryStage) {
    // Called before the run, since it empties the folder. Without a folder the test is skipped
    // rather than failed.
    const char *dir = fresh_dump_dir();
    if (!dir) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    TempDir tmp;
    ModelPtr m;
    ASSERT_EQ(load_model(tmp, m), AURALITH_STATUS_OK);
    LangidPtr s = open_langid(m.get());
    const std::vector<float> audio = noise(8000, 9);
    std::vector<float> logits;
    ASSERT_EQ(langid(m.get()).run(s.get(), audio.data(), int32_t(audio.size()), logits), AURALITH_STATUS_OK);
    const std::string e = "encoder", c = "classifier";
    // Names the dumps that must exist with their stage; further ones are allowed.
    expect_stages(dumped_stages(dir), {{"fe.mel", "frontend"},
                                       {"enc.blk.0.out", e},
                                       {"enc.blk.1.tdnn1.out", e},
                                       {"enc.blk.1.res2.out", e},
                                       {"enc.blk.1.se.out", e},
                                       {"enc.blk.1.out", e},
                                       {"enc.blk.2.out", e},
                                       {"enc.blk.3.out", e},
                                       {"enc.mfa.out", e},
                                       {"enc.asp.attn_logits", e},
                                       {"enc.asp.out", e},
                                       {"enc.emb", e},
                                       {"cls.hidden", c},
                                       {"cls.logits_raw", c}});
    // The chunk writes leave the dumped tdnn1 output whole: its first chunk
    // (one channel here) is the Res2Net output's, the others are not.
    const std::string d(dir);
    const std::vector<float> t = read_f32(d + "/enc.blk.1.tdnn1.out.f32"), r = read_f32(d + "/enc.blk.1.res2.out.f32");
    ASSERT_EQ(t.size(), r.size());
    // Frames hold 8 channels, so the index modulo 8 is the channel in the loop below.
    ASSERT_EQ(t.size() % 8, 0u);
    size_t differ = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i % 8 == 0)
            EXPECT_EQ(t[i], r[i]) << i;
        else
            differ += t[i] != r[i];
    }
    // Seven of every eight values may differ. Asking for more than half leaves room for values
    // that happen to coincide.
    EXPECT_GT(differ, t.size() / 2);
    // The dumped logits must be the ones the caller receives, bit for bit.
    EXPECT_EQ(read_f32(d + "/cls.logits_raw.f32"), logits);
}

namespace {

// The graph's room follows the kernels: the widest the load accepts and the
// narrowest both run.
TEST(EcapaRunShapes, TheWidestAndNarrowestKernelsRun) {
    // 31 is the largest kernel the loader accepts and 1 the smallest odd one. They need a padding
    // of 15 and 0 frames, well below the 101 frames of this audio.
    for (int k : {31, 1}) {
        SCOPED_TRACE(k);
        TempDir dir;
        Dims d;
        // Changes only the three blocks; the aggregation at index 4 has to keep kernel 1 or the
        // load refuses it.
        for (int b = 1; b <= 3; ++b) {
            d.kernels[b] = k;
            d.dilations[b] = 1;
        }
        ModelPtr m;
        ASSERT_EQ(load_model(dir, m, d), AURALITH_STATUS_OK);
        LangidPtr s = open_langid(m.get());
        const std::vector<float> audio = noise(16000, 5);
        std::vector<float> logits;
        EXPECT_EQ(langid(m.get()).run(s.get(), audio.data(), int32_t(audio.size()), logits), AURALITH_STATUS_OK);
        EXPECT_EQ(logits.size(), 3u);
    }
}

}  // namespace
