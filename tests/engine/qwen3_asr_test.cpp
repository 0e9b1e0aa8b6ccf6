// The qwen3_asr family on tiny random models: what a load publishes and
// refuses, the chunk plan, the language hint and split, the run's statuses,
// and the batch against each utterance alone.
#include "qwen3_asr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "env_guard.h"
#include "lm_rigged_runs.h"
#include "log_capture.h"
#include "perf_debug.h"
#include "qwen3_asr_fixture.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

namespace qa = auralith::qwen3_asr;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using qwen3_asr_test::Dims;
using qwen3_asr_test::ModelWriter;
using vellicor::fixtures::test_audio;

// Writes a tiny model with fixed random weights, loads it and keeps the file, directory and model
// together for the length of a test. The members are destroyed in reverse order, so the model goes
// before the directory its file was written to.
struct Loaded {
    explicit Loaded(const Dims &d = {}, const std::function<void(ModelWriter &)> &edit = {}) {
        qwen3_asr_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
        // Runs after the fill, so an edit can change a key or a tensor of a model that is
        // otherwise valid.
        if (edit) edit(file);
        status = engine_test::load_file(file, dir, model, "qa.gguf");
    }
    // Only for use after status was checked to be OK: a refused load leaves model null, and this
    // dereferences it.
    const qa::QwenAsrModel &m() const { return *static_cast<const qa::QwenAsrModel *>(model.get()); }
    ModelWriter file;
    TempDir dir;
    ModelPtr model;
    auralith_status status;
};

// Compares the published limits with values worked out by hand, then spells out a complete prompt
// id by id.
TEST(Qwen3AsrLoad, PublishesItsBudgetAndChatPieces) {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK) << log.joined();
    const qa::QwenAsrModel &m = l.m();
    EXPECT_EQ(m.variant, "qwen3-asr");
    // (512 - 304) x 160 x 8000 / 16000.
    EXPECT_EQ(m.caps.max_audio_ms, 16640);
    EXPECT_TRUE(m.caps.has_context_budget);
    EXPECT_EQ(m.caps.context_tokens, 512);
    // The overhead of 48 and the reserve of 256 are the 304 tokens taken off the context of 512.
    // The 208 left, at 80 ms each, make the 16640 ms above.
    EXPECT_EQ(m.caps.prompt_overhead_tokens, 48);
    EXPECT_EQ(m.caps.output_reserve_tokens, 256);
    EXPECT_DOUBLE_EQ(m.caps.ms_per_audio_token, 80.0);
    EXPECT_EQ(m.caps.kv_values_per_token, 2 * 2 * 16 * 2);
    EXPECT_EQ(m.chat.im_start, qwen3_asr_test::control_id(0));
    EXPECT_EQ(auralith::tokenizer_decode(m.tok, &m.chat.newline, 1), "\n");
    // The prompt: system turn with the context, user turn with the audio,
    // the open assistant turn and the hint.
    const qa::QwenAsrPrompt p = qa::qwen3_asr_build_prompt(m, {7}, 3, {9, 8});
    // The prompt was built with one context token (7), three audio tokens and a two-token hint (9,
    // 8), so each variable part can be told apart in the list.
    const auralith::qwen3_asr::QwenAsrChatIds &c = m.chat;
    const int32_t A = qwen3_asr_test::audio_id();
    const std::vector<int32_t> want = {c.im_start, c.system,
                                       c.newline,  7,
                                       c.im_end,   c.newline,
                                       c.im_start, c.user,
                                       c.newline,  qwen3_asr_test::audio_start_id(),
                                       A,          A,
                                       A,          qwen3_asr_test::audio_end_id(),
                                       c.im_end,   c.newline,
                                       c.im_start, c.assistant,
                                       c.newline,  9,
                                       8};
    EXPECT_EQ(p.ids, want);
    // Ten ids come before the first audio placeholder and eight after the last, 21 with the three
    // placeholders. Without the context token and the hint that leaves 9 + 6 = 15 fixed tokens,
    // the number the length checks below count with.
    EXPECT_EQ(p.prefix_len, 10);
    EXPECT_EQ(p.suffix_len, 8);
}

