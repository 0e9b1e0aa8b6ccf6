// The voxtral family on tiny models: what a load publishes and refuses, the
// three prompts, the runs' statuses and stops on decoders rigged to follow a
// successor map, the window and context arithmetic, and the batch against
// each utterance alone.
#include "voxtral.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "env_guard.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_audio.h"
#include "voxtral_fixture.h"

namespace {

namespace vx = auralith::voxtral;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using vellicor::fixtures::test_audio;
using voxtral_test::Dims;
using voxtral_test::ModelWriter;
using Succ = std::map<int32_t, int32_t>;

struct Loaded {
    explicit Loaded(const std::function<void(ModelWriter &)> &edit = {}, const Dims &d = {}) {
        voxtral_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
        if (edit) edit(file);
        status = engine_test::load_file(file, dir, model, "vx.gguf");
    }
    const vx::VoxtralModel &m() const { return *static_cast<const vx::VoxtralModel *>(model.get()); }
    ModelWriter file;
    TempDir dir;
    ModelPtr model;
    auralith_status status;
};

// A model whose decoder follows succ.
std::unique_ptr<Loaded> rigged(const Succ &succ, const Dims &d = {}) {
    return std::make_unique<Loaded>([&](ModelWriter &f) { voxtral_test::rig_decoder(f, d, succ, 3); }, d);
}

// From `from` an endless walk over the fillers: no block of 128 or fewer
// repeats, nor a block of 200 in fewer than 600 tokens.
Succ endless_from(std::initializer_list<int32_t> from) {
    Succ s;
    for (int32_t f : from) s[f] = voxtral_test::filler_id(0);
    for (int i = 0; i < voxtral_test::kFillers; ++i)
        s[voxtral_test::filler_id(i)] = voxtral_test::filler_id((i + 1) % voxtral_test::kFillers);
    return s;
}

std::vector<int32_t> ids_of(const vx::VoxtralModel &m, const std::string &text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(auralith::tokenizer_encode(m.tok, text, ids), AURALITH_STATUS_OK);
    return ids;
}

// The prompt of one window's audio.
size_t prompt_length(const vx::VoxtralModel &m, const auralith_run_params &p) {
    vx::VoxtralPrompt vp;
    EXPECT_EQ(vx::voxtral_prompt(m, &p, m.tokens_per_window, vp), AURALITH_STATUS_OK);
    return vp.ids.size();
}

auralith_run_params params_of(int task, const char *target = nullptr, const char *prompt = nullptr) {
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.task = task;
    p.target_language = target;
    p.prompt = prompt;
    return p;
}

TEST(VoxtralLoad, PublishesItsBudgetWindowAndPrompts) {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK) << log.joined();
    const vx::VoxtralModel &m = l.m();
    EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
    EXPECT_TRUE(m.caps.translate);
    EXPECT_NE(m.caps.features & auralith::FEATURE_INSTRUCT, 0u);
    // A window of 100 frames at 10 ms is 1000 ms and 10 tokens: (1024 - 464) x 1000 / 10.
    EXPECT_EQ(m.caps.max_audio_ms, 56000);
    EXPECT_TRUE(m.caps.has_context_budget);
    EXPECT_EQ(m.caps.context_tokens, 1024);
    EXPECT_EQ(m.caps.prompt_overhead_tokens, 16);
    EXPECT_EQ(m.caps.output_reserve_tokens, 448);
    EXPECT_DOUBLE_EQ(m.caps.ms_per_audio_token, 100.0);
    EXPECT_EQ(m.caps.kv_values_per_token, 2 * 2 * 8 * 1);
    EXPECT_EQ(m.window.n_samples, 16000);
    EXPECT_EQ(m.window.frames, 100);
    EXPECT_EQ(m.tokens_per_window, 10);

