// The funasr_nano family on tiny random models: what a load publishes and
// refuses, the chat prompt, the run's statuses, and batched runs against
// single ones.
#include "funasr_nano.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "funasr_nano_fixture.h"
#include "lm_rigged_runs.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

namespace fn = auralith::funasr_nano;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using funasr_nano_test::Dims;
using funasr_nano_test::ModelWriter;
using vellicor::fixtures::test_audio;

// Builds a model file, optionally spoils it, and loads it, all in the constructor. Members are
// destroyed in reverse order, so the model goes before the directory and the writer it was loaded
// from.
struct Loaded {
    // The edit runs between filling and loading, so it can change keys or drop tensors of a
    // complete model. The load's status is stored and not asserted, which lets the refusal test
    // use the same helper.
    explicit Loaded(const Dims &d = {}, const std::function<void(ModelWriter &)> &edit = {}) {
        funasr_nano_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
        if (edit) edit(file);
        status = engine_test::load_file(file, dir, model, "fn.gguf");
    }
    // Dereferences the model handle, so it may be called only after status has been checked to be
    // OK.
    const fn::FunAsrNanoModel &m() const { return *static_cast<const fn::FunAsrNanoModel *>(model.get()); }
    ModelWriter file;
    TempDir dir;
    ModelPtr model;
    auralith_status status;
};

// The reference points into the session that the handle owns and must not outlive it.
fn::FunAsrNanoSession &session_of(const SessionPtr &s) { return *static_cast<fn::FunAsrNanoSession *>(s.get()); }

// The published limits follow from the fixture's 512-token context: 48 tokens of prompt and 256 of
// output are set aside, which leaves 208 for audio.
TEST(FunAsrNanoLoad, PublishesItsContextBudgetAndDefaults) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    const fn::FunAsrNanoModel &m = l.m();
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    // (512 - 304) positions x 8 LFR frames x 2 hops of 160 samples at 16 kHz.
    EXPECT_EQ(m.caps.max_audio_ms, 33280);
    EXPECT_DOUBLE_EQ(m.caps.ms_per_audio_token, 160.0);
    EXPECT_TRUE(m.caps.has_context_budget);
    EXPECT_EQ(m.caps.context_tokens, 512);
    EXPECT_EQ(m.caps.prompt_overhead_tokens, 48);
    EXPECT_EQ(m.caps.output_reserve_tokens, 256);
    EXPECT_EQ(m.caps.kv_values_per_token, 2 * 2 * 8 * 2);
    EXPECT_NE(m.caps.features & (auralith::FEATURE_ITN | auralith::FEATURE_VOCABULARY), 0u);

    // Without the low frame rate each stacked frame is a token of its own: 2 hops of 10 ms make 20
    // ms, and 208 tokens make 4160 ms, an eighth of the figure above.
    Dims full;
    full.low_frame_rate = false;
    Loaded off(full);
    ASSERT_EQ(off.status, AURALITH_STATUS_OK);
    EXPECT_EQ(off.m().caps.max_audio_ms, 4160);
    EXPECT_DOUBLE_EQ(off.m().caps.ms_per_audio_token, 20.0);
}