// Each case spoils a model that would otherwise load. The status is the same for all of them, so
// the log line is what proves that the intended check refused it.
TEST(Qwen3AsrLoad, RefusesWhatItsGraphsCannotRun) {
    struct Case {
        const char *name;
        std::function<void(ModelWriter &)> edit;
        const char *line;
    };
    // Captures by value because the returned edit runs long after this call has ended.
    const auto u32 = [](const char *key, uint32_t v) {
        return [=](ModelWriter &f) { gguf_set_val_u32(f.keys(), key, v); };
    };
    // The numbers sit close to the limits where they can. Ids run from 0 to vocab() - 1, so
    // vocab() itself is the first one refused, and a third rotary section of 3 brings the sum to 9
    // where half the head size is 8.
    const Case cases[] = {
        {"audio id past the vocabulary", u32("stt.qwen3_asr.audio_token_id", uint32_t(qwen3_asr_test::vocab())),
         "audio_token_id"},
        {"audio end id past the vocabulary", u32("stt.qwen3_asr.audio_end_token_id", 1u << 20), "audio_end_token_id"},
        {"encoder height not the front end's", u32("stt.qwen3_asr.encoder.num_mel_bins", 20),
         "qwen3_asr: encoder num_mel_bins (20) != frontend num_mels (16)"},
        {"width too small for the positions",
         [](ModelWriter &f) {
             // A width of 2 is even but leaves one sine rate, and the spacing of the rates divides
             // by their number less one. The single head keeps the rule that the heads divide the
             // width satisfied.
             gguf_set_val_u32(f.keys(), "stt.qwen3_asr.encoder.d_model", 2);
             gguf_set_val_u32(f.keys(), "stt.qwen3_asr.encoder.n_heads", 1);
         },
         "qwen3_asr: encoder d_model (2) must be even and at least 4"},
        {"heads do not divide the width", u32("stt.qwen3_asr.encoder.n_heads", 3),
         "qwen3_asr: encoder d_model (32) not divisible by n_heads (3)"},
        {"decoder activation",
         [](ModelWriter &f) {
             // Both activation keys are changed, and the line looked for names the decoder's.
             gguf_set_val_str(f.keys(), "stt.qwen3_asr.decoder.hidden_act", "gelu");
             gguf_set_val_str(f.keys(), "stt.qwen3_asr.encoder.activation", "relu");
         },
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"untied head",
         [](ModelWriter &f) { gguf_set_val_bool(f.keys(), "stt.qwen3_asr.decoder.tie_word_embeddings", false); },
         "tie_word_embeddings=false is not supported"},
        {"rotary sections", u32("stt.qwen3_asr.decoder.rope_mrope_section_w", 3),
         "qwen3_asr: mrope_section t+h+w (9) != head_dim/2 (8)"},
        {"no window", u32("stt.qwen3_asr.encoder.n_window", 0), "qwen3_asr: encoder n_window (0) must be within"},
        {"gate and up of two types",
         [](ModelWriter &f) {
             // The fill writes F32 matrices, so an F16 up weight in layer 1 no longer agrees with
             // the gate of the same layer.
             std::mt19937 rng(3);
             f.add_random("dec.blocks.1.ffn.up.weight", {64, 96}, GGML_TYPE_F16, 0.1f, rng);
         },
         "qwen3_asr: ffn gate/up dtype mismatch at layer 1"},
        {"projector width not the decoder's", u32("stt.qwen3_asr.encoder.output_dim", 48),
         "qwen3_asr: enc_output_dim (48) != dec_hidden (64)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the model is loaded, since the load writes the line, and is new for
        // each case so that no earlier line can match.
        LogCapture log;
        Loaded l({}, c.edit);
        EXPECT_EQ(l.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
        // A refused load must not hand out a half-built model.
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

// The token table (the tied head too) may be of any type the library reads
// rows of and multiplies; one it cannot compute with is refused at load.
TEST(Qwen3AsrLoad, TakesTheTokenTableInAnyComputableType) {
    // Returns an edit that gives the token table another type with the same shape, 64 values for
    // each vocabulary entry.
    const auto table_of = [](ggml_type type) {
        return [type](ModelWriter &f) {
            std::mt19937 rng(5);
            f.add_random("dec.token_embd.weight", {64, qwen3_asr_test::vocab()}, type, 0.1f, rng);
        };
    };
    for (const ggml_type type : {GGML_TYPE_IQ4_NL, GGML_TYPE_Q4_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        LogCapture log;
        Loaded l({}, table_of(type));
        ASSERT_EQ(l.status, AURALITH_STATUS_OK) << log.joined();
        SessionPtr s = engine_test::open_session(l.model.get());
        // Loading alone would not be enough: a run reads rows of the table for the prompt and
        // multiplies by it for the logits.
        const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(8000, 2));
        EXPECT_TRUE(r.status == AURALITH_STATUS_OK || r.status == AURALITH_STATUS_TRUNCATED ||
                    r.status == AURALITH_STATUS_REPETITION)
            << r.status << log.joined();
    }
    LogCapture log;
    // An integer table must be turned down at load, with the tensor named in the log, and not
    // later in the middle of a run.
    Loaded l({}, table_of(GGML_TYPE_I32));
    EXPECT_EQ(l.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "dec.token_embd.weight")) << log.joined();
}

// A chunk is 2 * n_window frames, and each chunk's token count is its frames over 8, rounded up.
// These plain numbers decide how the encoder's output is laid out, so they are tested without a
// model.
TEST(Qwen3AsrPlan, ChunksTokensAndPositions) {
    struct Case {
        int frames, n_window, chunks, per_chunk, last_tokens, padded, tokens, whole;
    };
    // In the first case the chunks give 13, 13 and 7 tokens, 33 in total, while padding the last
    // one to full length gives 3 * 13 = 39. Taken as one piece, 250 frames give only 32, because
    // rounding up happens once and not per chunk.
    const Case cases[] = {
        {250, 50, 3, 13, 7, 39, 33, 32},   // 100, 100, 50 frames
        {100, 50, 1, 13, 13, 13, 13, 13},  // one whole chunk: nothing trimmed
        {1, 8, 1, 2, 1, 2, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames);
        const qa::QwenAsrWindowPlan p = qa::qwen3_asr_window_plan(c.frames, c.n_window);
        EXPECT_EQ(p.n_chunks, c.chunks);
        EXPECT_EQ(p.tokens_per_chunk, c.per_chunk);
        EXPECT_EQ(p.last_chunk_tokens, c.last_tokens);
        EXPECT_EQ(p.padded_tokens, c.padded);
        EXPECT_EQ(p.n_tokens, c.tokens);
        EXPECT_EQ(p.whole_tokens, c.whole);
    }
    // A window of 0 has to give an empty plan and not a division by zero.
    EXPECT_EQ(qa::qwen3_asr_window_plan(10, 0).n_chunks, 0);
    // Row t: sin then cos of t at the falling rates, the first rate 1.
    const std::vector<float> pos = qa::qwen3_asr_sinusoids(8, 3, 10000.0);
    // Width 8 means four sines in columns 0 to 3 and four cosines in columns 4 to 7. Column 0 has
    // rate 1, so row 2 holds sin(2), with cos(2) four columns further on.
    EXPECT_FLOAT_EQ(pos[8 * 2 + 0], std::sin(2.0f));
    EXPECT_FLOAT_EQ(pos[8 * 2 + 4], std::cos(2.0f));
    // The last of the four rates is exp(-log(10000)), or 1/10000, so row 1 ends its sines with
    // sin(0.0001).
    EXPECT_FLOAT_EQ(pos[8 * 1 + 3], float(std::sin(std::exp(-3.0 * std::log(10000.0) / 3.0))));
}

TEST(Qwen3AsrLanguage, HintAndSplit) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    std::vector<int32_t> hint;
    ASSERT_EQ(qa::qwen3_asr_language_hint(l.m(), "fil", hint), AURALITH_STATUS_OK);
    // The last id is left out of the decoded text because it is a control token, checked by id on
    // the next line.
    EXPECT_EQ(auralith::tokenizer_decode(l.m().tok, hint.data(), int32_t(hint.size() - 1)), "language Filipino");
    EXPECT_EQ(hint.back(), qwen3_asr_test::control_id(6));
    LogCapture log;
    // A code without a publisher name is an error and not a run without a hint.
    EXPECT_EQ(qa::qwen3_asr_language_hint(l.m(), "xx", hint), AURALITH_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"xx\""));

    struct Case {
        const char *decoded;
        bool hinted;
        const char *text, *language;
    };
    // The language is taken from the words before the marker, with white space around the name
    // ignored. An unknown name such as Klingon still gives its text but no language, a hinted run
    // reports none even if the decoder writes one, and text without a marker is returned whole.
    const Case cases[] = {
        {"language German<asr_text>Guten Tag.", false, "Guten Tag.", "de"},
        {"language Klingon<asr_text>x", false, "x", ""},
        {"language German \n<asr_text>y", false, "y", "de"},
        {"language German<asr_text>z", true, "z", ""},
        {"no marker at all", false, "no marker at all", ""},
        {"<asr_text>", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.decoded);
        std::string text, language;
        qa::qwen3_asr_split(c.decoded, c.hinted, text, language);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(language, c.language);
    }
}

TEST(Qwen3AsrRun, TranscribesAndRefusesWhatDoesNotFit) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(16000, 1));
    // Random weights decide how the decode ends, so any of the three endings counts as a
    // transcription.
    EXPECT_TRUE(r.status == AURALITH_STATUS_OK || r.status == AURALITH_STATUS_TRUNCATED ||
                r.status == AURALITH_STATUS_REPETITION)
        << r.status;
    EXPECT_EQ(r.segments, 1);
    auralith_run_params p;
    auralith_run_params_init(&p);
    // The session is used again after the refusal, which shows that a bad language leaves it fit
    // for the next run.
    p.language = "xx";
    EXPECT_EQ(engine_test::run_once(s.get(), test_audio(1600, 2), &p).status, AURALITH_STATUS_UNSUPPORTED_LANGUAGE);
    p.language = "en";
    const engine_test::RunOut hinted = engine_test::run_once(s.get(), test_audio(1600, 2), &p);
    EXPECT_NE(hinted.segments, 0) << hinted.status;
    // The language was given by the caller and not detected, so the result reports none, as in the
    // hinted case of the split above.
    EXPECT_STREQ(auralith_result_language(s.get()), "");

    // 6 s of audio is 601 frames, 76 tokens: with the 15 fixed ones and the
    // reserve it needs 347 positions.
    SessionPtr small = engine_test::open_session(l.model.get(), 300);
    LogCapture log;
    // This session has a context of 300. The sum is 76 + 15 + 256 = 347, so the run has to be
    // refused before it decodes anything.
    EXPECT_EQ(engine_test::run_once(small.get(), test_audio(96000, 3)).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "qwen3_asr run: input too long — 76 audio + 15 prompt tokens"))
        << log.joined();
}

