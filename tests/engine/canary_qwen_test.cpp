// The canary_qwen family on tiny random models: what a load publishes and
// refuses, the run's statuses, the paths that must agree (batched and
// serial, chunked and whole prefills, concatenated and laid-over audio) and
// the batch's per-utterance statuses.
#include "canary_qwen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "canary_qwen_fixture.h"
#include "decode/lm_decode.h"
#include "dump_stages.h"
#include "engine_handles.h"
#include "env_guard.h"
#include "graph_compare.h"
#include "lm_rigged_runs.h"
#include "log_capture.h"
#include "perf_debug.h"
#include "runtime/graph_step.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

namespace cq = auralith::canary_qwen;
using canary_qwen_test::Dims;
using canary_qwen_test::ModelWriter;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using vellicor::fixtures::test_audio;

// Holds one test model together with the file it came from. The constructor fills the writer from
// the dims first and runs `edit` afterwards, so an edit can remove or overwrite keys that were
// just written. A refused load is not asserted here: it leaves its code in `status` for the test
// to judge. `dir` is declared before `model`, so on destruction the model goes first, while its
// directory still exists.
struct Loaded {
    explicit Loaded(const Dims &d = {}, const std::function<void(ModelWriter &)> &edit = {},
                    ggml_type matrix = GGML_TYPE_F32) {
        canary_qwen_test::fill_model(file, d, matrix, GGML_TYPE_F32, 7);
        if (edit) edit(file);
        status = engine_test::load_file(file, dir, model, "cq.gguf");
    }
    // The cast is unchecked and dereferences the handle, so a test must have seen
    // AURALITH_STATUS_OK first; a refused load leaves `model` null, as CanaryQwenRefusals checks.
    const cq::CanaryQwenModel &m() const { return *static_cast<const cq::CanaryQwenModel *>(model.get()); }
    ModelWriter file;
    TempDir dir;
    ModelPtr model;
    auralith_status status;
};

// An unchecked downcast, valid because the sessions passed in here were opened on canary_qwen
// models. It gives the tests the caches, flags and encoder output that the C interface does not
// show.
cq::CanaryQwenSession &session_of(const SessionPtr &s) { return *static_cast<cq::CanaryQwenSession *>(s.get()); }

TEST(CanaryQwenLoad, PublishesItsPromptBudgetAndDefaults) {
    LogCapture log;
    // Removing the key after the model is written shows that this one is reported but not fatal.
    // The load logs an error line, still answers OK and takes 64 from the decoder's width, whereas
    // a key that is present with another value is refused in the cases further down.
    Loaded l({}, [](ModelWriter &f) { gguf_remove_key(f.keys(), "stt.canary_qwen.perception.output_dim"); });
    ASSERT_EQ(l.status, AURALITH_STATUS_OK) << log.joined();
    const cq::CanaryQwenModel &m = l.m();
    // The width comes from the decoder after the required-key line.
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "stt.canary_qwen.perception.output_dim")) << log.joined();
    EXPECT_EQ(m.hparams.output_dim, 64);
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    // 8 x (512 - 288) x 160 samples at 16 kHz.
    EXPECT_EQ(m.caps.max_audio_ms, 17920);
    // The budget fields below explain the 288 above: 32 prompt tokens plus 256 reserved for
    // output. That leaves 512 - 288 = 224 audio tokens, and at 80 ms apiece 224 x 80 = 17920 ms. A
    // change to one of these figures has to move max_audio_ms with it.
    EXPECT_TRUE(m.caps.has_context_budget);
    EXPECT_EQ(m.caps.context_tokens, 512);
    EXPECT_EQ(m.caps.prompt_overhead_tokens, 32);
    EXPECT_EQ(m.caps.output_reserve_tokens, 256);
    EXPECT_DOUBLE_EQ(m.caps.ms_per_audio_token, 80.0);
    EXPECT_EQ(m.caps.kv_values_per_token, 2 * 2 * 16 * 2);
    // "<|im_start|>user\nTranscribe the following: " and
    // "<|im_end|>\n<|im_start|>assistant\n", spelled by the tokenizer.
    const std::vector<int32_t> prompt = cq::canary_qwen_prompt(m, 2);
    const std::vector<int32_t> audio = {canary_qwen_test::audio_id(), canary_qwen_test::audio_id()};
    // The decode below starts at the second id and passes size - 1 as the count, so the prefix
    // must hold more than its control id. A fatal assertion stops the test before an empty prefix
    // could turn that count into -1.
    ASSERT_GT(m.prompt_prefix.size(), 1u);
    EXPECT_EQ(m.prompt_prefix.front(), canary_qwen_test::control_id(0));
    EXPECT_EQ(auralith::tokenizer_decode(m.tok, m.prompt_prefix.data() + 1, int32_t(m.prompt_prefix.size() - 1)),
              "user\nTranscribe the following: ");
    EXPECT_EQ(m.prompt_suffix.front(), canary_qwen_test::control_id(1));
    // The expected prompt is put together by hand as prefix, one locator id per audio token,
    // suffix. The locators are placeholders whose embeddings the audio replaces, so their number
    // must equal the number of audio rows; here it is two.
    std::vector<int32_t> want = m.prompt_prefix;
    want.insert(want.end(), audio.begin(), audio.end());
    want.insert(want.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
    EXPECT_EQ(prompt, want);
}