    // The three prompts around N placeholders, and the instruction texts.
    const int32_t A = voxtral_test::audio_id(), B = voxtral_test::bos_id(), I = voxtral_test::inst_id();
    const int32_t G = voxtral_test::begin_audio_id(), E = voxtral_test::inst_end_id();
    const int32_t T = voxtral_test::transcribe_id();
    struct Case {
        const char *name;
        auralith_run_params p;
        bool use_params;
        std::vector<int32_t> suffix;
    };
    std::vector<int32_t> fr = {E};
    for (int32_t id : ids_of(m, "lang:fr")) fr.push_back(id);
    fr.push_back(T);
    auto instructed = [&](const std::string &text) {
        std::vector<int32_t> v = ids_of(m, text);
        v.push_back(E);
        return v;
    };
    auralith_run_params language = params_of(AURALITH_TASK_TRANSCRIBE);
    language.language = "fr";
    const Case cases[] = {
        {"no parameters", {}, false, {E, T}},
        {"transcription", params_of(AURALITH_TASK_TRANSCRIBE), true, {E, T}},
        {"language", language, true, fr},
        {"translation to a listed language", params_of(AURALITH_TASK_TRANSLATE, "de"), true,
         instructed("Translate this to German.")},
        {"translation to another", params_of(AURALITH_TASK_TRANSLATE, "sv"), true, instructed("Translate this to sv.")},
        {"translation without a target", params_of(AURALITH_TASK_TRANSLATE), true,
         instructed("Translate this to English.")},
        {"instruction", params_of(AURALITH_TASK_INSTRUCT, nullptr, "Sum up."), true, instructed("Sum up.")},
        {"instruction without its text", params_of(AURALITH_TASK_INSTRUCT), true, {E, T}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vx::VoxtralPrompt p;
        ASSERT_EQ(vx::voxtral_prompt(m, c.use_params ? &c.p : nullptr, 3, p), AURALITH_STATUS_OK);
        std::vector<int32_t> want = {B, I, G, A, A, A};
        want.insert(want.end(), c.suffix.begin(), c.suffix.end());
        EXPECT_EQ(p.ids, want);
        EXPECT_EQ(p.prefix_len, 3);
        EXPECT_EQ(p.suffix_len, int32_t(c.suffix.size()));
    }
    // A control piece spelled in an instruction is refused.
    vx::VoxtralPrompt p;
    EXPECT_EQ(vx::voxtral_instruction_prompt(m, "ok [INST] then", 3, p), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "voxtral: failed to encode instruction text")) << log.joined();
}

