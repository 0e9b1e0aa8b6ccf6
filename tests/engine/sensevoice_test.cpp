// SenseVoice loading and runs: the loader's refusals in their order with
// their lines, the prefix rows a run chooses, greedy decoding with blank 0,
// the detected language and the run's statuses.
#include "sensevoice.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "log_capture.h"
#include "sensevoice_fixture.h"

namespace {

using namespace sensevoice_test;
using auralith::sensevoice::SenseVoiceModel;
using auralith::sensevoice::SenseVoiceSession;
using engine_test::ModelPtr;

// A way to spoil a valid model file and the error it must cause. line may be only part of the
// logged message, as in the case that expects no more than a tensor's name.
struct Refusal {
    const char *name;
    std::function<void(File &)> change;
    std::string line;
};

// gguf replaces a key that is already there, so this changes the value that fill_model wrote.
void set_u32(File &f, const char *key, uint32_t v) { gguf_set_val_u32(f.keys(), key, v); }

TEST(SenseVoiceLoad, EveryCheckRefusesWithItsLine) {
    // Each change starts from a file that would load, so the check it names is the one that
    // answers. Several values sit one step past a limit: 65 frames against 64, a window of 16385
    // against 16384, row 16 of a table whose rows end at 15. 0x80000000 turns negative as an
    // int32, so testing only the upper end would let it through.
    const std::vector<Refusal> cases = {
        {"no dither", [](File &f) { gguf_remove_key(f.keys(), "stt.frontend.dither"); },
         "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"no lfr_n", [](File &f) { gguf_remove_key(f.keys(), "stt.frontend.lfr_n"); },
         "sensevoice: required KV \"stt.frontend.lfr_n\" missing or wrong type"},
        {"one block", [](File &f) { set_u32(f, "stt.sensevoice.encoder.n_blocks", 1); },
         "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=16 d_input=24 n_heads=2 d_ff=32 "
         "kernel=5 — kernel must be positive and odd)"},
        {"an even kernel", [](File &f) { set_u32(f, "stt.sensevoice.encoder.kernel_size", 10); }, "kernel=10 —"},
        {"heads that do not divide", [](File &f) { set_u32(f, "stt.sensevoice.encoder.n_heads", 3); },
         "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        {"no hop", [](File &f) { set_u32(f, "stt.frontend.hop_length", 0); },
         "sensevoice: frontend dimensions must be positive"},
        {"a stack of no frames", [](File &f) { set_u32(f, "stt.frontend.lfr_n", 0); },
         "sensevoice: frontend dimensions must be positive"},
        {"a stack of 65 frames", [](File &f) { set_u32(f, "stt.frontend.lfr_m", 65); },
         "sensevoice: frontend lfr_m (65) and lfr_n (2) must be within 1..64"},
        {"a window past the tables", [](File &f) { set_u32(f, "stt.frontend.win_length", 16385); },
         "sensevoice: frontend num_mels (8) or win_length (16385) exceeds the 512 and 16384 the front end builds"},
        {"an input of another width", [](File &f) { set_u32(f, "stt.sensevoice.encoder.d_input", 512); },
         "sensevoice: encoder d_input (512) must equal num_mels (8) × lfr_m (3) = 24"},
        {"another attention",
         [](File &f) { gguf_set_val_str(f.keys(), "stt.sensevoice.encoder.attention_type", "mha"); },
         "sensevoice: unsupported attention type \"mha\" (only \"sanm\" is implemented)"},
        {"another front end", [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.type", "mel"); },
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"a Hann window", [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.window", "hann"); },
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"no normalisation", [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.normalize", "none"); },
         "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        {"plain Kaldi", [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.fbank_style", "kaldi"); },
         "sensevoice: unsupported fbank_style \"kaldi\" (only \"kaldi_htk\" is implemented)"},
        {"a prefix row past the table", [](File &f) { set_u32(f, "stt.sensevoice.special.woitn", 16); },
         "sensevoice: stt.sensevoice.special.woitn (16) is not a row of the 16-row prefix table"},
        {"a prefix row past int32", [](File &f) { set_u32(f, "stt.sensevoice.special.lang_ja", 0x80000000u); },
         "sensevoice: stt.sensevoice.special.lang_ja (-2147483648) is not a row of the 16-row prefix table"},
        {"a prefix table of 15 rows",
         [](File &f) {
             // The name and the width of 24 stay right and only the row count is one short, so the
             // shape check has to catch it.
             f.add_zeros("enc.embed.weight", {24, 15});
         },
         "enc.embed.weight"},
        {"no tp norm", [](File &f) { f.remove("enc.tp_norm.bias"); }, "enc.tp_norm.bias"},
        {"a head of another vocabulary", [](File &f) { f.add_zeros("ctc.head.bias", {13}); }, "ctc.head.bias"},
        {"an F16 norm", [](File &f) { f.add_zeros("enc.encoders.1.norm_ffn.weight", {16}, GGML_TYPE_F16); },
         "enc.encoders.1.norm_ffn.weight"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // The file is built anew for each case, so no change carries over to the next one.
        File f;
        fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5);
        c.change(f);
        TempDir dir;
        // The capture must exist before the load, since the refusal is logged during it.
        LogCapture log;
        ModelPtr m;
        // All refusals return the same status. Only the logged line tells whether the intended
        // check fired or another one got there first.
        EXPECT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_GGUF_LOAD_ERROR);
        // A refused load must leave the handle empty and not hand out a half-built model.
        EXPECT_FALSE(m);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

TEST(SenseVoiceLoad, ShapesTheRestAllowsLoad) {
    struct Case {
        const char *name;
        Dims dims;
        std::function<void(File &)> change;
    };
    // The second encoder stack may be absent, unlike the first, where a count of one block is
    // refused.
    Dims no_tp;
    no_tp.tp_blocks = 0;
    // 11 is odd like the fixture's 5, and so passes the check that turns away a kernel of 10.
    Dims k11;
    k11.kernel = 11;
    const Case cases[] = {
        {"the fixture", {}, [](File &) {}},
        {"no second stack", no_tp, [](File &) {}},
        {"kernel 11", k11, [](File &) {}},
        {"n_fft 256 under the window, a dither",
         {},
         [](File &f) {
             // 256 is smaller than the window. The file still loads, and the FFT size checked
             // below stays 512, so the size comes from the window and not from this key.
             set_u32(f, "stt.frontend.n_fft", 256);
             // A dither other than zero is accepted, whereas the refusal cases show that a file
             // without the key is not.
             gguf_set_val_f32(f.keys(), "stt.frontend.dither", 1.0f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        File f;
        fill_model(f, c.dims, GGML_TYPE_F32, GGML_TYPE_F32, 5);
        c.change(f);
        TempDir dir;
        ModelPtr m;
        ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
        // load_file gives back the general model handle. The cast relies on the file being a
        // SenseVoice one, which the status check has just confirmed.
        const auto &sv = static_cast<const SenseVoiceModel &>(*m);
        EXPECT_EQ(sv.variant, "sensevoice-small");
        EXPECT_EQ(sv.caps.sample_rate, 16000);
        EXPECT_EQ(sv.caps.max_audio_ms, 30000);
        EXPECT_EQ(sv.caps.timestamp_granularity, AURALITH_TIMESTAMPS_NONE);
        // features is a set of bits, so this tests one of them and says nothing about the rest.
        EXPECT_TRUE(sv.caps.features & auralith::FEATURE_ITN);
        EXPECT_EQ(sv.fbank->fft_size(), 512);
        // The floats must be exactly equal: the shift vector reaches the front end as stored, with
        // no rounding or rescaling on the way.
        EXPECT_EQ(sv.fbank->config().cmvn_shift, f.values("frontend.cmvn.shift"));
    }
}

TEST(SenseVoicePrefix, RunParametersChooseTheRows) {
    File f;
    fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    const auto &hp = static_cast<const SenseVoiceModel &>(*m).hparams;
    // The fixture's row numbers by name, which fill_model also writes into the file. The test
    // therefore follows them if they change.
    const Rows r;
    // A null pointer, an empty string, auto and a code the model does not know, here fr, all end
    // at the automatic row. An unknown language is thus no error at this level.
    const std::pair<const char *, int> langs[] = {
        {nullptr, r.lang_auto}, {"", r.lang_auto}, {"auto", r.lang_auto},
        {"zh", r.lang_zh},      {"en", r.lang_en}, {"yue", r.lang_yue},
        {"ja", r.lang_ja},      {"ko", r.lang_ko}, {"nospeech", r.lang_nospeech},
        {"fr", r.lang_auto}};
    for (const auto &[code, row] : langs) EXPECT_EQ(auralith::sensevoice::language_prefix_id(hp, code), row) << code;
    // Settings 0 and 2 both choose the withitn row and only 1 chooses woitn. Missing parameters,
    // checked at the end, act like 0.
    for (const auto &[itn, row] : {std::pair{0, r.withitn}, {1, r.woitn}, {2, r.withitn}}) {
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.itn = itn;
        const auralith::sensevoice::PrefixRows rows = auralith::sensevoice::prefix_rows(hp, &p);
        EXPECT_EQ(rows.textnorm, row) << itn;
        // The event and emotion rows are fixed at 1 and 2 and do not follow the setting.
        EXPECT_EQ(rows.event_emo[0], 1);
        EXPECT_EQ(rows.event_emo[1], 2);
    }
    EXPECT_EQ(auralith::sensevoice::prefix_rows(hp, nullptr).textnorm, r.withitn);
}

// A model whose head ignores the audio: every frame's best class is `id`,
// with the blank second.
void rig_head(File &f, int id) {
    const int V = int(pieces().size());
    // With zero weights the head's output is its bias alone, the same for each frame whatever the
    // encoder gives. 16 is the fixture's d_model.
    f.add_zeros("ctc.head.weight", {16, V});
    std::vector<float> bias(size_t(V), -10.0f);
    // The blank gets 0 and the other classes -10, so blank wins unless id is raised to 5. An id of
    // -1 leaves it that way and gives an empty transcript.
    bias[0] = 0.0f;
    if (id >= 0) bias[size_t(id)] = 5.0f;
    f.add("ctc.head.bias", {V}, GGML_TYPE_F32, bias);
}

TEST(SenseVoiceRun, RiggedHeadsGiveTheirTranscripts) {
    // id is the class that wins each frame, or -1 for blank. language and keep are what the caller
    // asks for, and the remaining fields are what the run must report.
    struct Case {
        const char *name;
        int id;
        const char *language;
        bool keep;
        std::string text, raw, detected;
        int tokens;
    };
    // The same class wins in each frame, so the collapse leaves one token however long the clip
    // is. The tag disappears from the text but stays in raw, unless it is to be kept. A language
    // is reported only when none was asked for or auto was: with en asked, the same ja tag reports
    // nothing. The word loses its leading space in the text but not in raw.
    const Case cases[] = {
        {"a language tag, auto", kJa, "auto", false, "", "<|ja|>", "ja", 1},
        {"a language tag, no language", kJa, nullptr, false, "", "<|ja|>", "ja", 1},
        {"a language tag, English asked", kJa, "en", false, "", "<|ja|>", "", 1},
        {"the no-speech tag", kNospeech, nullptr, false, "", "<|nospeech|>", "", 1},
        {"the tag kept", kJa, nullptr, true, "<|ja|>", "<|ja|>", "ja", 1},
        {"a word", kFirstWord, nullptr, false, "hello", " hello", "", 1},
        {"blank everywhere", -1, nullptr, false, "", "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        File f;
        fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5);
        // The head has to be replaced before the file is written and loaded.
        rig_head(f, c.id);
        TempDir dir;
        ModelPtr m;
        ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
        engine_test::SessionPtr s = engine_test::open_session(m.get());
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.language = c.language;
        p.keep_special_tokens = c.keep;
        // 24000 samples at 16 kHz are 1500 ms, the end time expected of the segment below.
        const engine_test::RunOut out = engine_test::run_once(s.get(), std::vector<float>(24000, 0.01f), &p);
        EXPECT_EQ(out.status, AURALITH_STATUS_OK);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.raw, c.raw);
        EXPECT_EQ(std::string(auralith_result_language(s.get())), c.detected);
        EXPECT_EQ(auralith_result_token_count(s.get()), c.tokens);
        // A single token is enough for a segment, even when it is a tag and the visible text is
        // empty.
        EXPECT_EQ(out.segments, c.tokens ? 1 : 0);
        if (c.tokens) {
            auralith_segment seg;
            auralith_segment_init(&seg);
            ASSERT_EQ(auralith_result_segment(s.get(), 0, &seg), AURALITH_STATUS_OK);
            // The segment ends with the clip and not with the last token, since the model offers
            // no timestamps.
            EXPECT_EQ(seg.t1_ms, 1500);
        }
    }
}

TEST(SenseVoiceDecode, GreedyCollapseUsesBlankZeroAndTheFirstMaximum) {
    File f;
    fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    engine_test::SessionPtr session = engine_test::open_session(m.get());
    auto &s = static_cast<SenseVoiceSession &>(*session);
    const auto &model = static_cast<const SenseVoiceModel &>(*m);
    const int V = model.hparams.vocab_size;
    // Builds score rows by hand: -5 everywhere and -0.1 for the listed classes. Two classes in one
    // row make an exact tie.
    auto rows_of = [&](const std::vector<std::vector<int>> &best) {
        std::vector<float> lp(best.size() * size_t(V), -5.0f);
        for (size_t t = 0; t < best.size(); ++t)
            for (int id : best[t]) lp[t * size_t(V) + size_t(id)] = -0.1f;
        return lp;
    };
    // Repeats merge only when they are adjacent. The path 0 10 10 0 10 12 12 becomes 10, then 10
    // again because a blank lies between, then 12. Dropping the blanks before merging would lose
    // the second 10.
    const std::vector<float> a = rows_of({{0}, {10}, {10}, {0}, {10}, {12}, {12}});
    auralith::sensevoice::decode_ctc_to_result(s, model, nullptr, a.data(), 7, V, 24000);
    EXPECT_EQ(s.token_ids, (std::vector<int32_t>{10, 10, 12}));
    // In a tie the lowest class wins. The first row gives 11 and not 13, and the second gives
    // blank and not 12, so only 11 is left.
    const std::vector<float> b = rows_of({{11, 13}, {0, 12}});
    auralith::sensevoice::decode_ctc_to_result(s, model, nullptr, b.data(), 2, V, 11);
    EXPECT_EQ(s.token_ids, (std::vector<int32_t>{11}));
}

TEST(SenseVoiceRun, StatusesOfShortAbortedAndMixedBatches) {
    File f;
    fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    engine_test::SessionPtr session = engine_test::open_session(m.get());
    auto &s = static_cast<SenseVoiceSession &>(*session);
    {
        LogCapture log;
        // These stand for features left by an earlier run. The refused run must clear them, or
        // they could pass for its own.
        s.lfr_features.assign(3, 1.0f);
        // 399 samples are one short of a window, so there is no frame and nothing to encode.
        EXPECT_EQ(engine_test::run_once(session.get(), std::vector<float>(399, 0.1f)).status,
                  AURALITH_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR,
                                 "sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"));
        EXPECT_TRUE(s.lfr_features.empty());
    }
    {
        LogCapture log;
        // The two lengths lie on either side of the 30,000 ms limit when counted in whole
        // milliseconds. 480,015 / 16 is 30,000.9, which is cut to 30,000 and is still allowed,
        // while 480,016 / 16 is 30,001.
        const std::vector<float> long_clip(480016, 0.01f);
        EXPECT_EQ(auralith::sensevoice::run(&s, long_clip.data(), 480015, nullptr), AURALITH_STATUS_OK);
        // This has to be checked before the longer run, because the capture keeps collecting and
        // would then hold the warning.
        EXPECT_FALSE(log.contains(AURALITH_LOG_WARN, "beyond"));
        // A clip past the window is still transcribed. The length causes a warning and not an
        // error.
        EXPECT_EQ(auralith::sensevoice::run(&s, long_clip.data(), 480016, nullptr), AURALITH_STATUS_OK);
        EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "sensevoice run: audio is 30.0 s, beyond the ~30 s window"));
    }
    const std::vector<float> a(8000, 0.02f), b(4000, -0.01f);
    // The middle clip has neither samples nor a pointer. The batch as a whole must still succeed
    // and report the failure in that clip's own result.
    const float *ptrs[3] = {a.data(), nullptr, b.data()};
    const int counts[3] = {8000, 0, 4000};
    ASSERT_EQ(auralith::sensevoice::run_batch(&s, ptrs, counts, 3, nullptr), AURALITH_STATUS_OK);
    // The refused clip keeps its place, so results can be matched to inputs by index. Its
    // neighbours must come out as if it were not there.
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(s.batch_results[1].has_result);
    EXPECT_EQ(s.batch_results[0].status, AURALITH_STATUS_OK);
    EXPECT_EQ(s.batch_results[2].status, AURALITH_STATUS_OK);

    // The callback asks to stop the first time it is called, so the run must end with the aborted
    // status and also set the session's flag.
    s.abort_callback = [](void *) { return true; };
    EXPECT_EQ(auralith::sensevoice::run(&s, a.data(), 8000, nullptr), AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(s.aborted);
    s.abort_callback = nullptr;
}

}  // namespace

namespace {

// Run apart with AURALITH_DUMP_DIR set (the switch is read once per process).
TEST(SenseVoiceDumps, DumpsEveryStage) {
    // A null pointer means that dumping is not switched on. The test is then skipped and does not
    // fail, so it can stay in an ordinary run of the suite.
    const char *dir = fresh_dump_dir();
    if (!dir) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    File f;
    fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5);
    TempDir tmp;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, tmp, m, "m.gguf"), AURALITH_STATUS_OK);
    engine_test::SessionPtr session = engine_test::open_session(m.get());
    // The clips differ in length, so the batch below has to pad the second one.
    const std::vector<float> a(8000, 0.02f), b(4800, -0.01f);
    // The stages expected below include ctc.log_probs both plain and with the endings b0 and b1. A
    // single run and a batch are therefore both made before the directory is read.
    ASSERT_EQ(engine_test::run_once(session.get(), a).status, AURALITH_STATUS_OK);
    const float *ptrs[2] = {a.data(), b.data()};
    const int counts[2] = {8000, 4800};
    // The first clip has 48 frames, which make 24 stacked rows and 28 with the prefix; the second
    // has 18 in all. The size check at the end wants exactly 18 rows in the second clip's dump, so
    // the padding up to 28 must not be written.
    ASSERT_EQ(auralith::sensevoice::run_batch(session.get(), ptrs, counts, 2, nullptr), AURALITH_STATUS_OK);
    // Two layers after the first: layer 1 is the middle one (and the last).
    expect_stages(dumped_stages(dir), {{"frontend.in", "frontend.in"},
                                       {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
                                       {"enc.prefix.lid_emb", "encoder.prefix.lid"},
                                       {"enc.prefix.event_emo_emb", "encoder.prefix.event_emo"},
                                       {"enc.prefix.textnorm_emb", "encoder.prefix.textnorm"},
                                       {"enc.input.with_prefix", "encoder.input.with_prefix"},
                                       {"enc.embed.out", "encoder.embed.pos_added"},
                                       {"enc.encoders0.0.out", "encoder.encoders0.0"},
                                       {"enc.encoders.0.out", "encoder.encoders.0"},
                                       {"enc.encoders.1.out", "encoder.encoders.mid"},
                                       {"enc.after_norm.out", "encoder.after_norm"},
                                       {"enc.tp_encoders.0.out", "encoder.tp_encoders.0"},
                                       {"enc.tp_norm.out", "encoder.tp_norm"},
                                       {"ctc.logits.raw", "ctc.logits.raw"},
                                       {"ctc.log_probs", "ctc.log_probs"},
                                       {"ctc.log_probs.b0", "ctc.log_probs"},
                                       {"ctc.log_probs.b1", "ctc.log_probs"}});
    // 4,800 samples give 28 frames, 14 stacked rows and the four prefix rows.
    EXPECT_EQ(std::filesystem::file_size(std::string(dir) + "/ctc.log_probs.b1.f32"),
              size_t(14 + 4) * pieces().size() * sizeof(float));
}

}  // namespace