// One malformed file and the log line it must cause. `dims` shapes the file as it is written and
// `edit` changes it afterwards, which covers faults that no dimension can express, such as a
// missing key or one of the wrong type. `name` also becomes the test's name, so it must be unique
// and keep to letters, digits and underscores.
struct FileFault {
    const char *name;
    Dims dims;
    std::function<void(ModelWriter &)> edit;
    const char *line;
};
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failure would show the raw bytes of the struct instead of the case's name.
void PrintTo(const FileFault &c, std::ostream *os) { *os << c.name; }

// Starts from the default dims and applies one change, so a table entry names just what it breaks
// and the rest of the model stays valid.
Dims with(const std::function<void(Dims &)> &f) {
    Dims d;
    f(d);
    return d;
}

class CanaryQwenRefusals : public ::testing::TestWithParam<FileFault> {};

TEST_P(CanaryQwenRefusals, OneLineAndStatus4) {
    const FileFault &c = GetParam();
    LogCapture log;
    // Both ways of breaking the file go through the same constructor; a case that uses one of them
    // leaves the other at its default. An empty `edit` is a null std::function, which Loaded tests
    // before calling.
    Loaded l(c.dims, c.edit);
    EXPECT_EQ(l.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_FALSE(l.model);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
}

// The cases sit on the boundary where they can. Ids run from 0 to 266, so a locator of 267 is the
// first one outside. Head size 8 gives 4 x 8 = 32 against a width of 64, and 32 does not divide by
// 3. The width 4000000000 does not fit an int32 and is reported as 2147483647: it is clamped, not
// wrapped to a negative number.
INSTANTIATE_TEST_SUITE_P(
    Faults, CanaryQwenRefusals,
    ::testing::Values(
        FileFault{"locator_past_the_vocabulary",
                  with([](Dims &d) { d.locator = canary_qwen_test::vocab(); }),
                  {},
                  "canary_qwen: audio_locator_id (267) is outside the vocabulary of 267"},
        FileFault{"negative_locator",
                  {},
                  [](ModelWriter &f) { gguf_set_val_i32(f.keys(), "stt.canary_qwen.perception.audio_locator_id", -1); },
                  "canary_qwen: audio_locator_id (-1) is outside the vocabulary of 267"},
        FileFault{"locator_missing",
                  {},
                  [](ModelWriter &f) { gguf_remove_key(f.keys(), "stt.canary_qwen.perception.audio_locator_id"); },
                  "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        FileFault{
            "locator_as_text",
            {},
            [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.canary_qwen.perception.audio_locator_id", "7"); },
            "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        FileFault{"encoder_heads_do_not_divide",
                  with([](Dims &d) { d.enc_heads = 3; }),
                  {},
                  "canary_qwen: encoder d_model (32) not divisible by n_heads (3)"},
        FileFault{"projection_narrower_than_the_decoder",
                  with([](Dims &d) { d.output_dim = 32; }),
                  {},
                  "canary_qwen: perception.output_dim(32) must equal dec.hidden(64)"},
        FileFault{
            "projection_wider_than_int32",
            {},
            [](ModelWriter &f) { gguf_set_val_u32(f.keys(), "stt.canary_qwen.perception.output_dim", 4000000000u); },
            "canary_qwen: perception.output_dim(2147483647) must equal dec.hidden(64)"},
        FileFault{"subsampling_by_four",
                  with([](Dims &d) { d.factor = 4; }),
                  {},
                  "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        FileFault{"heads_times_size_not_the_width",
                  {},
                  [](ModelWriter &f) { gguf_set_val_u32(f.keys(), "stt.canary_qwen.decoder.head_dim", 8); },
                  "canary_qwen: dec.n_heads(4) * dec.head_dim(8) != dec.hidden(64)"},
        FileFault{"vocabularies_disagree",
                  {},
                  [](ModelWriter &f) { gguf_set_val_u32(f.keys(), "stt.canary_qwen.decoder.vocab_size", 268); },
                  "canary_qwen: tokenizer vocab (267) != decoder vocab_size (268)"},
        FileFault{"tokenizer_without_eos",
                  {},
                  [](ModelWriter &f) { gguf_remove_key(f.keys(), "tokenizer.ggml.eos_token_id"); },
                  "canary_qwen: GGUF tokenizer has no eos_token_id"}),
    [](const ::testing::TestParamInfo<FileFault> &i) { return std::string(i.param.name); });

// An abort callback that answers true from its n-th call on.
using engine_test::AbortAfter;

TEST(CanaryQwenRun, StatusesOfTheRun) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const std::vector<float> clip = test_audio(16000);
    const engine_test::RunOut first = engine_test::run_once(s.get(), clip);
    // The weights are random, so the test cannot know whether decoding ends by itself, at the
    // budget or in the repetition guard. It accepts these three outcomes and uses the one it got
    // as the reference for the runs that follow.
    ASSERT_TRUE(first.status == AURALITH_STATUS_OK || first.status == AURALITH_STATUS_TRUNCATED ||
                first.status == AURALITH_STATUS_REPETITION)
        << first.status;
    EXPECT_EQ(first.segments, 1);
    EXPECT_EQ(first.text, first.raw);
    // The same clip again through the cache the first run left.
    const engine_test::RunOut again = engine_test::run_once(s.get(), clip);
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.text, first.text);

    // A context that holds the prompt but not the output.
    SessionPtr tight = engine_test::open_session(l.model.get(), 256 + 20);
    LogCapture log;
    EXPECT_EQ(engine_test::run_once(tight.get(), clip).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "canary_qwen run: input too long — 13 audio")) << log.joined();

    // Ten minutes: 7500 audio tokens follow from the sample count, refused
    // before the features and the encoder.
    lm_test::expect_ten_minutes_refused_first(l.model.get(), "canary_qwen run: input too long — 7500 audio");

    // The callback is asked up to the last step: counted over a whole run, a
    // stop at its last call but one lands in the decode and ends it with 13.
    AbortAfter count{1 << 30};
    // The threshold of 1 << 30 is out of reach, so this run is not stopped and `count` merely
    // records how often the callback is asked. The run must end like the first one, which also
    // shows that asking does not disturb it.
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), &AbortAfter::ask, &count), AURALITH_STATUS_OK);
    EXPECT_EQ(engine_test::run_once(s.get(), clip).status, first.status);
    // The same clip on the same session asks equally often, so the recorded count can place the
    // stop. With 300 calls counted, for example, the callback would answer true from call 299 on,
    // which is long after the encoder has finished.
    AbortAfter stop{count.calls.load() - 1};
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), &AbortAfter::ask, &stop), AURALITH_STATUS_OK);
    EXPECT_EQ(engine_test::run_once(s.get(), clip).status, AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(session_of(s).aborted);
}