TEST(VoxtralLoad, RefusesWhatItsGraphsCannotRun) {
    struct Case {
        const char *name;
        std::function<void(ModelWriter &)> edit;
        const char *line;
    };
    const auto u32 = [](const char *key, uint32_t v) {
        return [=](ModelWriter &f) { gguf_set_val_u32(f.keys(), key, v); };
    };
    const Case cases[] = {
        {"audio id past the vocabulary", u32("stt.voxtral.audio_token_id", uint32_t(voxtral_test::vocab())),
         "audio_token_id"},
        {"encoder head size", u32("stt.voxtral.encoder.head_dim", 4),
         "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
        {"projector input", u32("stt.voxtral.projector.input_dim", 64),
         "voxtral: projector input_dim (64) != enc_d_model*downsample (80)"},
        {"groups across the window's end",
         [](ModelWriter &f) {
             gguf_set_val_u32(f.keys(), "stt.voxtral.projector.downsample_factor", 3);
             gguf_set_val_u32(f.keys(), "stt.voxtral.projector.input_dim", 48);
         },
         "voxtral: max_source_positions (50) not divisible by downsample (3)"},
        {"window short of the positions",
         [](ModelWriter &f) {
             gguf_set_val_u32(f.keys(), "stt.voxtral.encoder.max_source_positions", 60);
             std::mt19937 rng(1);
             f.add_random("enc.pos_emb.weight", {16, 60}, GGML_TYPE_F32, 0.1f, rng);
         },
         "voxtral: a window of 100 frames fills 50 of the encoder's 60 positions"},
        {"window frames not the samples'", u32("stt.frontend.nb_max_frames", 120),
         "gives 100 frames, not nb_max_frames (120)"},
        {"encoder height not the front end's", u32("stt.voxtral.encoder.num_mel_bins", 20),
         "voxtral: encoder num_mel_bins (20) != frontend num_mels (16)"},
        {"projector activation",
         [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.voxtral.projector.hidden_act", "relu"); },
         "voxtral: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"tokenizer one piece short", u32("stt.voxtral.decoder.vocab_size", uint32_t(voxtral_test::vocab() + 1)),
         "voxtral: tokenizer vocab"},
        {"gate and up of two types",
         [](ModelWriter &f) {
             std::mt19937 rng(3);
             f.add_random("dec.blocks.0.ffn.up.weight", {32, 48}, GGML_TYPE_F16, 0.1f, rng);
         },
         "voxtral: ffn gate/up dtype mismatch at layer 0"},
        {"a tied file still needs its head",
         [](ModelWriter &f) {
             gguf_set_val_bool(f.keys(), "stt.voxtral.decoder.tie_word_embeddings", true);
             f.remove("dec.output.weight");
         },
         "dec.output.weight"},
        {"window seconds as a float",
         [](ModelWriter &f) { gguf_set_val_f32(f.keys(), "stt.frontend.chunk_length", 1.0f); },
         "stt.frontend.chunk_length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Loaded l(c.edit);
        EXPECT_EQ(l.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

// Every window is whole: 1 s gives one window and 10 audio tokens, a sample
// more two; the prompt and the output reserve must fit the context.
TEST(VoxtralRun, WindowsAndTheContext) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    auto &vs = *static_cast<vx::VoxtralSession *>(s.get());
    for (const auto &[n, windows] : {std::pair{1600, 1}, {16000, 1}, {16001, 2}}) {
        SCOPED_TRACE(n);
        const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(size_t(n), 2));
        EXPECT_TRUE(r.status == AURALITH_STATUS_OK || r.status == AURALITH_STATUS_TRUNCATED ||
                    r.status == AURALITH_STATUS_REPETITION)
            << r.status;
        EXPECT_EQ(r.segments, 1);
        EXPECT_EQ(vs.audio.size(), size_t(windows) * 10 * 32);
        EXPECT_EQ(vs.mel.size(), size_t(windows) * 100 * 16);
    }
    // One window's prompt is 15 tokens: with the reserve it needs 463 positions.
    SessionPtr tight = engine_test::open_session(l.model.get(), 463);
    const engine_test::RunOut fits = engine_test::run_once(tight.get(), test_audio(1600, 2));
    EXPECT_NE(fits.status, AURALITH_STATUS_AUDIO_TOO_LONG);
    SessionPtr small = engine_test::open_session(l.model.get(), 462);
    LogCapture log;
    EXPECT_EQ(engine_test::run_once(small.get(), test_audio(1600, 2)).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR,
                             "voxtral run: input too long — 10 audio tokens + 5 prompt exceed the 462-token context "
                             "(need 463 incl. generation reserve)."))
        << log.joined();
}

// The rigged decoder writes what its map says from the prompt's last piece
// on: a transcription ends at "[TRANSCRIBE]", an instruction at "[/INST]".
TEST(VoxtralRun, StatusesAndStopsOfRiggedDecoders) {
    const int32_t T = voxtral_test::transcribe_id(), E = voxtral_test::inst_end_id(), eos = voxtral_test::eos_id();
    const int32_t hello = voxtral_test::word_id(0), world = voxtral_test::word_id(1);
    const Succ endless = endless_from({T, E});
    struct Case {
        const char *name;
        Succ succ;
        int task;
        auralith_status status;
        const char *text;   // null: not compared
        size_t raw_length;  // SIZE_MAX: four bytes a token to the context's end
    };
    const Case cases[] = {
        {"sentence",
         {{T, hello}, {hello, world}, {world, eos}},
         AURALITH_TASK_TRANSCRIBE,
         AURALITH_STATUS_OK,
         "hello world",
         12},
        {"end first", {{T, eos}}, AURALITH_TASK_TRANSCRIBE, AURALITH_STATUS_OK, "", 0},
        // Cut once 64 repeats stand, one copy kept.
        {"constant", {{T, hello}, {hello, hello}}, AURALITH_TASK_TRANSCRIBE, AURALITH_STATUS_REPETITION, "hello", 6},
        // A transcription stops at its budget of 448 tokens.
        {"endless transcription", endless, AURALITH_TASK_TRANSCRIBE, AURALITH_STATUS_TRUNCATED, nullptr, 448 * 4},
        // An instruction goes on to the context's end, 600 less its prompt.
        {"endless instruction", endless, AURALITH_TASK_INSTRUCT, AURALITH_STATUS_TRUNCATED, nullptr, SIZE_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Loaded> l = rigged(c.succ);
        ASSERT_EQ(l->status, AURALITH_STATUS_OK);
        SessionPtr s = engine_test::open_session(l->model.get(), 600);
        const auralith_run_params p = params_of(c.task, nullptr, c.task == AURALITH_TASK_INSTRUCT ? "Go on." : nullptr);
        const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(8000, 4), &p);
        EXPECT_EQ(r.status, c.status);
        if (c.text) EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.raw.size(), c.raw_length != SIZE_MAX ? c.raw_length : (600 - prompt_length(l->m(), p)) * 4);
    }
}

// An empty language asks for none: the run transcribes as without one,
// while a code the model does not list is refused.
TEST(VoxtralRun, AnEmptyLanguageIsNone) {
    const int32_t T = voxtral_test::transcribe_id(), eos = voxtral_test::eos_id();
    const int32_t hello = voxtral_test::word_id(0), world = voxtral_test::word_id(1);
    const std::unique_ptr<Loaded> l = rigged({{T, hello}, {hello, world}, {world, eos}});
    ASSERT_EQ(l->status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l->model.get());
    for (const auto &[language, status, text] : {std::tuple{"", AURALITH_STATUS_OK, "hello world"},
                                                 {"fr", AURALITH_STATUS_OK, "hello world"},
                                                 {"xx", AURALITH_STATUS_UNSUPPORTED_LANGUAGE, ""}}) {
        SCOPED_TRACE(language);
        auralith_run_params p = params_of(AURALITH_TASK_TRANSCRIBE);
        p.language = language;
        const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(8000, 4), &p);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.text, text);
    }
}