// Counts the calls of a complete run first, then repeats the same clip and stops near the end.
// This works because the same clip on the same model asks the callback equally often.
TEST(Qwen3AsrRun, TheAbortCallbackIsAskedUpToTheLastStep) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const std::vector<float> clip = test_audio(9000, 2);  // decodes for dozens of steps
    // A limit this high is never reached, so the callback counts and does not stop the run.
    engine_test::AbortAfter count{1 << 30};
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), &engine_test::AbortAfter::ask, &count), AURALITH_STATUS_OK);
    const engine_test::RunOut whole = engine_test::run_once(s.get(), clip);
    ASSERT_NE(whole.status, AURALITH_STATUS_ABORTED);
    // Makes sure that the decode loop asks as well; a handful of calls could all come from the
    // stages before it.
    ASSERT_GT(count.calls.load(), 20);
    // A stop at the last call but one lands in the decode and ends it with 13.
    engine_test::AbortAfter stop{count.calls.load() - 1};
    // Replaces the counting callback. The session keeps the pointer to stop, so the object has to
    // outlive the run below.
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), &engine_test::AbortAfter::ask, &stop), AURALITH_STATUS_OK);
    EXPECT_EQ(engine_test::run_once(s.get(), clip).status, AURALITH_STATUS_ABORTED);
}