// The first token's logits of the family's prompt over the session's audio.
std::vector<float> prompt_logits(cq::CanaryQwenSession &s, const cq::CanaryQwenModel &m, auralith::LmInject inject,
                                 int32_t chunk) {
    // Repeats the family's prefill outside a run, on the encoder output that the last run left in
    // `enc_host`. A run must therefore have come before. The prompt borrows that buffer through
    // `p.audio`, so it must not change until lm_prefill returns.
    auralith::LmPrompt p;
    // `enc_host` is a flat array of rows as wide as the decoder, 64 floats each, so size / 64 is
    // the number of audio tokens. The prompt's locator count and `n_audio` are taken from the same
    // division and cannot disagree.
    p.ids = cq::canary_qwen_prompt(m, int32_t(s.enc_host.size() / 64));
    p.audio = s.enc_host.data();
    p.audio_first = int32_t(m.prompt_prefix.size());
    p.n_audio = int32_t(s.enc_host.size() / 64);
    auralith::LmRunOptions opt;
    opt.inject = inject;
    opt.chunk = chunk;
    // Uses the attention variant the session's own runs use, so that the results compared below
    // differ by injection and chunking alone.
    opt.flash = s.decoder_flash;
    int32_t first = -1;
    std::vector<float> logits;
    // The run's scheduler went with the run.
    EXPECT_TRUE(auralith::ensure_run_sched(s, m.backends, cq::canary_qwen_graph_nodes(m)));
    EXPECT_EQ(auralith::lm_prefill(s, s.run_sched, m.dec, s.kv, p, opt, first, &logits), AURALITH_STATUS_OK);
    return logits;
}