// A held cache smaller than the context grows, its rows kept, as an
// instruction's steps reach its end.
TEST(VoxtralRun, TheCacheGrowsToTheContext) {
    Dims d;
    d.max_positions = 2048;
    const std::unique_ptr<Loaded> l = rigged(endless_from({voxtral_test::inst_end_id()}), d);
    ASSERT_EQ(l->status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l->model.get(), 1500);
    auto &vs = *static_cast<vx::VoxtralSession *>(s.get());
    const auralith::LmAttnParams &a = l->m().dec.hp.attn;
    auralith::kv_free(vs.kv);
    ASSERT_TRUE(auralith::kv_init(vs.kv, l->m().backends.primary, 1024, a.n_head_kv, a.head_dim, 1, 1));
    const auralith_run_params p = params_of(AURALITH_TASK_INSTRUCT, nullptr, "Go on.");
    LogCapture log;
    const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(8000, 4), &p);
    EXPECT_EQ(r.status, AURALITH_STATUS_TRUNCATED);
    const std::string line = "voxtral run: output truncated at " + std::to_string(1500 - prompt_length(l->m(), p));
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, line)) << log.joined();
    EXPECT_EQ(vs.kv.n_ctx, 1500);
}

// Run apart with AURALITH_NO_REPETITION_GUARD=1: nothing is cut, the budget ends it.
TEST(VoxtralRun, GuardOffRunsToTheBudget) {
    if (!std::getenv("AURALITH_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs AURALITH_NO_REPETITION_GUARD=1";
    const std::unique_ptr<Loaded> l = rigged({{voxtral_test::transcribe_id(), voxtral_test::word_id(0)},
                                              {voxtral_test::word_id(0), voxtral_test::word_id(0)}});
    ASSERT_EQ(l->status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l->model.get());
    const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(8000, 4));
    EXPECT_EQ(r.status, AURALITH_STATUS_TRUNCATED);
    EXPECT_EQ(r.raw.size(), 448u * 6u);
}

// A prompt longer than the prefill chunk is prefilled in chunks that split
// at the text and audio boundaries, to the same transcript.
TEST(VoxtralRun, ChunkedPrefillAsOnePass) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get(), 0, 1);
    const std::vector<float> clip = test_audio(24000, 6);  // two windows: a prompt of 25
    const engine_test::RunOut whole = engine_test::run_once(s.get(), clip);
    for (const auto &[chunk, line] : {std::pair{"7", "voxtral prefill: 25 tokens in 4 chunks of 7"},
                                      {"2", "voxtral prefill: 25 tokens in 13 chunks of 2"},
                                      {"24", "voxtral prefill: 25 tokens in 2 chunks of 24"}}) {
        SCOPED_TRACE(chunk);
        EnvGuard env;
        env.set("AURALITH_PREFILL_CHUNK", chunk);
        LogCapture log;
        const engine_test::RunOut chunked = engine_test::run_once(s.get(), clip);
        EXPECT_EQ(chunked.status, whole.status);
        EXPECT_EQ(chunked.raw, whole.raw);
        EXPECT_TRUE(log.contains(AURALITH_LOG_DEBUG, line)) << log.joined();
    }
}

engine_test::BatchOutcome batch(auralith_session *s, const std::vector<std::vector<float>> &clips,
                                const auralith_run_params *p = nullptr);