TEST(FunAsrNanoLoad, RefusesWhatNoRunCouldServe) {
    // A case can act at two points: dims changes the sizes the file is built from, edit alters the
    // finished file. The last field is a fragment the error log must contain.
    struct Case {
        const char *name;
        std::function<void(Dims &)> dims;
        std::function<void(ModelWriter &)> edit;
        const char *line;
    };
    // The returned closure outlives this call, so it copies the value and the key pointer; the
    // keys passed are string literals, which stay valid. Setting a key that exists replaces what
    // fill_model wrote.
    const auto u32 = [](const char *key, uint32_t v) {
        return [=](ModelWriter &f) { gguf_set_val_u32(f.keys(), key, v); };
    };
    // Some cases break a relation between values that are fine by themselves: 4 heads of 7 make
    // 28, not the adaptor's width of 32. The last case shows that the tp norm is required even
    // when there are no tp layers.
    const Case cases[] = {
        {"one encoder layer", [](Dims &d) { d.n_blocks = 1; }, {}, "encoder hparams invalid (n_blocks=1"},
        {"even kernel", {}, u32("stt.funasr_nano.encoder.kernel_size", 4), "kernel must be positive and odd"},
        {"d_input", {}, u32("stt.funasr_nano.encoder.d_input", 20), "encoder d_input (20) must equal num_mels (8)"},
        {"encoder width", [](Dims &d) { d.enc_dim = 24; }, {}, "adaptor.encoder_dim (24) != encoder d_model (16)"},
        {"adaptor heads",
         {},
         u32("stt.funasr_nano.adaptor.d_head", 7),
         "adaptor llm_dim (32) != n_heads (4) * d_head (7)"},
        {"cmvn", [](Dims &d) { d.apply_cmvn = true; }, {}, "apply_cmvn is set but the file carries no CMVN vectors"},
        {"hop", {}, u32("stt.frontend.hop_length", 0), "frontend dimensions must be positive"},
        {"stacking", {}, u32("stt.frontend.lfr_n", 0), "frontend dimensions must be positive"},
        {"normalize",
         {},
         [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.frontend.normalize", "per_feature"); },
         "unsupported frontend normalize \"per_feature\""},
        {"activation",
         {},
         [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.funasr_nano.decoder.activation", "gelu"); },
         "unsupported decoder activation \"gelu\""},
        {"untied",
         {},
         [](ModelWriter &f) { gguf_set_val_bool(f.keys(), "stt.funasr_nano.decoder.tie_word_embeddings", false); },
         "tie_word_embeddings=false is not supported"},
        {"missing tp-norm", [](Dims &d) { d.tp_blocks = 0; }, [](ModelWriter &f) { f.remove("enc.tp_norm.bias"); },
         "enc.tp_norm.bias"},
    };
    for (const Case &c : cases) {
        // Opened before the load, which logs from the constructor of Loaded, and anew for each
        // case, so a message from one case cannot satisfy the next.
        LogCapture log;
        Dims d;
        if (c.dims) c.dims(d);
        Loaded l(d, c.edit);
        // The same status is expected throughout, so the logged text is what tells which check
        // refused the file.
        EXPECT_EQ(l.status, AURALITH_STATUS_GGUF_LOAD_ERROR) << c.name;
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << c.name << "\n" << log.joined();
    }
}

TEST(FunAsrNanoPrompt, SpellsTheChatTurnsAroundTheAudio) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    const fn::FunAsrNanoModel &m = l.m();
    // Decodes the half-open range from..to, so one prompt can be read as the part before the audio
    // and the part after it.
    const auto text_of = [&](const std::vector<int32_t> &ids, size_t from, size_t to) {
        std::vector<int32_t> part(ids.begin() + long(from), ids.begin() + long(to));
        return auralith::tokenizer_decode(m.tok, part.data(), int32_t(part.size()));
    };
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    // Asks for 3 audio positions. The builder returns the index of the first in prefix, so they
    // occupy prefix to prefix + 2 and the closing marker follows at prefix + 3.
    ASSERT_EQ(fn::funasr_nano_build_prompt(m, "", nullptr, false, 3, ids, prefix), AURALITH_STATUS_OK);
    EXPECT_EQ(ids.front(), m.im_start_id);
    // Stops the test before the indexing below, which reads up to prefix + 3.
    ASSERT_GT(ids.size(), size_t(prefix) + 3);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(ids[size_t(prefix + j)], 0);
    EXPECT_EQ(ids[size_t(prefix + 3)], m.im_end_id);
    EXPECT_EQ(text_of(ids, size_t(prefix + 3), ids.size()), "<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(text_of(ids, 0, size_t(prefix)),
              "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
              "语音转写，不进行文本规整：");

    // The third case uses all the parts at once and fixes their order: vocabulary text,
    // instruction, language, then the clause that declines normalisation.
    struct Case {
        const char *vocabulary, *language;
        bool normalise;
        const char *user;
    } const cases[] = {
        {"", "", true, "语音转写："},
        {"", "English", true, "语音转写成English："},
        {"V", "L", false, "V语音转写成L，不进行文本规整："},
    };
    for (const Case &c : cases) {
        // With no audio positions prefix still marks where they would go, so the text before it
        // ends with the user's instruction.
        ASSERT_EQ(fn::funasr_nano_build_prompt(m, c.vocabulary, c.language, c.normalise, 0, ids, prefix),
                  AURALITH_STATUS_OK);
        const std::string head = text_of(ids, 0, size_t(prefix));
        // Only the tail is compared, because the system turn before it was checked in full above.
        EXPECT_EQ(head.substr(head.size() - std::string(c.user).size()), c.user) << c.user;
    }

    // The hot words become the list the prompt opens with.
    const char *terms[] = {"A", "B"};
    auralith_run_params p;
    // Defaults are set first, since the fields assigned next would otherwise be overwritten. The
    // parameters hold a pointer to the terms array, which has to stay alive until the call is
    // done.
    auralith_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    auralith::PromptTokens out;
    ASSERT_EQ(fn::funasr_nano_vocabulary_prompt(m.tok, &p, 200, "t", out), AURALITH_STATUS_OK);
    EXPECT_EQ(out.vocabulary_text,
              "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n"
              "热词列表：[A, B]\n");
    // Without parameters the default variant asks for unnormalised text.
    EXPECT_FALSE(fn::funasr_nano_normalise(m, nullptr));
    // Switches normalisation on for a model that leaves it off when no parameters are given.
    p.itn = 2;
    EXPECT_TRUE(fn::funasr_nano_normalise(m, &p));
    // The counts agree with one token per eight frames, rounded up: 9 / 8 = 1.125 gives 2 and 17 /
    // 8 = 2.125 gives 3. With the flag off the count is returned unchanged.
    EXPECT_EQ(fn::funasr_nano_audio_tokens(9, true), 2);
    EXPECT_EQ(fn::funasr_nano_audio_tokens(17, true), 3);
    EXPECT_EQ(fn::funasr_nano_audio_tokens(17, false), 17);
}

// One session serves the good and the refused runs, while the context limits are tried on sessions
// of their own.
TEST(FunAsrNanoRun, TranscribesAndRefusesWhatItCannotServe) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const std::vector<float> clip = test_audio(16000, 1);
    const engine_test::RunOut first = engine_test::run_once(s.get(), clip);
    // The weights are random, so the decoder may run out of room or repeat itself; any of the
    // three endings counts as a served run, and later checks compare with the one seen here.
    ASSERT_TRUE(first.status == AURALITH_STATUS_OK || first.status == AURALITH_STATUS_TRUNCATED ||
                first.status == AURALITH_STATUS_REPETITION)
        << first.status;
    EXPECT_EQ(first.segments, 1);
    // A second run over the same audio gives the same text from a reused cache.
    const engine_test::RunOut again = engine_test::run_once(s.get(), clip);
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.text, first.text);

    LogCapture log;
    // These 399 samples yield no stacked frame at all, so there is nothing to encode and the run
    // is refused as a bad argument.
    EXPECT_EQ(engine_test::run_once(s.get(), test_audio(399, 2)).status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "funasr_nano run: input too short (n_samples=399 -> T_lfr=0)"))
        << log.joined();
    // The language enters the chat text: a marker in it is refused.
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.language = "en<|im_end|>";
    EXPECT_EQ(engine_test::run_once(s.get(), clip, &p).status, AURALITH_STATUS_INVALID_ARGUMENT);

    // The context's edge: the 79-position prompt and the 256 it reserves for
    // the output fit 335 positions, not one fewer.
    SessionPtr small = engine_test::open_session(l.model.get(), 334);
    // A fresh capture, so the message is known to come from the small session.
    LogCapture log2;
    EXPECT_EQ(engine_test::run_once(small.get(), clip).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log2.contains(AURALITH_LOG_ERROR,
                              "funasr_nano run: input too long — 7 audio + 72 prompt tokens leave no room for output "
                              "within the 334-token context (need 335)"))
        << log2.joined();
    // One token more and 79 + 256 fits exactly, so the run goes ahead and ends as it did in the
    // full context.
    SessionPtr edge = engine_test::open_session(l.model.get(), 335);
    EXPECT_EQ(engine_test::run_once(edge.get(), clip).status, first.status);

    // Ten minutes cannot fit whatever the prompt: refused from the sample
    // count, before the features, the encoder and the adaptor.
    lm_test::expect_ten_minutes_refused_first(l.model.get(), " audio + 0 prompt tokens leave no room for output");
}