TEST(CanaryQwenPaths, ConcatAndOverlayAgreeBitForBitAndChunkedPrefillsToRounding) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    // Caches of full precision keep the comparison to the order of the sums; a narrower type would
    // add its own rounding to the 2e-5 allowed below.
    SessionPtr s = engine_test::open_session(l.model.get(), 0, 1);  // F32 caches
    const std::vector<float> clip = test_audio(24000, 5);
    const engine_test::RunOut whole = engine_test::run_once(s.get(), clip);
    cq::CanaryQwenSession &cs = session_of(s);
    const std::vector<float> concat = prompt_logits(cs, l.m(), auralith::LmInject::concat, 0);
    // This compares the float vectors with ==, without a tolerance. Joining the audio rows between
    // the text embeddings and laying them over the placeholders must feed identical values to the
    // same decoder graph.
    EXPECT_EQ(prompt_logits(cs, l.m(), auralith::LmInject::overlay, 0), concat);
    // Chunks of 5 split the prefix, the audio and the suffix; their sums run
    // in another order, so they agree to rounding.
    const std::vector<float> chunked = prompt_logits(cs, l.m(), auralith::LmInject::concat, 5);
    EXPECT_LT(graph_compare::worst_error(graph_compare::Vec(chunked.begin(), chunked.end()),
                                         graph_compare::Vec(concat.begin(), concat.end())),
              2e-5);
    // The rounding depends on the chunk size and not on the injection, so with equal chunks of 5
    // the two ways must again match exactly.
    EXPECT_EQ(prompt_logits(cs, l.m(), auralith::LmInject::overlay, 5), chunked);

    EnvGuard env;
    // Here the chunk size reaches a complete run through the environment instead of through
    // LmRunOptions. Status and text are compared, not logits, because small rounding differences
    // in the logits are expected from chunking.
    env.set("AURALITH_PREFILL_CHUNK", "5");
    const engine_test::RunOut in_chunks = engine_test::run_once(s.get(), clip);
    EXPECT_EQ(in_chunks.status, whole.status);
    EXPECT_EQ(in_chunks.text, whole.text);
}

using engine_test::serial_results;

// The shared hook takes a function that forces the device paths. This family passes one that does
// nothing, together with `forced` = false, so the session's flash setting decides between the
// joint and the serial road.
engine_test::BatchOutcome batch(auralith_session *s, const std::vector<std::vector<float>> &clips) {
    return engine_test::run_batch_hook(
        &cq::run_batch, [](bool) {}, s, clips, false);
}