// Asked before every window and every step: a stop at any call ends the run with 13.
TEST(VoxtralRun, TheAbortCallbackIsAskedUpToTheLastStep) {
    const int32_t hello = voxtral_test::word_id(0), world = voxtral_test::word_id(1);
    const std::unique_ptr<Loaded> l =
        rigged({{voxtral_test::transcribe_id(), hello}, {hello, world}, {world, voxtral_test::eos_id()}});
    ASSERT_EQ(l->status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l->model.get());
    const std::vector<float> clip = test_audio(24000, 2);  // two windows, then three tokens
    engine_test::AbortAfter count{1 << 30};
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), &engine_test::AbortAfter::ask, &count), AURALITH_STATUS_OK);
    ASSERT_EQ(engine_test::run_once(s.get(), clip).text, "hello world");
    // A prompt of 25, then steps at 25 (hello in) and 26 (world in): each
    // leaves the cache holding its own position.
    EXPECT_EQ(static_cast<vx::VoxtralSession *>(s.get())->kv.used, 27);
    const int calls = count.calls.load();
    ASSERT_GE(calls, 5);  // the run, two windows, two steps
    for (int at : {1, 2, 3, calls - 1, calls}) {
        SCOPED_TRACE(at);
        engine_test::AbortAfter stop{at};
        ASSERT_EQ(auralith_session_set_abort_callback(s.get(), &engine_test::AbortAfter::ask, &stop),
                  AURALITH_STATUS_OK);
        EXPECT_EQ(engine_test::run_once(s.get(), clip).status, AURALITH_STATUS_ABORTED);
    }
}

// Run apart with AURALITH_DUMP_DIR set: the front end's, the encoder's and the
// projector's stages of the first window, and a batch one by one.
TEST(VoxtralRun, DumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    auto &vs = *static_cast<vx::VoxtralSession *>(s.get());
    engine_test::run_once(s.get(), test_audio(24000, 2));
    expect_stages(dumped_stages(out), {{"enc.mel.in", "frontend.mel.norm"},
                                       {"enc.block.0.out", "enc.block"},
                                       {"enc.out", "enc"},
                                       {"proj.out", "proj"}});
    const std::vector<float> first(vs.audio.begin(), vs.audio.begin() + 10 * 32);
    EXPECT_EQ(read_f32(std::string(out) + "/proj.out.f32"), first);
    ASSERT_EQ(batch(s.get(), {test_audio(8000, 1), test_audio(9000, 2)}).status, AURALITH_STATUS_OK);
    EXPECT_EQ(vs.kv_batched.k, nullptr);

    // The decoder's stages, its one block (the last) over every row of the
    // prompt, and the eighth step's logits.
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const std::unique_ptr<Loaded> endless = rigged(endless_from({voxtral_test::transcribe_id()}));
    ASSERT_EQ(endless->status, AURALITH_STATUS_OK);
    SessionPtr e = engine_test::open_session(endless->model.get());
    ASSERT_EQ(engine_test::run_once(e.get(), test_audio(8000, 4)).status, AURALITH_STATUS_TRUNCATED);
    expect_stages(dumped_stages(out), {{"dec.token_emb", "dec.token_emb"},
                                       {"dec.audio_injected", "dec.audio_injected"},
                                       {"dec.block.0.out", "dec.block.last"},
                                       {"dec.out_before_head", "dec.out_before_head"},
                                       {"dec.logits_raw", "dec.logits_raw"},
                                       {"dec.logits_raw.gen8", "dec.step"}});
    const std::vector<int64_t> rows = dumped_shape(out, "dec.block.0.out");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], 15);  // the prompt of one window's ten tokens
    EXPECT_EQ(dumped_shape(out, "dec.out_before_head"), rows);
}

engine_test::BatchOutcome batch(auralith_session *s, const std::vector<std::vector<float>> &clips,
                                const auralith_run_params *p) {
    return engine_test::run_batch_hook(
        &vx::run_batch, [](bool) {}, s, clips, false, p);
}

