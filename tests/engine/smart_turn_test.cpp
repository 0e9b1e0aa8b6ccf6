// Smart Turn loading and clip scoring: every check of the loader in its
// order with its line, the turn information, the clip's window and its
// refusals, and the abort before the encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_stages.h"
#include "log_capture.h"
#include "smart_turn_support.h"

namespace {

using namespace smart_turn_test;
using engine_test::ModelPtr;

// One fault and the log line it must give. The name goes into the test trace, and change edits a
// file that already holds a complete model.
struct Refusal {
    const char *name;
    std::function<void(File &)> change;
    std::string line;
};

// Setting a key replaces its type as well as its value. That is how a u32 written over the text
// key of the activation becomes a wrong-type case.
void set_u32(File &f, const char *key, uint32_t v) { gguf_set_val_u32(f.keys(), key, v); }
void set_f32(File &f, const char *key, float v) { gguf_set_val_f32(f.keys(), key, v); }

// The loader's checks in its order. Each file carries its own fault and every
// later one, so a check that ran late would show another line.
TEST(SmartTurnLoad, EveryCheckRefusesInItsOrderWithItsLine) {
    // The order of this table is part of the test. A new case belongs where the loader makes its
    // check, because all the cases after it are also applied to its file. Where two cases touch
    // the same key, the earlier one is applied last and wins: "no window" still removes
    // max_audio_samples after later cases have set it.
    const std::vector<Refusal> cases = {
        {"no depth", [](File &f) { gguf_remove_key(f.keys(), "stt.smart_turn.encoder.n_layers"); },
         "smart_turn: required KV \"stt.smart_turn.encoder.n_layers\" missing or wrong type"},
        {"positions of another type",
         [](File &f) { gguf_set_val_i32(f.keys(), "stt.smart_turn.encoder.max_source_positions", 25); },
         "smart_turn: required KV \"stt.smart_turn.encoder.max_source_positions\" missing or wrong type"},
        {"no window", [](File &f) { gguf_remove_key(f.keys(), "stt.smart_turn.max_audio_samples"); },
         "smart_turn: required KV \"stt.smart_turn.max_audio_samples\" missing or wrong type"},
        {"an activation of another type", [](File &f) { set_u32(f, "stt.smart_turn.encoder.activation", 1); },
         "smart_turn: optional KV \"stt.smart_turn.encoder.activation\" has wrong type"},
        {"no threshold", [](File &f) { gguf_remove_key(f.keys(), "stt.smart_turn.threshold"); },
         "smart_turn: required KV \"stt.smart_turn.threshold\" missing or wrong type"},
        {"a normalisation switch of another type",
         [](File &f) { set_f32(f, "stt.smart_turn.waveform_normalize", 1.0f); },
         "smart_turn: optional KV \"stt.smart_turn.waveform_normalize\" has wrong type"},
        {"no eps", [](File &f) { gguf_remove_key(f.keys(), "stt.smart_turn.waveform_normalize_eps"); },
         "smart_turn: required KV \"stt.smart_turn.waveform_normalize_eps\" missing or wrong type"},
        {"a per-feature front end",
         [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.normalize", "per_feature"); },
         "smart_turn: Whisper front-end metadata rejected"},
        {"heads that do not divide the width", [](File &f) { set_u32(f, "stt.smart_turn.encoder.n_heads", 3); },
         "smart_turn: invalid encoder hparams"},
        {"no blocks", [](File &f) { set_u32(f, "stt.smart_turn.encoder.n_layers", 0); },
         "smart_turn: invalid encoder hparams"},
        {"more blocks than the graph holds", [](File &f) { set_u32(f, "stt.smart_turn.encoder.n_layers", 513); },
         "smart_turn: 513 encoder and 0 decoder layers exceed"},
        {"a ReLU encoder", [](File &f) { gguf_set_val_str(f.keys(), "stt.smart_turn.encoder.activation", "relu"); },
         "smart_turn: unsupported encoder activation \"relu\""},
        {"nine mels",
         [](File &f) {
             // The 8 kHz case further down has already set the sample rate in this file. It is put
             // back to 16000 so that the line reports nine mels as the one mismatch.
             set_u32(f, "stt.frontend.num_mels", 9);
             set_u32(f, "stt.frontend.sample_rate", 16000);
         },
         "smart_turn: front end does not match the encoder (9 mels, 16000 Hz)"},
        {"8 kHz", [](File &f) { set_u32(f, "stt.frontend.sample_rate", 8000); },
         "smart_turn: front end does not match the encoder (8 mels, 8000 Hz)"},
        {"a window of other positions",
         [](File &f) {
             // With 500 positions the encoder wants 2 * 500 = 1000 mel frames, while 128000
             // samples at a hop of 32 give 4000. Both keys are set because later cases leave their
             // own values in them.
             set_u32(f, "stt.smart_turn.max_audio_samples", 128000);
             set_u32(f, "stt.smart_turn.encoder.max_source_positions", 500);
         },
         "smart_turn: max_audio_samples 128000 does not give 1000 mel frames"},
        {"a window of half a hop",
         [](File &f) {
             // 1616 samples are 50.5 hops of 32. Integer division would still give the 50 frames
             // that 25 positions want, so this case needs a check that the window is a whole
             // number of hops.
             set_u32(f, "stt.smart_turn.max_audio_samples", 1616);
             set_u32(f, "stt.smart_turn.encoder.max_source_positions", 25);
         },
         "smart_turn: max_audio_samples 1616 does not give 50 mel frames"},
        {"a window past what a run holds",
         [](File &f) {
             // The window is built to agree with its positions: 2 * 3001 frames of 32 samples are
             // 192064. It therefore passes the frame check, and it is below 960000 samples too;
             // what it breaks is the limit of 3000 positions, by one.
             set_u32(f, "stt.smart_turn.max_audio_samples", 2 * 3001 * 32);
             set_u32(f, "stt.smart_turn.encoder.max_source_positions", 3001);
         },
         "smart_turn: max_audio_samples 192064 is outside what a run holds (33 to 960000 samples, at most 3000 "
         "encoder positions)"},
        {"a threshold of 1.5", [](File &f) { set_f32(f, "stt.smart_turn.threshold", 1.5f); },
         "smart_turn: invalid threshold or normalisation eps"},
        {"no eps at all", [](File &f) { set_f32(f, "stt.smart_turn.waveform_normalize_eps", 0.0f); },
         "smart_turn: invalid threshold or normalisation eps"},
        {"no filterbank", [](File &f) { f.remove("frontend.mel_filterbank"); },
         "smart_turn: frontend.mel_filterbank / frontend.window missing or unreadable"},
        {"a short window", [](File &f) { f.add_zeros("frontend.window", {63}); },
         "smart_turn: frontend.mel_filterbank / frontend.window missing or unreadable"},
        {"a narrow final norm", [](File &f) { f.add_zeros("enc.final_norm.bias", {7}); },
         "whisper: tensor \"enc.final_norm.bias\" shape mismatch: expected ne[0]=8, got 7"},
        {"no key projection", [](File &f) { f.remove("enc.blocks.0.attn.k.weight"); },
         "whisper: missing tensor \"enc.blocks.0.attn.k.weight\""},
        {"no second classifier layer", [](File &f) { f.remove("head.cls.4.weight"); },
         "smart_turn: missing head tensors"},
        {"a pooling bias of two", [](File &f) { f.add_zeros("head.pool.2.bias", {2}); },
         "smart_turn: tensor \"head.pool.2.bias\" shape mismatch: expected ne[0]=1, got 2"},
        {"a half-precision norm", [](File &f) { f.add_zeros("head.cls.1.weight", {8}, GGML_TYPE_F16); },
         "smart_turn: tensor \"head.cls.1.weight\" type mismatch: expected one of {f32}, got f16"},
    };
    TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A new capture for each case keeps the lines of earlier loads from satisfying this one.
        LogCapture log;
        ModelPtr m;
        File f;
        const auralith_status s = load_model(dir, m, f, {}, GGML_TYPE_F32, [&](File &file) {
            // Changes run from the last case back to case i, so the fault under test is applied on
            // top of the later ones. The comparison comes before the decrement, which lets the
            // unsigned j reach 0 and stop when i is 0.
            for (size_t j = cases.size(); j-- > i;) cases[j].change(file);
        });
        // All the cases share this status, so it is the log line that tells which check refused
        // the file.
        EXPECT_EQ(s, AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, cases[i].line)) << log.joined();
    }
}