TEST(CanaryQwenBatch, BatchedRunsAsEachUtteranceAlone) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    // The three lengths differ (1 s, 0.5625 s and 1.25 s), so the batch has to handle prompts of
    // unequal size and still give each utterance the result of its own run.
    const std::vector<std::vector<float>> clips = {test_audio(16000, 1), test_audio(9000, 2), test_audio(20000, 3)};
    const std::vector<auralith::UtteranceResult> serial = engine_test::serial_results(s.get(), clips);
    // Guards the comparison below, which would prove little if the serial runs had produced empty
    // texts.
    for (const auralith::UtteranceResult &r : serial) EXPECT_FALSE(r.text.empty());
    const engine_test::BatchOutcome together = batch(s.get(), clips);
    ASSERT_EQ(together.status, AURALITH_STATUS_OK);
    engine_test::expect_same(together.results, serial);
    // The batch decoded together unless the environment turned flash off.
    cq::CanaryQwenSession &cs = session_of(s);
    EXPECT_EQ(cs.kv_batched.n_seq, cs.decoder_flash ? 3 : 0);
    if (!cs.decoder_flash) return;

    // A batch of the same count and length keeps its cache; another count
    // makes a new one.
    const ggml_tensor *held = cs.kv_batched.k;
    const int32_t rows = cs.kv_batched.n_ctx;
    EXPECT_EQ(batch(s.get(), clips).status, AURALITH_STATUS_OK);
    EXPECT_EQ(cs.kv_batched.k, held);
    EXPECT_EQ(cs.kv_batched.n_ctx, rows);
    // Leaves out the shortest clip, so the longest is still 20000 samples and the number of
    // sequences is the only thing that changes. The results must match serial runs 0 and 2, the
    // places these clips had before.
    const std::vector<std::vector<float>> two = {clips[0], clips[2]};
    const engine_test::BatchOutcome pair = batch(s.get(), two);
    EXPECT_EQ(cs.kv_batched.n_seq, 2);
    engine_test::expect_same(pair.results, {serial[0], serial[2]});
}

TEST(CanaryQwenBatch, EachUtteranceKeepsItsOwnStatus) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    // Room for a short clip's prompt and output, not for a long one's.
    SessionPtr s = engine_test::open_session(l.model.get(), 256 + 40);
    const std::vector<float> shorter = test_audio(8000, 4), longer = test_audio(48000, 6);
    const std::vector<auralith::UtteranceResult> alone = engine_test::serial_results(s.get(), {shorter});
    LogCapture log;
    // The two refused utterances come first, so the good ones sit at other places in the decoded
    // batch than in the input. The same clip twice must give the same answer at index 2 and at
    // index 3, which checks the mapping back.
    const engine_test::BatchOutcome mixed = batch(s.get(), {{}, longer, shorter, shorter});
    ASSERT_EQ(mixed.status, AURALITH_STATUS_OK);
    ASSERT_EQ(mixed.results.size(), 4u);
    EXPECT_EQ(mixed.results[0].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(mixed.results[1].status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_FALSE(mixed.results[1].has_result);
    // Together the batch names the utterance; one by one each run says it.
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, session_of(s).decoder_flash
                                                     ? "canary_qwen run_batch: utterance 1 input too long"
                                                     : "canary_qwen run: input too long"))
        << log.joined();
    engine_test::expect_same(mixed.results[2], alone[0]);
    engine_test::expect_same(mixed.results[3], alone[0]);

    // With no utterance left to decode the batch still answers OK as a whole and reports the
    // reasons one by one. An empty working set must not reach the decoder or become a batch error.
    const engine_test::BatchOutcome none = batch(s.get(), {{}, longer});
    ASSERT_EQ(none.status, AURALITH_STATUS_OK);
    ASSERT_EQ(none.results.size(), 2u);
    EXPECT_EQ(none.results[0].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(none.results[1].status, AURALITH_STATUS_AUDIO_TOO_LONG);
}

