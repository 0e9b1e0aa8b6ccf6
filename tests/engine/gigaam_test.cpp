// GigaAM loading, refusals and runs on rigged models: CTC and RNN-T heads,
// token times, batches that fall back to serial runs, buffers freed after a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/encdec_run.h"
#include "dump_stages.h"
#include "gigaam_support.h"
#include "log_capture.h"
#include "runtime/threads.h"

namespace {

using namespace gigaam_test;

// Loads tiny models that were altered before writing, then checks either the refusal or the
// outcome of a run. Weights rigged to one output class make the text and token times predictable
// from the frame count alone, so the decoding, windowing and batch tests need no trained model.
// Runs leave their output in the session, where the tests read tokens, encoder output and buffer
// capacities, so a check must come before the next run on that session.
TEST(GigaamLoad, BothHeadsLoadWithTheirCapabilities) {
    for (bool ctc : {true, false}) {
        SCOPED_TRACE(ctc);
        TempDir dir;
        engine_test::ModelPtr m;
        Dims d = with_head(ctc);
        // Removing this key must not stop the load, unlike mel_norm and log_clamp_max, whose
        // absence is refused further down.
        ASSERT_EQ(load_model(dir, m, d, GGML_TYPE_F32, GGML_TYPE_F32,
                             [](File &f) { gguf_remove_key(f.keys(), "stt.frontend.center"); }),
                  AURALITH_STATUS_OK);
        // The same variant is expected for both heads, so it does not tell them apart;
        // hp.head_kind does.
        EXPECT_EQ(m->variant, "gigaam-v3-e2e-rnnt");
        EXPECT_EQ(m->caps.sample_rate, 16000);
        EXPECT_EQ(m->caps.timestamp_granularity, AURALITH_TIMESTAMPS_TOKEN);
        // Masking first requires both bits of 12 and leaves the other feature bits free.
        EXPECT_EQ(m->caps.features & 12u, 12u);
        const auto &gm = model_of(m.get());
        EXPECT_EQ(gm.hp.head_kind, ctc ? giga::HEAD_CTC : giga::HEAD_RNNT);
        // Each model carries the weights of its own head and leaves the other's empty: two
        // predictor layers for RNN-T, and ctc_w for CTC.
        EXPECT_EQ(gm.host.pred.layers.size(), ctc ? 0u : 2u);
        EXPECT_EQ(gm.host.ctc_w.empty(), !ctc);
    }
}

// One way to spoil a model that would otherwise load.
struct Refusal {
    const char *name;
    bool ctc;
    // Applied after the model is filled and before it is written to disk.
    std::function<void(File &)> change;
    // Part of the error that must be logged. All cases return the same status, so this text is
    // what shows that the intended check refused the model.
    const char *line;
};

// Replaces the value if the key is already there, so a case can overwrite what the fixture wrote.
void set_u32(File &f, const char *key, uint32_t v) { gguf_set_val_u32(f.keys(), key, v); }
void set_str(File &f, const char *key, const char *v) { gguf_set_val_str(f.keys(), key, v); }

TEST(GigaamLoad, RefusesWhatNoRunCouldUse) {
    // The unchanged model has d_model 16, 8 mel bands and 7 classes, and each case departs from
    // that in one place. Zero heads must be caught before anything divides by the head count.
    // Sixteen heads do divide 16, so that case passes the divisibility check and is refused later
    // because a head of size 1 is odd.
    const Refusal cases[] = {
        {"upper_case_head", true, [](File &f) { set_str(f, "stt.gigaam.head_kind", "CTC"); },
         "gigaam: unsupported stt.gigaam.head_kind=CTC"},
        {"hyphen_head", true, [](File &f) { set_str(f, "stt.gigaam.head_kind", "rnn-t"); },
         "gigaam: unsupported stt.gigaam.head_kind=rnn-t"},
        {"no_heads", true, [](File &f) { set_u32(f, "stt.gigaam.encoder.n_heads", 0); },
         "invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
        {"heads_do_not_divide", true, [](File &f) { set_u32(f, "stt.gigaam.encoder.n_heads", 3); },
         "invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
        {"relative_attention", true, [](File &f) { set_str(f, "stt.gigaam.encoder.self_attention_model", "rel_pos"); },
         "unsupported self_attention_model=rel_pos (expected rotary)"},
        {"batch_norm", true, [](File &f) { set_str(f, "stt.gigaam.encoder.conv_norm_type", "batch_norm"); },
         "unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"ctc_width", true, [](File &f) { set_u32(f, "stt.gigaam.head.feat_in", 8); },
         "ctc head.feat_in (8) != encoder.d_model (16)"},
        {"pred_vocab", false, [](File &f) { set_u32(f, "stt.gigaam.predictor.vocab", 6); },
         "pred_vocab (6) != joint_n_classes (7)"},
        {"feat_in", true, [](File &f) { set_u32(f, "stt.gigaam.encoder.feat_in", 9); },
         "encoder.feat_in (9) != frontend num_mels (8)"},
        {"even_subsampling", true, [](File &f) { set_u32(f, "stt.gigaam.encoder.subs_kernel_size", 4); },
         "kernels must be odd"},
        {"even_conv", true, [](File &f) { set_u32(f, "stt.gigaam.encoder.conv_kernel", 2); }, "kernels must be odd"},
        {"no_predictor_layers", false, [](File &f) { set_u32(f, "stt.gigaam.predictor.n_layers", 0); },
         "at least one predictor layer"},
        {"window_past_fft", true, [](File &f) { set_u32(f, "stt.frontend.win_length", 401); },
         "win_length (401) > n_fft (400)"},
        {"no_hop", true, [](File &f) { set_u32(f, "stt.frontend.hop_length", 0); }, "must be positive"},
        {"no_fft", true, [](File &f) { set_u32(f, "stt.frontend.n_fft", 0); }, "must be positive"},
        {"odd_head_size", true, [](File &f) { set_u32(f, "stt.gigaam.encoder.n_heads", 16); },
         "rotary heads need an even size"},
        {"missing_mel_norm", true, [](File &f) { gguf_remove_key(f.keys(), "stt.frontend.mel_norm"); },
         "stt.frontend.mel_norm"},
        {"missing_clamp", true, [](File &f) { gguf_remove_key(f.keys(), "stt.frontend.log_clamp_max"); },
         "stt.frontend.log_clamp_max"},
        {"bf16_kernel", true,
         [](File &f) {
             // The shape fits the model, 3 x 8 x 16 = 384 values, which leaves the tensor type as
             // the reason for the refusal.
             f.add("enc.pre_encode.conv.0.weight", {3, 8, 16}, GGML_TYPE_BF16, std::vector<float>(3 * 8 * 16, 0.0f));
         },
         "enc.pre_encode.conv.0.weight"},
        {"missing_lstm_layer_1", false, [](File &f) { f.remove("pred.lstm.1.Wh"); }, "pred.lstm.1.Wh"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        engine_test::ModelPtr m;
        Dims d = with_head(c.ctc);
        // Must exist before the load, since the error is logged while loading.
        LogCapture log;
        EXPECT_EQ(load_model(dir, m, d, GGML_TYPE_F32, GGML_TYPE_F32, c.change), AURALITH_STATUS_GGUF_LOAD_ERROR);
        // A refused load hands back no model, not a partly filled one.
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

// The head's output rigged to one class: bias 10 at `cls`, weights zero.
void rig_head(File &f, const Dims &d, int cls) {
    const int C = classes();
    // With zero weights the output equals the bias whatever the encoder produced: 10 for cls and 0
    // for the others, so cls wins in every frame.
    std::vector<float> bias(size_t(C), 0.0f);
    bias[size_t(cls)] = 10.0f;
    if (d.ctc) {
        // The CTC weight has a leading kernel dimension of 1, while the joint's output is a plain
        // matrix from joint_hidden to the classes.
        f.add_zeros("head.ctc.weight", {1, d.d_model, C});
        f.add("head.ctc.bias", {C}, GGML_TYPE_F32, bias);
    } else {
        f.add_zeros("joint.out.weight", {d.joint_hidden, C});
        f.add("joint.out.bias", {C}, GGML_TYPE_F32, bias);
    }
}

// A class to rig and what a run must then produce. Class 6 is the blank, the last of 7; classes 2
// and 3 spell "b" and "c".
struct RigCase {
    const char *name;
    bool ctc;
    int cls;
    std::string text;
    size_t tokens;  // per encoder frame for RNN-T, in all for CTC
};

// CTC merges a class repeated over all frames into one token. RNN-T stays on a frame until it sees
// a blank, so a head that never gives one is stopped by the limit of 10 symbols per frame: 25
// frames give 250 letters.
TEST(GigaamRun, RiggedHeads) {
    const int n = 16000;  // 98 mel frames, 25 encoder frames
    const RigCase cases[] = {
        {"ctc_one_class", true, 2, "b", 1},
        {"ctc_blank", true, 6, "", 0},
        {"rnnt_blank", false, 6, "", 0},
        {"rnnt_symbol_budget", false, 3, std::string(250, 'c'), 10},
    };
    for (const RigCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        engine_test::ModelPtr m;
        Dims d = with_head(c.ctc);
        ASSERT_EQ(load_model(dir, m, d, GGML_TYPE_F32, GGML_TYPE_F32, [&](File &f) { rig_head(f, d, c.cls); }),
                  AURALITH_STATUS_OK);
        auto s = engine_test::open_session(m.get());
        const engine_test::RunOut r = engine_test::run_once(s.get(), noise(n, 4));
        ASSERT_EQ(r.status, AURALITH_STATUS_OK);
        EXPECT_EQ(r.text, c.text);
        EXPECT_TRUE(s->has_result);
        EXPECT_EQ(s->code, 4);
        const size_t want = c.ctc ? c.tokens : c.tokens * 25;
        ASSERT_EQ(s->tokens.size(), want);
        for (size_t i = 0; i < s->tokens.size(); ++i) {
            // RNN-T tokens come in groups of ten per frame, so token 10 belongs to frame 1 and
            // lasts from 40 to 80 ms. An encoder frame spans four hops of 160 samples, which is 40
            // ms at 16 kHz. The single CTC token keeps the time of its first frame.
            const int64_t frame = c.ctc ? 0 : int64_t(i / 10);
            EXPECT_EQ(s->tokens[i].t0_ms, 40 * frame);
            EXPECT_EQ(s->tokens[i].t1_ms, 40 * frame + 40);
        }
    }
}

TEST(GigaamRun, ShortClipsAndOtherFamilies) {
    TempDir dir;
    engine_test::ModelPtr m;
    ASSERT_EQ(load_model(dir, m), AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get());
    // 320 samples are the shortest clip that yields a frame; one fewer is refused.
    EXPECT_EQ(engine_test::run_once(s.get(), noise(319, 1)).status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(engine_test::run_once(s.get(), noise(320, 1)).status, AURALITH_STATUS_OK);
    EXPECT_EQ(m->arch->init_context(nullptr, nullptr, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
}

// Beyond 625 encoder frames the run goes through windows; the output covers
// every frame, and the long buffers go after the run.
TEST(GigaamRun, LongClipsRunInWindowsAndFreeTheirBuffers) {
    TempDir dir;
    engine_test::ModelPtr m;
    Dims d;
    d.ctc = true;
    ASSERT_EQ(load_model(dir, m, d, GGML_TYPE_F32, GGML_TYPE_F32, [&](File &f) { rig_head(f, d, 2); }),
              AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get());
    // 2505 mel frames: 627 encoder frames, two windows.
    const int n = 320 + 2504 * 160;
    const engine_test::RunOut r = engine_test::run_once(s.get(), noise(size_t(n), 6));
    ASSERT_EQ(r.status, AURALITH_STATUS_OK);
    // One letter for the whole clip also shows that the join between the two windows does not
    // start a new token.
    EXPECT_EQ(r.text, "b");
    auto &gs = session_of(s.get());
    // enc_out (627 x 16 floats) stays; the mel rows (8 x 2505) too; both are small.
    EXPECT_GT(gs.enc_out.capacity(), 0u);
    // Sets the two buffers on either side of the limit: enc_out is one float above kKeepBytes and
    // must be freed, while mel is exactly at it and must stay. Changing the comparison in
    // reset_run_state from "above" to "at least" would break the mel check.
    gs.enc_out.assign(giga::kKeepBytes / sizeof(float) + 1, 0.0f);
    gs.mel.assign(giga::kKeepBytes / sizeof(float), 0.0f);
    gs.reset_run_state();
    EXPECT_EQ(gs.enc_out.capacity(), 0u);
    EXPECT_EQ(gs.mel.capacity(), giga::kKeepBytes / sizeof(float));
}

// Features above the kept size stay through every window of the run and go
// when it ends.
TEST(GigaamRun, LargeFeaturesLastTheWholeRun) {
    TempDir dir;
    engine_test::ModelPtr m;
    Dims d;
    // 64 bands bring the features to 17000 x 64 x 4 = 4,352,000 bytes.
    d.num_mels = 64;
    ASSERT_EQ(load_model(dir, m, d, GGML_TYPE_F32, GGML_TYPE_F32, [&](File &f) { rig_head(f, d, 2); }),
              AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get(), 0, 0, 4);
    // 17,000 mel frames of 64 bins: 4.35 MB of features, nine windows.
    const engine_test::RunOut r = engine_test::run_once(s.get(), noise(320 + 16999 * 160, 8));
    ASSERT_EQ(r.status, AURALITH_STATUS_OK);
    EXPECT_EQ(r.text, "b");
    // Zero capacity means the memory was given back, not merely that the vector was emptied.
    EXPECT_EQ(session_of(s.get()).mel.capacity(), 0u);
}

TEST(GigaamBatch, NullItemsRunSeriallyAndAbortStops) {
    TempDir dir;
    engine_test::ModelPtr m;
    Dims d;
    ASSERT_EQ(load_model(dir, m, d, GGML_TYPE_F32, GGML_TYPE_F32, [&](File &f) { rig_head(f, d, 2); }),
              AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get());
    // The empty clip fails on its own: its result carries the error and has_result stays false,
    // while the clips around it still decode and the batch as a whole reports success.
    const std::vector<std::vector<float>> clips = {noise(8000, 1), {}, noise(6000, 3)};
    const engine_test::BatchOutcome b = engine_test::run_batch_hook(
        m->arch->run_batch, auralith::encdec_force_device_paths_for_test, s.get(), clips, false);
    ASSERT_EQ(b.status, AURALITH_STATUS_OK);
    ASSERT_EQ(b.results.size(), 3u);
    EXPECT_EQ(b.results[0].text, "b");
    EXPECT_EQ(b.results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(b.results[1].has_result);
    EXPECT_EQ(b.results[2].text, "b");

    int calls = 0;
    // The first two polls let the run go on and the third stops it. The count lives behind the
    // user pointer because a lambda with captures could not be stored as a plain callback.
    s->abort_callback = [](void *u) { return ++*static_cast<int *>(u) > 2; };
    s->abort_user_data = &calls;
    const engine_test::BatchOutcome stopped =
        engine_test::run_batch_hook(m->arch->run_batch, auralith::encdec_force_device_paths_for_test, s.get(),
                                    {noise(8000, 1), {}, noise(6000, 3), noise(6000, 4)}, false);
    EXPECT_EQ(stopped.status, AURALITH_STATUS_ABORTED);
    // Results finished before the abort are kept, here that of the first clip; no entry is added
    // for the clips after it.
    EXPECT_EQ(stopped.results.size(), 1u);
    // calls is destroyed before the session, so the callback that writes to it is removed first.
    s->abort_callback = nullptr;
}

// A clip beyond one encoder pass sends the whole batch down the serial road,
// each clip as its own run would take it.
TEST(GigaamBatch, ALongClipRunsTheBatchSerially) {
    TempDir dir;
    engine_test::ModelPtr m;
    ASSERT_EQ(load_model(dir, m), AURALITH_STATUS_OK);
    auto s = engine_test::open_session(m.get());
    const std::vector<std::vector<float>> clips = {noise(8000, 1), noise(320 + 2504 * 160, 2)};
    std::vector<auralith::UtteranceResult> alone;
    for (const auto &c : clips) {
        ASSERT_EQ(engine_test::run_once(s.get(), c).status, AURALITH_STATUS_OK);
        // Taken inside the loop, as the next run replaces the session's result.
        alone.push_back(auralith::snapshot_result(s.get(), AURALITH_STATUS_OK));
    }
    const engine_test::BatchOutcome b = engine_test::run_batch_hook(
        m->arch->run_batch, auralith::encdec_force_device_paths_for_test, s.get(), clips, false);
    ASSERT_EQ(b.status, AURALITH_STATUS_OK);
    engine_test::expect_same(b.results, alone);
    // The serial road leaves the long clip's stitched output, not a padded batch.
    EXPECT_EQ(session_of(s.get()).enc_out.size(), size_t(627) * 16);
}

}  // namespace

namespace {

TEST(GigaamDumps, DumpsEveryStage) {
    const char *dir = fresh_dump_dir();
    // The stages are written to a directory named by the environment, so without it there is
    // nothing to compare.
    if (!dir) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    for (bool ctc : {true, false}) {
        SCOPED_TRACE(ctc);
        TempDir tmp;
        engine_test::ModelPtr m;
        Dims d = with_head(ctc);
        // With four blocks the first, middle and last dumps fall on different blocks, 0, 1 and 3;
        // with fewer, some of them could coincide.
        d.layers = 4;
        ASSERT_EQ(load_model(tmp, m, d), AURALITH_STATUS_OK);
        auto s = engine_test::open_session(m.get());
        ASSERT_EQ(engine_test::run_once(s.get(), noise(8000, 2)).status, AURALITH_STATUS_OK);
        const std::string b0 = "encoder.block.0";
        // Maps the name of each dumped tensor to the stage it must be filed under. Several tensors
        // may share a stage, as the three of block 0 do.
        std::map<std::string, std::string> want = {{"frontend.mel.out", "frontend.mel"},
                                                   {"enc.mel.in", "encoder.mel"},
                                                   {"enc.subsample.out", "encoder.subsample"},
                                                   {"enc.block.0.after_attn", b0},
                                                   {"enc.block.0.after_conv", b0},
                                                   {"enc.block.0.out", b0},
                                                   {"enc.block.1.out", "encoder.block.mid"},
                                                   {"enc.block.3.out", "encoder.block.last"},
                                                   {"enc.out", "encoder.out"},
                                                   {"dec.enc_out", "decoder.enc_out"}};
        // The encoder stages are common to both heads; the entries added here depend on the head.
        if (ctc) {
            want["ctc.logits.raw"] = "decoder.ctc.logits_raw";
            want["ctc.log_probs"] = "decoder.ctc.log_probs";
        } else {
            want["rnnt.encoded"] = "decoder.rnnt.encoded";
        }
        expect_stages(dumped_stages(dir), want);
    }
}

}  // namespace