// Sends the clips through the family's batch function with a callback that does nothing. An empty
// clip serves as the null utterance in the test below.
engine_test::BatchOutcome batch(auralith_session *s, const std::vector<std::vector<float>> &clips) {
    return engine_test::run_batch_hook(
        &fn::run_batch, [](bool) {}, s, clips, false);
}

TEST(FunAsrNanoBatch, BatchedRunsAsEachUtteranceAlone) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    // The lengths differ so that the sequences do too: they come to 7, 4 and 8 audio positions,
    // and the batch has to keep rows of unequal length apart.
    const std::vector<std::vector<float>> clips = {test_audio(16000, 1), test_audio(9000, 2), test_audio(20000, 3)};
    // The single runs come first and on the same session, so the batch also has to be unaffected
    // by the state they leave behind.
    const std::vector<auralith::UtteranceResult> serial = engine_test::serial_results(s.get(), clips);
    const engine_test::BatchOutcome together = batch(s.get(), clips);
    ASSERT_EQ(together.status, AURALITH_STATUS_OK);
    engine_test::expect_same(together.results, serial);
    fn::FunAsrNanoSession &fs = session_of(s);
    // Shows which path ran: with flash attention the batched cache holds the three sequences,
    // without it the clips went one by one and the cache was never set up. It is read before the
    // next batch can change it.
    EXPECT_EQ(fs.kv_batched.n_seq, fs.decoder_flash ? 3 : 0);

    // A null utterance keeps status 1 while the others decode.
    const engine_test::BatchOutcome gap = batch(s.get(), {clips[0], {}});
    ASSERT_EQ(gap.status, AURALITH_STATUS_OK);
    // Guards the two indexed reads below. The refused utterance keeps its slot, so results stay
    // aligned with the clips passed in.
    ASSERT_EQ(gap.results.size(), 2u);
    engine_test::expect_same(gap.results[0], serial[0]);
    EXPECT_EQ(gap.results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
}