// Calls the family's batch function directly through the shared test hook; the bool callback has
// nothing to do here.
engine_test::BatchOutcome batch(auralith_session *s, const std::vector<std::vector<float>> &clips) {
    return engine_test::run_batch_hook(
        &qa::run_batch, [](bool) {}, s, clips, false);
}

// The single runs are the reference: batching may change the speed but not the results, whatever
// the mix of lengths.
TEST(Qwen3AsrBatch, BatchedRunsAsEachUtteranceAlone) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const std::vector<std::vector<float>> clips = {test_audio(16000, 1), test_audio(9000, 2), test_audio(20000, 3)};
    // Taken before the batch and on the same session, so this also shows that earlier runs leave
    // nothing behind that changes the batch.
    const std::vector<auralith::UtteranceResult> serial = engine_test::serial_results(s.get(), clips);
    const engine_test::BatchOutcome together = batch(s.get(), clips);
    ASSERT_EQ(together.status, AURALITH_STATUS_OK);
    engine_test::expect_same(together.results, serial);
    auto &qs = *static_cast<qa::QwenAsrSession *>(s.get());
    // With flash attention the three utterances share one batched cache. Without it that cache
    // stays unused and the utterances go through the single run, which is why the log line
    // expected further down depends on the same flag.
    EXPECT_EQ(qs.kv_batched.n_seq, qs.flash_attn_step ? 3 : 0);

    // A missing clip and one too long for the context keep their own statuses.
    SessionPtr small = engine_test::open_session(l.model.get(), 300);
    // One reference is enough for both copies of the clip in the batch. Its 9000 samples give 57
    // frames and 8 audio tokens, and 8 + 15 + 256 = 279 still fits in 300.
    const std::vector<auralith::UtteranceResult> alone = engine_test::serial_results(small.get(), {clips[1]});
    LogCapture log;
    const engine_test::BatchOutcome mixed = batch(small.get(), {{}, test_audio(96000, 3), clips[1], clips[1]});
    // The batch itself succeeds even though two of its utterances fail; their errors are found in
    // their own results.
    ASSERT_EQ(mixed.status, AURALITH_STATUS_OK);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, qs.flash_attn_step
                                                     ? "qwen3_asr run_batch: utterance 1 input too long — 76 audio + "
                                                       "15 prompt tokens exceed the 300-token context. See "
                                                       "auralith_capabilities.max_audio_ms."
                                                     : "qwen3_asr run: input too long"))
        << log.joined();
    // Stops here on a wrong count, since the lines below index four results. The order is that of
    // the clips, failed ones included.
    ASSERT_EQ(mixed.results.size(), 4u);
    EXPECT_EQ(mixed.results[0].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(mixed.results[1].status, AURALITH_STATUS_AUDIO_TOO_LONG);
    engine_test::expect_same(mixed.results[2], alone[0]);
    engine_test::expect_same(mixed.results[3], alone[0]);
}