// A run that decodes on to its budget, on an encoder of three blocks.
struct Endless : lm_test::EndlessModel {
    // `dims()` is static because it is called while the base class is still being built, before an
    // Endless object exists.
    Endless() : EndlessModel(canary_qwen_test::fill_model, canary_qwen_test::decoder_of, dims()) {}
    static Dims dims() {
        Dims d = lm_test::rigged_dims<Dims>();
        // Three blocks give the first, the middle and the last dumped block different indices: 0,
        // 1 and 2.
        d.enc_layers = 3;
        return d;
    }
};

TEST(CanaryQwenRun, DumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    Endless e;
    ASSERT_EQ(e.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(e.model.get());
    // Truncation is the expected end here. The run has to go on long enough to reach generated
    // token 8, whose logits are among the dumps; a model that stopped early would leave that stage
    // out.
    ASSERT_EQ(engine_test::run_once(s.get(), test_audio(16000)).status, AURALITH_STATUS_TRUNCATED);
    const std::map<std::string, std::string> stages = dumped_stages(out);
    expect_stages(stages, {{"enc.mel.in", "frontend.mel.norm"},
                           {"enc.pos_emb", "encoder.pos_emb"},
                           {"enc.pre_encode.out", "encoder.pre_encode"},
                           {"enc.block.0.out", "encoder.block0"},
                           {"enc.block.1.out", "encoder.block_mid"},
                           {"enc.block.2.out", "encoder.block_last"},
                           {"enc.final", "encoder.final"},
                           {"perception.proj.out", "perception.proj.out"},
                           {"dec.token_emb", "decoder.token_emb"},
                           {"dec.audio_injected", "decoder.audio_injected"},
                           {"dec.block.0.out", "decoder.block0"},
                           {"dec.block.1.out", "decoder.block_last"},
                           {"dec.out_before_head", "decoder.out_before_head"},
                           {"dec.logits_raw.gen0", "decoder.logits.gen0"},
                           {"dec.logits_raw.gen8", "decoder.logits.gen8"}});
    // The last block and the final norm keep every row of the prompt.
    expect_every_prompt_row(out, {"dec.block.1.out", "dec.out_before_head"});
    // The shape has one dimension of vocabulary size, so a step dumps the logits of a single
    // position and not a row for each prompt token.
    EXPECT_EQ(dumped_shape(out, "dec.logits_raw.gen8"), std::vector<int64_t>{canary_qwen_test::vocab()});
}

// With AURALITH_PERF_DEBUG the decode's profile at level 4: the step graph's
// make-up, the totals and the per-step figures.
TEST(CanaryQwenRun, ProfilesTheDecode) {
    Endless e;
    ASSERT_EQ(e.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(e.model.get());
    // `steps=255` is one less than the 256 output tokens, because the prefill already yields the
    // first. The assertion inside the lambda leaves just the lambda when it fails; the failure is
    // still recorded for the test.
    expect_profile_only_when_asked(
        [&] { ASSERT_EQ(engine_test::run_once(s.get(), test_audio(16000)).status, AURALITH_STATUS_TRUNCATED); },
        {"[profile_decode] step graph: n_nodes=", "[profile_decode]   op GET_ROWS ",
         " steps=255 use_flash=", "[profile_decode] prefill_compute=", "[profile_decode] step totals: input_set=",
         "[profile_decode] per-step compute ms: mean=", "[profile_decode] per-step input_set ms: mean=",
         "[profile_decode] per-step argmax_get ms: mean="},
        "[profile_decode]");
}

// A decoder rigged to a successor map: the end first, one token forever, a
// cycle past the guard's reach.
TEST(CanaryQwenRigged, EndFirstConstantAndEndless) {
    // The scenarios and their expected statuses live in the shared helper. This family supplies
    // how its file is written, how its decoder is described and which id ends a transcript.
    lm_test::expect_rigged_family<Dims>(canary_qwen_test::fill_model, canary_qwen_test::decoder_of,
                                        canary_qwen_test::eos_id(), "canary_qwen run");
}

}  // namespace