TEST(SmartTurnLoad, TheTinyModelIsAClipTurnModel) {
    TempDir dir;
    ModelPtr m;
    File f;
    Dims d;
    // 0.7 has no exact binary form. The info must hold the float widened to double, about
    // 0.69999999, which is why the comparison below uses double(0.7f) and not 0.7.
    d.threshold = 0.7f;
    ASSERT_EQ(load_model(dir, m, f, d), AURALITH_STATUS_OK);
    EXPECT_EQ(m->roles, auralith::ROLE_TURN);
    EXPECT_EQ(m->variant, "smart-turn-v3.2");
    EXPECT_NE(m->caps.features & auralith::FEATURE_BASE, 0u);
    auralith_session *s = nullptr;
    // The model has the turn role alone, so the general session entry point refuses it by role and
    // leaves s null.
    EXPECT_EQ(auralith_session_init(m.get(), nullptr, &s), AURALITH_STATUS_ROLE_UNSUPPORTED);
    EXPECT_EQ(s, nullptr);
    const auralith_turn_info *info = turn(m.get()).info(m.get());
    ASSERT_NE(info, nullptr);
    // 25 encoder positions take 50 mel frames, and at 32 samples a hop that is 1600 samples.
    EXPECT_EQ(info->max_audio_samples, 1600);
    // A frame size of zero goes with the null reset, step and step_batch hooks below: this model
    // scores whole clips and offers no frame-by-frame path, so a caller has to look at the hooks
    // before using them.
    EXPECT_EQ(info->frame_samples, 0);
    EXPECT_EQ(info->reports_vad, 0);
    EXPECT_EQ(info->lookahead_frames, 0);
    EXPECT_EQ(info->threshold, double(0.7f));
    const auralith::turn_ops &ops = turn(m.get());
    EXPECT_EQ(ops.reset, nullptr);
    EXPECT_EQ(ops.step, nullptr);
    EXPECT_EQ(ops.step_batch, nullptr);
}