// A decoder rigged to a successor map: the end first, one token forever, a
// cycle past the guard's reach.
TEST(Qwen3AsrRigged, EndFirstConstantAndEndless) {
    // The shared helper builds the rigged models from these two functions, so they must agree on
    // the layout of the decoder. The last argument is the start of this family's log lines.
    lm_test::expect_rigged_family<Dims>(qwen3_asr_test::fill_model, qwen3_asr_test::decoder_of,
                                        qwen3_asr_test::eos_id(), "qwen3_asr run");
}

// A run that decodes on to its budget.
struct Endless : lm_test::EndlessModel {
    // The decoder follows a fixed map of successors and never reaches an end, so a run stops at
    // its token budget with TRUNCATED. The tests below rely on that to get the same number of
    // steps each time.
    Endless() : EndlessModel(qwen3_asr_test::fill_model, qwen3_asr_test::decoder_of, lm_test::rigged_dims<Dims>()) {}
};

TEST(Qwen3AsrRun, DumpsEveryStage) {
    // Fetched before the run, which writes its dumps there.
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    Endless e;
    ASSERT_EQ(e.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(e.model.get());
    // The run has to get through the prefill and the decode, otherwise the decoder stages would be
    // missing from the dump.
    ASSERT_EQ(engine_test::run_once(s.get(), test_audio(16000)).status, AURALITH_STATUS_TRUNCATED);
    // Pairs each dumped tensor with its stage name. The model has two blocks on each side, so
    // block 1 is also the last one.
    expect_stages(dumped_stages(out), {{"enc.mel.in", "frontend.mel.norm"},
                                       {"enc.subsample.out", "enc.subsample"},
                                       {"enc.pos_add.out", "enc.pos_add"},
                                       {"enc.block.0.out", "enc.block.0"},
                                       {"enc.block.1.out", "enc.block.last"},
                                       {"enc.ln_post.out", "enc.ln_post"},
                                       {"enc.proj.out", "enc.proj"},
                                       {"dec.token_emb", "dec.token_emb"},
                                       {"dec.audio_injected", "dec.audio_injected"},
                                       {"dec.block.0.out", "dec.block.0"},
                                       {"dec.block.1.out", "dec.block.last"},
                                       {"dec.out_before_head", "dec.out_before_head"},
                                       {"dec.logits_raw", "dec.logits_raw"}});
    // The last block keeps every row of the prompt.
    expect_every_prompt_row(out, {"dec.block.1.out"});
}

// With AURALITH_PERF_DEBUG a run's breakdown and a batch's line at level 4;
// nothing without it.
TEST(Qwen3AsrRun, TimesTheRunAndTheBatch) {
    Endless e;
    ASSERT_EQ(e.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(e.model.get());
    // The 255 steps follow from the reserve of 256 output tokens: the first token comes from the
    // prefill's logits and each later one takes a step.
    expect_profile_only_when_asked(
        [&] { ASSERT_EQ(engine_test::run_once(s.get(), test_audio(16000)).status, AURALITH_STATUS_TRUNCATED); },
        {"qwen3_asr perf breakdown:\n  mel              ", "\n  enc_compute      ", "\n  prefill_logits   ",
         "  (255 steps, ", "\n    tensor_get   ", "\n  ---\n  sum"},
        "perf breakdown");
    EnvGuard env;
    // Has to be set before the batch runs, or its timing line would not be logged.
    env.set("AURALITH_PERF_DEBUG", "1");
    LogCapture log;
    const engine_test::BatchOutcome b = engine_test::run_batch_hook(
        &qa::run_batch, [](bool) {}, s.get(), {test_audio(16000, 1), test_audio(12000, 2)}, false);
    ASSERT_EQ(b.status, AURALITH_STATUS_OK);
    // Both clips are usable, so the number given and the number valid agree.
    EXPECT_TRUE(log.contains(AURALITH_LOG_DEBUG, "qwen3_asr run_batch: n=2 valid=2 max_n_kv=")) << log.joined();
    EXPECT_TRUE(log.contains(AURALITH_LOG_DEBUG, "(all phases batched x2)\n  enc_pass=")) << log.joined();
}

}  // namespace