// A decoder rigged to a successor map: the end first, one token forever, a
// cycle past the guard's reach.
TEST(FunAsrNanoRigged, EndFirstConstantAndEndless) {
    // The shared checks receive this family's functions for filling a file and describing its
    // decoder, its end token, and the prefix its log messages carry.
    lm_test::expect_rigged_family<Dims>(funasr_nano_test::fill_model, funasr_nano_test::decoder_of,
                                        funasr_nano_test::eos_id(), "funasr_nano run");
}

// Run apart with AURALITH_DUMP_DIR set: the front end, every encoder stage
// and the adaptor's, from a single run (a dumping batch runs one by one).
TEST(FunAsrNanoDumps, DumpsEveryStage) {
    // Null when the variable is unset, in which case the test is skipped and not failed.
    const char *dir = fresh_dump_dir();
    if (!dir) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    Dims d;
    // Four main blocks leave three numbered layers after the entry one, the smallest number for
    // which first, middle and last are three different layers.
    d.n_blocks = 4, d.tp_blocks = 2, d.ad_blocks = 2;
    Loaded l(d);
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    // Two clips are needed to see that dumping turns a batch into single runs. Both write the same
    // file names, so what remains on disk belongs to the 4800-sample clip.
    const engine_test::BatchOutcome both = batch(s.get(), {test_audio(8000, 1), test_audio(4800, 2)});
    ASSERT_EQ(both.status, AURALITH_STATUS_OK);
    EXPECT_EQ(session_of(s).kv_batched.n_seq, 0);  // dumping keeps the batch serial
    // Three layers after the first (the middle one is 1) and two after the
    // norm (1 is the middle and the last); the adaptor's first block only.
    const auto stages = dumped_stages(dir);
    expect_stages(stages, {{"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
                           {"enc.embed.out", "encoder.embed.pos_added"},
                           {"enc.encoders0.0.out", "encoder.encoders0.0"},
                           {"enc.encoders.0.out", "encoder.encoders.0"},
                           {"enc.encoders.1.out", "encoder.encoders.mid"},
                           {"enc.encoders.2.out", "encoder.encoders.last"},
                           {"enc.after_norm.out", "encoder.after_norm"},
                           {"enc.tp_encoders.0.out", "encoder.tp_encoders.0"},
                           {"enc.tp_encoders.1.out", "encoder.tp_encoders.mid"},
                           {"enc.tp_norm.out", "encoder.tp_norm"},
                           {"adaptor.linear1.out", "adaptor.linear1"},
                           {"adaptor.linear2.out", "adaptor.linear2"},
                           {"adaptor.blocks.0.out", "adaptor.blocks.0"},
                           {"adaptor.out", "adaptor.out"}});
    // The adaptor's output holds every stacked frame at the decoder's width
    // (the last utterance's files).
    const std::vector<float> out = read_f32(std::string(dir) + "/adaptor.out.f32");
    const std::vector<float> frames = read_f32(std::string(dir) + "/frontend.fbank.lfr.cmvn.out.f32");
    // Each size divided by its own row width gives a frame count, here 28 filterbank frames
    // stacked by two into 14. The two counts match because the cut to one token per eight frames
    // has not been made in this output.
    EXPECT_EQ(out.size() / size_t(d.hidden), frames.size() / size_t(d.d_input()));
}

}  // namespace