TEST(SmartTurnClip, OnlyClipsThatFitTheWindowAreScored) {
    TempDir dir;
    ModelPtr m;
    File f;
    ASSERT_EQ(load_model(dir, m, f), AURALITH_STATUS_OK);
    TurnPtr s = open_turn(m.get());
    // One sample more than the window of 1600 holds, the smallest clip that is too long.
    const std::vector<float> audio = speech_like(1601, 3);
    {
        LogCapture log;
        EXPECT_EQ(score(s, audio, AURALITH_STATUS_INVALID_ARGUMENT), -1.0f);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "smart_turn: clip of 1601 samples outside 1..1600"))
            << log.joined();
    }
    // An empty clip falls below the lower bound of one sample.
    EXPECT_EQ(score(s, {}, AURALITH_STATUS_INVALID_ARGUMENT), -1.0f);
    float p = -1.0f;
    // A null clip with a positive length and a null output are each refused. The -1 checked
    // afterwards shows that the first of these calls wrote nothing to p.
    EXPECT_EQ(turn(m.get()).score_clip(s.get(), nullptr, 10, &p), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(turn(m.get()).score_clip(s.get(), audio.data(), 10, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(p, -1.0f);
    // The whole window fills the buffer without padding; one sample has the
    // rest of it in zeros before it.
    const std::vector<float> whole(audio.begin(), audio.end() - 1), one(1, 0.5f);
    // The shortest and the longest clip allowed, 1 and 1600 samples, both on the session that has
    // just refused several calls.
    const float full = score(s, whole), single = score(s, one);
    // Strict bounds rule out the -1 start value and also a sigmoid that has saturated to exactly 0
    // or 1.
    EXPECT_TRUE(full > 0.0f && full < 1.0f) << full;
    EXPECT_TRUE(single > 0.0f && single < 1.0f) << single;
}

// The clip sits at the end of the window: zeros before it change nothing.
// Without normalisation the window reaches the front end as it stands, with
// it the whole window (padding included) has zero mean and unit variance.
TEST(SmartTurnClip, AClipScoresAsZerosFollowedByIt) {
    for (const bool normalize : {false, true}) {
        SCOPED_TRACE(normalize);
        TempDir dir;
        ModelPtr m;
        File f;
        Dims d;
        d.normalize = normalize;
        ASSERT_EQ(load_model(dir, m, f, d), AURALITH_STATUS_OK);
        TurnPtr s = open_turn(m.get());
        const std::vector<float> x = speech_like(700, 11);
        // 333 zeros and 700 samples make 1033, still short of 1600, so the scorer adds the other
        // 567 zeros itself. For the bare clip it adds 900, and the two windows come out the same.
        std::vector<float> padded(333, 0.0f);
        padded.insert(padded.end(), x.begin(), x.end());
        const float alone = score(s, x);
        // This must be a copy: the next score writes its own window into the session's buffer.
        const std::vector<float> window = session_of(s).clip;
        // Exact equality is meant. The same window through the same graph gives the same bits, and
        // anything carried over from the first score would show here.
        EXPECT_EQ(score(s, padded), alone);
        EXPECT_EQ(session_of(s).clip, window);
        const whisper_ref::Vec want = smart_turn_ref::clip_window(x, 1600, normalize, d.eps);
        ASSERT_EQ(window.size(), want.size());
        // Without normalisation the samples are just placed in the window, so the tolerance is
        // zero. With it, mean and variance are computed, and the reference may round differently.
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(window[i], want[i], normalize ? 1e-5 : 0.0) << i;
        // Padding after the clip instead would be another window.
        std::vector<float> trailing = x;
        // Same samples and same length as padded, 1033, with the zeros on the other side, so a
        // different score can come from nothing but the position of the clip.
        trailing.resize(1033, 0.0f);
        EXPECT_NE(score(s, trailing), alone);
    }
}

TEST(SmartTurnClip, AnAbortBeforeTheEncoderStopsAndLeavesTheSessionUsable) {
    TempDir dir;
    ModelPtr m;
    File f;
    ASSERT_EQ(load_model(dir, m, f), AURALITH_STATUS_OK);
    // The second session never sees the abort and serves as the yardstick for the first.
    TurnPtr s = open_turn(m.get()), fresh = open_turn(m.get());
    const std::vector<float> x = speech_like(1200, 5);
    int asked = 0;
    s->abort_user_data = &asked;
    // A lambda without captures converts to the plain function pointer the session holds, so the
    // counter has to travel through abort_user_data.
    s->abort_callback = [](void *p) {
        ++*static_cast<int *>(p);
        return true;
    };
    EXPECT_EQ(score(s, x, AURALITH_STATUS_ABORTED), -1.0f);
    EXPECT_TRUE(s->aborted);
    // One question is enough: the scorer stops at the first true answer and does not ask again.
    EXPECT_EQ(asked, 1);
    s->abort_callback = nullptr;
    // The flag is cleared by hand along with the callback before the session is used again. The
    // score must then equal the fresh session's bit for bit, so the aborted call may leave nothing
    // behind that a later one reads.
    s->aborted = false;
    EXPECT_EQ(score(s, x), score(fresh, x));
}

TEST(SmartTurnDumps, DumpsEveryStage) {
    // A null return means dumping is switched off, and the test is then skipped, since there would
    // be no files to read.
    const char *dir = fresh_dump_dir();
    if (!dir) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    TempDir tmp;
    ModelPtr m;
    File f;
    Dims d;
    // Two layers, so that the block index in the stage names is seen to count up.
    d.layers = 2;
    ASSERT_EQ(load_model(tmp, m, f, d), AURALITH_STATUS_OK);
    TurnPtr s = open_turn(m.get());
    const float p = score(s, speech_like(1000, 7));
    const std::string e = "encoder.block";
    // Each stage is paired with the part of the model it belongs to. Both blocks share one part
    // name, and their index appears in the stage name alone.
    expect_stages(dumped_stages(dir), {{"fe.window", "frontend"},
                                       {"enc.mel.in", "encoder.mel"},
                                       {"enc.conv1.out", "encoder.conv1"},
                                       {"enc.conv2.out", "encoder.conv2"},
                                       {"enc.embed.out", "encoder.embed"},
                                       {"enc.block.0.out", e},
                                       {"enc.block.1.out", e},
                                       {"enc.final", "encoder.final"},
                                       {"head.pool_weights", "head"},
                                       {"head.pooled", "head"},
                                       {"head.logit", "head"},
                                       {"head.prob", "head"}});
    const std::string at(dir);
    // The dumps are compared with the buffers the session still holds. This works because exactly
    // one clip was scored; another score would replace them.
    EXPECT_EQ(read_f32(at + "/fe.window.f32"), session_of(s).clip);
    EXPECT_EQ(read_f32(at + "/enc.mel.in.f32"), session_of(s).enc_in);
    const std::vector<float> w = read_f32(at + "/head.pool_weights.f32");
    ASSERT_EQ(w.size(), size_t(d.positions));
    // There is one pooling weight per encoder position, and together they share out a total of
    // one. Summing in double keeps the rounding of the sum itself out of the 1e-5 tolerance.
    double sum = 0.0;
    for (float v : w) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    const std::vector<float> logit = read_f32(at + "/head.logit.f32");
    ASSERT_EQ(logit.size(), 1u);
    // The logit is dumped before the sigmoid, so applying the reference's sigmoid to it must lead
    // back to the returned score. The dumped probability is that score itself and is compared
    // exactly.
    EXPECT_NEAR(smart_turn_ref::sigmoid(logit[0]), p, 1e-6);
    EXPECT_EQ(read_f32(at + "/head.prob.f32"), std::vector<float>{p});
}

}  // namespace