TEST(VoxtralBatch, BatchedRunsAsEachUtteranceAlone) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    auto &vs = *static_cast<vx::VoxtralSession *>(s.get());
    const bool flash = vs.flash_dec;
    const std::vector<std::vector<float>> clips = {test_audio(16000, 1), test_audio(9000, 2), test_audio(20000, 3)};
    std::vector<ggml_backend_buffer_t> caches;
    for (const auralith_run_params &p :
         {params_of(AURALITH_TASK_TRANSCRIBE), params_of(AURALITH_TASK_TRANSLATE, "fr")}) {
        SCOPED_TRACE(p.task);
        const std::vector<auralith::UtteranceResult> serial = engine_test::serial_results(s.get(), clips, &p);
        const engine_test::BatchOutcome together = batch(s.get(), clips, &p);
        ASSERT_EQ(together.status, AURALITH_STATUS_OK);
        engine_test::expect_same(together.results, serial);
        caches.push_back(vs.kv_batched.buffer);
    }
    EXPECT_EQ(vs.kv_batched.n_seq, flash ? 3 : 0);
    // Two batches of one count and capacity share the batched cache.
    EXPECT_EQ(caches[0], caches[1]);

    // An instruction, or a prompt longer than the prefill chunk, runs one by one.
    auralith::kv_free(vs.kv_batched);
    const auralith_run_params ask = params_of(AURALITH_TASK_INSTRUCT, nullptr, "Sum up.");
    engine_test::expect_same(batch(s.get(), clips, &ask).results, engine_test::serial_results(s.get(), clips, &ask));
    {
        EnvGuard env;
        env.set("AURALITH_PREFILL_CHUNK", "15");
        LogCapture log;
        ASSERT_EQ(batch(s.get(), clips).status, AURALITH_STATUS_OK);
        EXPECT_EQ(log.contains(AURALITH_LOG_DEBUG, "voxtral run_batch: utterance 2 needs >= 20 prompt tokens (> 15)"),
                  flash)
            << log.joined();
    }
    EXPECT_EQ(vs.kv_batched.k, nullptr);

    // A missing clip and one too long for the context keep their own statuses.
    SessionPtr small = engine_test::open_session(l.model.get(), 470);
    const std::vector<auralith::UtteranceResult> alone = engine_test::serial_results(small.get(), {clips[1]});
    LogCapture log;
    const engine_test::BatchOutcome mixed = batch(small.get(), {{}, test_audio(32000, 3), clips[1], clips[1]});
    ASSERT_EQ(mixed.status, AURALITH_STATUS_OK);
    ASSERT_EQ(mixed.results.size(), 4u);
    const std::string too_long = std::string(vs.flash_dec ? "voxtral run_batch: utterance 1" : "voxtral run:") +
                                 " input too long — 20 audio tokens + 5 prompt exceed the 470-token context (need 473 "
                                 "incl. generation reserve).";
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, too_long)) << log.joined();
    EXPECT_EQ(mixed.results[0].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(mixed.results[1].status, AURALITH_STATUS_AUDIO_TOO_LONG);
    engine_test::expect_same(mixed.results[2], alone[0]);
    engine_test::expect_same(mixed.results[3], alone[0]);
    // A batch with nothing to transcribe still answers 0, each clip its own status.
    const engine_test::BatchOutcome none = batch(small.get(), {{}, test_audio(32000, 3)});
    ASSERT_EQ(none.status, AURALITH_STATUS_OK);
    ASSERT_EQ(none.results.size(), 2u);
    EXPECT_EQ(none.results[0].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(none.results[1].status, AURALITH_STATUS_AUDIO_TOO_LONG);
}

// The batch's front ends on parallel workers, one encoder graph and the
// batched decode, on a decoder that writes a known sentence (the case the
// thread checker runs).
TEST(VoxtralThreads, ABatchOnWorkersTranscribesEachClip) {
    const int32_t hello = voxtral_test::word_id(0), world = voxtral_test::word_id(1);
    const std::unique_ptr<Loaded> l =
        rigged({{voxtral_test::transcribe_id(), hello}, {hello, world}, {world, voxtral_test::eos_id()}});
    ASSERT_EQ(l->status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l->model.get(), 0, 0, 4);
    const engine_test::BatchOutcome out =
        batch(s.get(), {test_audio(8000, 1), test_audio(20000, 2), test_audio(4000, 3)});
    ASSERT_EQ(out.status, AURALITH_STATUS_OK);
    ASSERT_EQ(out.results.size(), 3u);
    for (const auralith::UtteranceResult &r : out.results) {
        EXPECT_EQ(r.status, AURALITH_STATUS_OK);
        EXPECT_EQ(r.text, "hello world");
    }
    EXPECT_EQ(static_cast<vx::VoxtralSession *>(s.get())->kv_batched.n_seq, 3);
}

}  // namespace
