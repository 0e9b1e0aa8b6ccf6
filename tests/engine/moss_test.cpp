// The moss family on tiny random models: what a load publishes and refuses,
// the prompt with its time markers and hot words, the transcript parser,
// the run's statuses and the batch against each utterance alone.
#include "moss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "env_guard.h"
#include "log_capture.h"
#include "moss_fixture.h"
#include "perf_debug.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

namespace mo = auralith::moss;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using moss_test::Dims;
using moss_test::ModelWriter;
using vellicor::fixtures::test_audio;

// Builds a small random model, lets a test change it, and loads it through the real loader.
// Members are destroyed in reverse order of declaration, so the model is released before the
// temporary directory it was loaded through.
struct Loaded {
    explicit Loaded(const std::function<void(ModelWriter &)> &edit = {}, const Dims &d = {}) {
        // The same arguments go in for each load, so two models differ by nothing but what d and
        // edit change.
        moss_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
        // The edit comes after the fill and before the load, so it can replace or remove keys that
        // the fill has written. An empty std::function would throw if called, hence the test.
        if (edit) edit(file);
        // The outcome is kept, not checked here, because some tests expect a refusal. Each test
        // has to look at status before it uses the model.
        status = engine_test::load_file(file, dir, model, "moss.gguf");
    }
    // Valid only after a successful load: a refused one leaves model null, and this dereferences
    // it without a check.
    const mo::MossModel &m() const { return *static_cast<const mo::MossModel *>(model.get()); }
    ModelWriter file;
    TempDir dir;
    ModelPtr model;
    auralith_status status;
};

// Tells whether the load left hot words enabled. The load tests use it to see a file that is
// accepted but loses this one feature.
bool vocabulary_on(const Loaded &l) { return (l.m().caps.features & auralith::FEATURE_VOCABULARY) != 0; }

TEST(MossLoad, PublishesItsCapabilitiesAndBudget) {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK) << log.joined();
    const mo::MossModel &m = l.m();
    EXPECT_EQ(m.variant, "moss-transcribe-diarize");
    EXPECT_NE(m.caps.features & auralith::FEATURE_DIARIZATION, 0u);
    EXPECT_TRUE(vocabulary_on(l));
    EXPECT_EQ(m.caps.timestamp_granularity, 2);
    EXPECT_TRUE(m.caps.has_context_budget);
    EXPECT_EQ(m.caps.context_tokens, 512);
    // The ids of the prefix and the suffix together, without time markers. The prompt tests find
    // the same 6 beside 40 placeholders.
    EXPECT_EQ(m.caps.prompt_overhead_tokens, 6);
    // The run holds this many positions free for its output: a prompt of 40 needs a context of
    // 296, as the run test checks.
    EXPECT_EQ(m.caps.output_reserve_tokens, 256);
    EXPECT_DOUBLE_EQ(m.caps.ms_per_audio_token, 40.0);  // 2 x 160 x 2 samples at 16 kHz
    EXPECT_EQ(m.caps.kv_values_per_token, 2 * 2 * 1 * 16);
    // 100 frames of 160 samples make 16000 samples, so one window is one second of audio.
    EXPECT_EQ(m.hparams.window_frames, 100);
    // A second of audio is 25 frames; one sample more starts a second window.
    EXPECT_EQ(mo::moss_audio_token_count(16000, m.hparams), 25);
    // The single sample left over is rounded up to a whole token and not dropped: 25 for the full
    // window and 1 for the rest.
    EXPECT_EQ(mo::moss_audio_token_count(16001, m.hparams), 26);
    // Empty input gives no token at all; rounding up must not turn it into one.
    EXPECT_EQ(mo::moss_audio_token_count(0, m.hparams), 0);
}

// Files that load, and what they change.
TEST(MossLoad, AcceptsAndDropsTheHotWordSuffix) {
    // Each edit leaves a model that loads with status OK; vocabulary says whether the hot-word
    // feature is still published afterwards.
    struct Case {
        const char *name;
        std::function<void(ModelWriter &)> edit;
        bool vocabulary;
    };
    const Case cases[] = {
        {"swish is silu", [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.moss.decoder.hidden_act", "swish"); },
         true},
        {"one instruction list missing",
         [](ModelWriter &f) { gguf_remove_key(f.keys(), "stt.moss.prompt_instruction_tail_tokens"); }, false},
        {"instruction spelling another suffix",
         [](ModelWriter &f) {
             // The hot-word suffix starts with control_id(1) and ends with control_id(0). With
             // this tail the pieces no longer spell the suffix stored in the file, so the load
             // gives up the feature and not the model.
             moss_test::set_i32s(f.keys(), "stt.moss.prompt_instruction_tail_tokens", {moss_test::control_id(1)});
         },
         false},
        {"no instruction", [](ModelWriter &f) { gguf_remove_key(f.keys(), "stt.moss.prompt_instruction"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture has to exist before Loaded, whose constructor does the loading; otherwise a
        // failure could not print the loader's lines.
        LogCapture log;
        Loaded l(c.edit);
        ASSERT_EQ(l.status, AURALITH_STATUS_OK) << log.joined();
        EXPECT_EQ(vocabulary_on(l), c.vocabulary);
    }
}

TEST(MossLoad, RefusesWhatItsGraphsCannotRun) {
    // One change to a good model and a part of the error line it must produce. Some cases give the
    // whole message, others no more than the key or tensor that has to be named.
    struct Case {
        const char *name;
        std::function<void(ModelWriter &)> edit;
        const char *line;
    };
    // Both helpers return a lambda that outlives their own parameters, so key and value are
    // captured by copy. A capture by reference would dangle by the time Loaded calls the edit.
    const auto u32 = [](const char *key, uint32_t v) {
        return [=](ModelWriter &f) { gguf_set_val_u32(f.keys(), key, v); };
    };
    const auto ids = [](const char *key, std::vector<int32_t> v) {
        return [=](ModelWriter &f) { moss_test::set_i32s(f.keys(), key, v); };
    };
    // Ids run from 0 to V - 1, which makes V itself the smallest id that must be refused.
    const int32_t V = moss_test::vocab();
    // The numbers in the messages follow from the edits. A window of 32000 samples is 200 frames
    // of 160, and the encoder halves them to 100 positions where it has 50. An adaptor input of 48
    // is compared with 32 * 2 = 64.
    const Case cases[] = {
        {"nine digits", ids("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56}),
         "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        {"no digits", ids("stt.moss.digit_tokens", {}), "moss: KV stt.moss.digit_tokens is an empty array"},
        {"digits of another type", [](ModelWriter &f) { gguf_set_val_u32(f.keys(), "stt.moss.digit_tokens", 3); },
         "moss: KV stt.moss.digit_tokens has wrong type (want i32 array)"},
        {"no prefix", [](ModelWriter &f) { gguf_remove_key(f.keys(), "stt.moss.prompt_prefix_tokens"); },
         "moss: missing required KV stt.moss.prompt_prefix_tokens"},
        {"audio id past the vocabulary", u32("stt.moss.audio_token_id", uint32_t(V)), "audio_token_id"},
        {"suffix id past the vocabulary", ids("stt.moss.prompt_suffix_tokens", {1, V}), "prompt_suffix_tokens"},
        {"negative prefix id", ids("stt.moss.prompt_prefix_tokens", {-1}), "prompt_prefix_tokens holds the id -1"},
        {"digit past the vocabulary", ids("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56, V + 5}),
         "digit_tokens"},
        {"adaptor input not the decoder's width", u32("stt.moss.adaptor.input_dim", 48),
         "moss: adaptor_input_dim (48) != dec_hidden (32) * merge (2)"},
        {"encoder width not the decoder's",
         [](ModelWriter &f) {
             // The width and the head count change together: one head divides any width, so the
             // divisibility check passes and the mismatch with the adaptor, 64 against 16 * 2 =
             // 32, is what gets reported.
             gguf_set_val_u32(f.keys(), "stt.moss.encoder.d_model", 16);
             gguf_set_val_u32(f.keys(), "stt.moss.encoder.n_heads", 1);
         },
         "moss: adaptor_input_dim (64) != encoder d_model (16) * merge (2)"},
        {"no merge", u32("stt.moss.audio_merge_size", 0),
         "moss: adaptor_input_dim (64) != dec_hidden (32) * merge (0)"},
        {"heads do not divide the width", u32("stt.moss.encoder.n_heads", 3),
         "moss: encoder d_model (32) not divisible by n_heads (3)"},
        {"encoder activation",
         [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.moss.encoder.activation", "relu"); },
         "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {"decoder activation",
         [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.moss.decoder.hidden_act", "gelu"); },
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"front end type", [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.frontend.type", "fbank"); },
         "moss: unsupported frontend type \"fbank\""},
        {"untied head",
         [](ModelWriter &f) { gguf_set_val_bool(f.keys(), "stt.moss.decoder.tie_word_embeddings", false); },
         "moss: decoder.tie_word_embeddings=false is not supported"},
        {"encoder height not the front end's", u32("stt.moss.encoder.num_mel_bins", 20),
         "moss: encoder num_mel_bins (20) != frontend num_mels (16)"},
        {"window beyond the positions", u32("stt.frontend.n_samples", 32000),
         "moss: a window of 200 frames needs 100 encoder positions, the encoder has 50"},
        {"merged frames beyond the window",
         [](ModelWriter &f) {
             // Merging by 3 needs an adaptor input of 32 * 3 = 96, so both keys change to get past
             // the width check. A full window then fails by rounding: 50 encoder frames make 17
             // groups of 3, which would cover 51.
             gguf_set_val_u32(f.keys(), "stt.moss.audio_merge_size", 3);
             gguf_set_val_u32(f.keys(), "stt.moss.adaptor.input_dim", 96);
         },
         "moss: a full window keeps 51 frames, the encoder gives 50"},
        {"gate and up of two types",
         [](ModelWriter &f) {
             // The gate of this layer stays F32 as filled, while its partner becomes F16. The
             // other layer is left alone, so the message must name layer 1.
             std::mt19937 rng(3);
             f.add_random("dec.blocks.1.ffn.up.weight", {32, 64}, GGML_TYPE_F16, 0.1f, rng);
         },
         "moss: ffn gate/up dtype mismatch at layer 1"},
        {"adaptor of the wrong width",
         [](ModelWriter &f) {
             // The keys still declare an adaptor input of 64, so the checks between keys pass and
             // the refusal has to come from the tensor's own shape, 48 wide.
             std::mt19937 rng(3);
             f.add_random("adaptor.fc1.weight", {48, 32}, GGML_TYPE_F32, 0.1f, rng);
         },
         "adaptor.fc1.weight"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Loaded l(c.edit);
        // All these cases share one status, so it cannot tell which check refused the file. The
        // log line below does that.
        EXPECT_EQ(l.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
        // A refused load must hand out no model, not even a partly built one.
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

// Every normalisation the front end knows loads and transcribes.
TEST(MossLoad, TakesEveryNormalisationOfTheFrontEnd) {
    for (const char *norm : {"whisper_logmel", "per_utterance", "global", "per_feature", "none", "sentence_mean"}) {
        SCOPED_TRACE(norm);
        LogCapture log;
        Loaded l([&](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.frontend.normalize", norm); });
        ASSERT_EQ(l.status, AURALITH_STATUS_OK) << log.joined();
        SessionPtr s = engine_test::open_session(l.model.get());
        const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(20000, 1));
        // Random weights may decode to anything, so the three ways a decode can end are all
        // accepted: the end token, the spent budget and the repetition guard. Any other status
        // fails.
        EXPECT_TRUE(r.status == AURALITH_STATUS_OK || r.status == AURALITH_STATUS_TRUNCATED ||
                    r.status == AURALITH_STATUS_REPETITION)
            << r.status << log.joined();
        EXPECT_GE(r.segments, 1);
    }
}

// With AURALITH_PERF_DEBUG the run's profile at level 4: its timers, the
// decode's figures and each operation's share of the encoding and the
// decoding; nothing without it.
TEST(MossRun, ProfilesTheRunByOperation) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    // T_enc and T_prompt follow from the clip. 20000 samples are one window of 25 tokens and 4000
    // samples over; 4000 / 640 = 6.25 rounds up to 7, which gives 32. Two markers and the 6 fixed
    // ids make 40.
    expect_profile_only_when_asked(
        [&] {
            const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(20000, 1));
            ASSERT_NE(r.segments, 0) << r.status;
        },
        {"[profile] === MOSS run: mel=", "[profile] decode: prefill=", "  T_prompt=40  T_enc=32",
         "[profile] step compute total=", "[profile] step overhead: input_set total=",
         "[profile] ENCODE per-op wall (node-by-node) total=", "[profile] DECODE per-op wall (node-by-node) total=",
         "[profile]   MUL_MAT "},
        "[profile]");
}

// The audio span with its markers, and the prompt around it.
TEST(MossPrompt, MarkersStandAfterEachCompletedInterval) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    // A copy, so the cases can change the marker settings while the loaded model stays as it was.
    mo::MossHParams hp = l.m().hparams;
    const int32_t A = moss_test::audio_id();
    const auto run = [&](int n, std::vector<int32_t> &out) { out.insert(out.end(), size_t(n), A); };
    struct Case {
        const char *name;
        int n_audio, every;
        bool on;
        // Concatenated in order, the pieces are the whole audio span. An empty string means that
        // no marker follows, as after the last run of placeholders.
        std::vector<std::pair<int, std::string>> pieces;  // placeholders, then the marker's digits
    };
    // An interval is a whole number of placeholders: 12 for one second but 25 for two, so the
    // longer one is not simply twice the shorter. Exactly 12 placeholders still get no marker.
    // Marker 10 follows 120 placeholders and adds two ids, one for each digit.
    const Case cases[] = {
        {"three markers", 40, 1, true, {{12, "1"}, {12, "2"}, {12, "3"}, {4, ""}}},
        {"shorter than an interval", 12, 1, true, {{12, ""}}},
        {"two-digit marker",
         130,
         1,
         true,
         {{12, "1"},
          {12, "2"},
          {12, "3"},
          {12, "4"},
          {12, "5"},
          {12, "6"},
          {12, "7"},
          {12, "8"},
          {12, "9"},
          {12, "10"},
          {10, ""}}},
        {"every two seconds", 60, 2, true, {{25, "2"}, {25, "4"}, {10, ""}}},
        {"markers off", 40, 1, false, {{40, ""}}},
        {"no interval", 40, 0, true, {{40, ""}}},
        {"no audio", 0, 1, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written for each case, so nothing carries over from the case before.
        hp.time_marker_every_seconds = c.every;
        hp.enable_time_marker = c.on;
        std::vector<int32_t> want = moss_test::prefix();
        for (const auto &[n, digits] : c.pieces) {
            run(n, want);
            // In this model the id of a digit is its character code: '1' is 49 and '0' is 48, so
            // the marker "10" becomes the ids 49, 48.
            for (char ch : digits) want.push_back(int32_t(ch));
        }
        for (int32_t id : moss_test::suffix()) want.push_back(id);
        const mo::MossPrompt p = mo::moss_build_prompt(hp, c.n_audio);
        EXPECT_EQ(p.ids, want);
        // There is one position per audio frame, and it must point at a placeholder, never at a
        // marker's digit. Markers push later frames back: with 40 frames and three one-digit
        // markers, the last placeholder stands 42 ids after the prefix.
        ASSERT_EQ(p.positions.size(), size_t(c.n_audio));
        for (int32_t pos : p.positions) EXPECT_EQ(p.ids[size_t(pos)], A);
    }
    // A rate too small for one placeholder per interval gives placeholders only.
    hp.time_marker_every_seconds = 1;
    hp.enable_time_marker = true;
    // Half a placeholder per second leaves no whole placeholder in an interval of one second, so
    // there is no place for a marker. The prompt falls back to the 40 placeholders and the 6 fixed
    // ids.
    hp.audio_tokens_per_second = 0.5f;
    EXPECT_EQ(mo::moss_build_prompt(hp, 40).ids.size(), 40 + 6u);
    // A rate of zero must take the same way out.
    hp.audio_tokens_per_second = 0.0f;
    EXPECT_EQ(mo::moss_build_prompt(hp, 40).ids.size(), 40 + 6u);
}

TEST(MossPrompt, HotWordsGoIntoTheSuffix) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    const char *terms[] = {"hello", "world"};
    auralith_run_params p;
    // The initialiser comes first, and the fields a test wants are set on top of its defaults.
    auralith_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    std::vector<int32_t> suffix;
    int32_t used = 0;
    // The 100 is the room for the hot-word line; further down, the same call with 0 finds no room
    // for either term.
    ASSERT_EQ(mo::moss_hotword_suffix(l.m(), &p, 100, suffix, used), AURALITH_STATUS_OK);
    // The decoding below skips the first and the last id, so at least one id has to lie between
    // them.
    ASSERT_GT(suffix.size(), 2u);
    EXPECT_GT(used, 0);
    EXPECT_EQ(suffix.front(), moss_test::control_id(1));
    EXPECT_EQ(suffix.back(), moss_test::control_id(0));
    // The control ids at both ends are left out. The text between them shows the instruction
    // first, then the label, then the terms joined by a comma and a space.
    EXPECT_EQ(auralith::tokenizer_decode(l.m().tok, suffix.data() + 1, int32_t(suffix.size() - 2)),
              "Transcribe Hotwords: hello, world");
    // No room: the default suffix, the line still counted.
    LogCapture log;
    // Running out of room is not an error: the status stays OK and a warning tells what was
    // dropped. The vector still holds the previous suffix, so this also shows that it is replaced
    // and not appended to.
    ASSERT_EQ(mo::moss_hotword_suffix(l.m(), &p, 0, suffix, used), AURALITH_STATUS_OK);
    EXPECT_EQ(suffix, moss_test::suffix());
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "moss run: dropped 2 of 2 vocabulary terms")) << log.joined();
    // A Chinese instruction takes the Chinese label, straight after it.
    Loaded zh([](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.moss.prompt_instruction", "\xE8\xBD\xAC"); });
    ASSERT_EQ(zh.status, AURALITH_STATUS_OK);
    ASSERT_EQ(mo::moss_hotword_suffix(zh.m(), &p, 100, suffix, used), AURALITH_STATUS_OK);
    EXPECT_EQ(auralith::tokenizer_decode(zh.m().tok, suffix.data() + 1, int32_t(suffix.size() - 2)),
              "\xE8\xBD\xAC\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9Ahello, world");
    // No terms: nothing changes.
    ASSERT_EQ(mo::moss_hotword_suffix(l.m(), nullptr, 100, suffix, used), AURALITH_STATUS_OK);
    // Null parameters count as no terms. Both outputs still hold values from the call before and
    // must be set again, used to 0.
    EXPECT_EQ(suffix, moss_test::suffix());
    EXPECT_EQ(used, 0);
}

TEST(MossParse, MarkersAndTags) {
    struct Marker {
        const char *text;
        bool ok;
        int64_t ms;
    };
    // Seconds are rounded to the nearest millisecond: 12.3456 gives 12346 and 1.2344 gives 1234. A
    // point needs a digit after it and the bracket must be closed. The last value fits 64 bits as
    // seconds but not once it is multiplied by 1000, so it is refused.
    for (const Marker &c : std::vector<Marker>{{"[12.3456]", true, 12346},
                                               {"[7]", true, 7000},
                                               {"[2.5]", true, 2500},
                                               {"[0.05]", true, 50},
                                               {"[1.2344]", true, 1234},
                                               {"[1.]", false, 0},
                                               {"[x]", false, 0},
                                               {"[12", false, 0},
                                               {"[9223372036854775807]", false, 0}}) {
        SCOPED_TRACE(c.text);
        int64_t ms = 0;
        size_t end = 0;
        EXPECT_EQ(mo::parse_time_marker(c.text, 0, ms, end), c.ok);
        // The outputs are compared for accepted markers alone; nothing is required of them after a
        // refusal.
        if (c.ok) EXPECT_EQ(ms, c.ms);
        // end is the index just past the closing bracket, where a caller would go on reading.
        if (c.ok) EXPECT_EQ(end, std::string(c.text).size());
    }
    struct Tag {
        const char *text;
        bool ok;
        int32_t speaker;
    };
    // Speakers count from 1, since 0 stands for no speaker in the segments. 2147483648 is one more
    // than an int32_t can hold and must be refused, not wrapped.
    for (const Tag &c : std::vector<Tag>{{"[S1]", true, 1},
                                         {"[S12]", true, 12},
                                         {"[S0]", false, 0},
                                         {"[S]", false, 0},
                                         {"[S2147483648]", false, 0},
                                         {"[S3", false, 0}}) {
        SCOPED_TRACE(c.text);
        int32_t who = 0;
        size_t end = 0;
        EXPECT_EQ(mo::parse_speaker_tag(c.text, 0, who, end), c.ok);
        if (c.ok) EXPECT_EQ(who, c.speaker);
    }
    EXPECT_EQ(mo::moss_trim_text(" \t\na b\r\n "), "a b");
    // Trimming takes blanks, tabs and line ends; another control character at the edge counts as
    // text and stays.
    EXPECT_EQ(mo::moss_trim_text("\x01x"), "\x01x");
}

TEST(MossParse, SpeakerTranscripts) {
    // The expected segment; speaker 0 marks text that stands before the first tag.
    struct Seg {
        std::string text;
        int64_t t0, t1;
        int32_t speaker;
    };
    struct Case {
        const char *text;
        const char *out;
        std::vector<Seg> segments;
        // Turns are fewer than segments when there is untagged text in front, because a span
        // without a speaker makes no turn.
        int turns;
    };
    // A marker right before a tag closes one span and opens the next, so [2.5] ends speaker 1 and
    // starts speaker 2. With two markers in a row, [1][2], the first ends and the second starts,
    // which leaves a gap. Without markers, times stay 0 and the last span ends at the clip's 5000
    // ms. Something like [x] is no marker and stays in the text, and empty spans are kept.
    const Case cases[] = {
        {"[0.00][S1]Hello[2.5][S2]Hi there[4.0]",
         "Hello Hi there",
         {{"Hello", 0, 2500, 1}, {"Hi there", 2500, 4000, 2}},
         2},
        {"[1.0][2.0][S1]a", "[1.0] a", {{"[1.0]", 0, 2000, 0}, {"a", 2000, 5000, 1}}, 1},
        {"intro [S1]x[S2]y", "intro x y", {{"intro", 0, 0, 0}, {"x", 0, 0, 1}, {"y", 0, 5000, 2}}, 2},
        {"[0][S1]a[1][2][S2]b", "a b", {{"a", 0, 1000, 1}, {"b", 2000, 5000, 2}}, 2},
        {"[0][S1][1][S2]", "", {{"", 0, 1000, 1}, {"", 1000, 5000, 2}}, 2},
        {"[S1]a[x]b[3][S2]c", "a[x]b c", {{"a[x]b", 0, 3000, 1}, {"c", 3000, 5000, 2}}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<auralith::SegmentItem> segs;
        std::vector<auralith::SpeakerTurnItem> turns;
        std::string out;
        ASSERT_TRUE(mo::parse_speaker_transcript(c.text, 5000, segs, turns, out));
        EXPECT_EQ(out, c.out);
        ASSERT_EQ(segs.size(), c.segments.size());
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(segs[i].text, c.segments[i].text) << i;
            EXPECT_EQ(segs[i].t0_ms, c.segments[i].t0) << i;
            EXPECT_EQ(segs[i].t1_ms, c.segments[i].t1) << i;
            EXPECT_EQ(segs[i].speaker, c.segments[i].speaker) << i;
        }
        EXPECT_EQ(int(turns.size()), c.turns);
        // The transcript carries no score for a turn, so the field is NaN. It needs isnan, as NaN
        // does not compare equal even to itself.
        for (const auto &t : turns) EXPECT_TRUE(std::isnan(t.score));
    }
    // Without a speaker tag the text stays as it is.
    for (const char *plain : {"", "plain words", "[1.0] words [2.0]"}) {
        std::vector<auralith::SegmentItem> segs(1);
        std::vector<auralith::SpeakerTurnItem> turns;
        std::string out = "kept";
        // The parser reports false and leaves out untouched, so a caller can go on with its own
        // text.
        EXPECT_FALSE(mo::parse_speaker_transcript(plain, 5000, segs, turns, out)) << plain;
        EXPECT_EQ(out, "kept");
        // The fallback for the same text: one segment over the whole clip, with any time markers
        // left in the text because no tag made it a speaker transcript.
        const mo::MossResult r = mo::moss_fill_result(plain, 5000, nullptr);
        EXPECT_EQ(r.text, plain);
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].t1_ms, 5000);
        EXPECT_EQ(r.kind, 0);
    }
}

TEST(MossParse, TheRunOptionsDecideWhatIsKept) {
    const char *text = "[0.00][S1]Hello[2.5][S2]Hi there[4.0]";
    // diarize 2 keeps the speakers, while 0 and 1 drop them. Without timestamps the times and the
    // kind are 0. The two options act independently, which the four cases show.
    struct Case {
        const char *name;
        int diarize, timestamps;
        size_t turns;
        int64_t end, kind;
        int32_t speaker;
    };
    const Case cases[] = {
        {"diarized and timed", 2, AURALITH_TIMESTAMPS_AUTO, 2, 4000, 2, 2},
        {"diarized, untimed", 2, AURALITH_TIMESTAMPS_NONE, 2, 0, 0, 2},
        {"default, timed", 0, AURALITH_TIMESTAMPS_AUTO, 0, 4000, 2, 0},
        {"off, untimed", 1, AURALITH_TIMESTAMPS_NONE, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.diarize = c.diarize;
        p.timestamps = c.timestamps;
        const mo::MossResult r = mo::moss_fill_result(text, 5000, &p);
        // The tags and markers leave the text in each case, even where speakers and times are not
        // kept.
        EXPECT_EQ(r.text, "Hello Hi there");
        EXPECT_EQ(r.turns.size(), c.turns);
        ASSERT_EQ(r.segments.size(), 2u);
        EXPECT_EQ(r.segments[1].t1_ms, c.end);
        EXPECT_EQ(r.segments[1].speaker, c.speaker);
        EXPECT_EQ(r.kind, c.kind);
    }
    // Null parameters are not the same as the default, timed case above: the text is still split
    // in two, but no times are kept.
    const mo::MossResult none = mo::moss_fill_result(text, 5000, nullptr);
    EXPECT_TRUE(none.turns.empty());
    EXPECT_EQ(none.segments[0].t1_ms, 0);
}

TEST(MossRun, TranscribesAndRefusesWhatDoesNotFit) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    // The session's cache: F16 unless the caller asks for F32.
    EXPECT_EQ(static_cast<mo::MossSession *>(s.get())->kv.k->type, GGML_TYPE_F16);
    // The temporary session lives until the end of the full expression, so the cache type is read
    // before the session is closed.
    EXPECT_EQ(static_cast<mo::MossSession *>(engine_test::open_session(l.model.get(), 0, 1).get())->kv.k->type,
              GGML_TYPE_F32);
    // Two windows, the second a fraction: markers between the placeholders.
    const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(20000, 1));
    EXPECT_TRUE(r.status == AURALITH_STATUS_OK || r.status == AURALITH_STATUS_TRUNCATED ||
                r.status == AURALITH_STATUS_REPETITION)
        << r.status;
    EXPECT_GE(r.segments, 1);
    // The session keeps the adapted audio of both windows: 25 + 7 = 32 frames, each 32 values
    // wide.
    EXPECT_EQ(static_cast<mo::MossSession *>(s.get())->audio.size(), 32u * 32u);
    const char *terms[] = {"hello"};
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    const engine_test::RunOut hot = engine_test::run_once(s.get(), test_audio(4000, 2), &p);
    EXPECT_GE(hot.segments, 1) << hot.status;

    // 25 + 7 frames, 2 markers and 6 more: a prompt of 40 runs in 40 + 256
    // positions and not in one fewer.
    for (const int32_t n_ctx : {296, 295}) {
        SessionPtr edge = engine_test::open_session(l.model.get(), n_ctx);
        const auralith_status st = engine_test::run_once(edge.get(), test_audio(20000, 1)).status;
        // The comparison works both ways: 295 must be refused as too long, and 296 may end in any
        // other status, since random weights do not fix how the decode stops.
        EXPECT_EQ(st == AURALITH_STATUS_AUDIO_TOO_LONG, n_ctx == 295) << n_ctx << ": " << st;
    }
    // 25 + 25 + 7 frames, 4 markers and 6 more: 67 + 256 positions.
    SessionPtr small = engine_test::open_session(l.model.get(), 300);
    LogCapture log;
    // 67 + 256 = 323 positions do not fit in 300. The reserve counts in full, so the clip is
    // refused although its prompt alone would fit.
    EXPECT_EQ(engine_test::run_once(small.get(), test_audio(36000, 3)).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR,
                             "moss run: input too long — 67 prompt + 256 generation exceed the 300-token context."))
        << log.joined();
}

// Prefill chunks cutting through the runs of placeholders decode as one pass.
TEST(MossRun, ChunkedPrefillDecodesAsOnePass) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const std::vector<float> clip = test_audio(24000, 4);
    // This run has to come before the variable is set, as it is the reference for the chunked one.
    const engine_test::RunOut whole = engine_test::run_once(s.get(), clip);
    EnvGuard env;
    // Seven is less than the 12 placeholders between two markers, so chunk borders must fall
    // inside a run of audio frames. Each chunk then has to pick up the right part of the audio.
    env.set("AURALITH_PREFILL_CHUNK", "7");
    LogCapture log;
    const engine_test::RunOut chunked = engine_test::run_once(s.get(), clip);
    EXPECT_EQ(chunked.status, whole.status);
    // The raw text is compared, before any parsing, so that a difference in a marker or tag would
    // show too.
    EXPECT_EQ(chunked.raw, whole.raw);
    EXPECT_TRUE(log.contains(AURALITH_LOG_DEBUG, "moss prefill: ")) << log.joined();
    EXPECT_TRUE(log.contains(AURALITH_LOG_DEBUG, " chunks of 7")) << log.joined();
}

TEST(MossRun, TheAbortCallbackIsAskedUpToTheLastStep) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const std::vector<float> clip = test_audio(9000, 2);
    // A limit too high to be reached: the first run finishes undisturbed and shows how often the
    // callback is asked.
    engine_test::AbortAfter count{1 << 30};
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), &engine_test::AbortAfter::ask, &count), AURALITH_STATUS_OK);
    const engine_test::RunOut whole = engine_test::run_once(s.get(), clip);
    ASSERT_NE(whole.status, AURALITH_STATUS_ABORTED);
    // Enough calls to show that the callback is asked again and again during the run, not just
    // once at its start.
    ASSERT_GT(count.calls.load(), 20);
    // One call fewer than the whole run made. The same session and clip repeat the same calls, so
    // the abort lands at the very end, where a run that had stopped asking early would finish
    // normally.
    engine_test::AbortAfter stop{count.calls.load() - 1};
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), &engine_test::AbortAfter::ask, &stop), AURALITH_STATUS_OK);
    EXPECT_EQ(engine_test::run_once(s.get(), clip).status, AURALITH_STATUS_ABORTED);
}

// With dumping on, every stage of the audio path and the prompt's pass.
TEST(MossRun, DumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(20000, 1));
    ASSERT_NE(r.segments, 0) << r.status;
    expect_stages(dumped_stages(out), {{"enc.mel.in", "frontend.mel.norm"},
                                       {"enc.pos_add.out", "enc.pos_add"},
                                       {"enc.block.0.out", "enc.block.0"},
                                       {"enc.block.1.out", "enc.block.last"},
                                       {"enc.ln_post.out", "enc.ln_post"},
                                       {"enc.merge.out", "enc.merge"},
                                       {"enc.adaptor.out", "enc.adaptor"},
                                       {"dec.token_emb", "dec.token_emb"},
                                       {"dec.audio_injected", "dec.audio_injected"},
                                       {"dec.block.0.out", "dec.block.0"},
                                       {"dec.block.1.out", "dec.block.last"},
                                       {"dec.out_before_head", "dec.out_before_head"},
                                       {"dec.logits_raw", "dec.logits_raw"},
                                       {"dec.logits_raw.gen8", "dec.logits_raw.gen"}});
    // The last block keeps every row of the prompt.
    expect_every_prompt_row(out, {"dec.block.1.out"});
    // The first window's frames, the merged and adapted frames of both.
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(out) / "enc.mel.in.f32"), 16u * 100u * sizeof(float));
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(out) / "enc.adaptor.out.f32"),
              32u * 32u * sizeof(float));
    // A prompt past the prefill chunk: its logits alone, after a warning.
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    EnvGuard env;
    env.set("AURALITH_PREFILL_CHUNK", "16");
    LogCapture log;
    ASSERT_NE(engine_test::run_once(s.get(), test_audio(20000, 1)).segments, 0);
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "moss run: T_prompt=40 exceeds the 16-token prefill chunk"))
        << log.joined();
    const std::map<std::string, std::string> chunked = dumped_stages(out);
    EXPECT_EQ(chunked.count("dec.logits_raw"), 1u);
    // The embedding stage is missing here, while the run that fits in one pass dumps it.
    EXPECT_EQ(chunked.count("dec.token_emb"), 0u);
}

// Calls the family's own run_batch through the shared helper, so the batch tests compare that
// function with single runs.
engine_test::BatchOutcome batch(auralith_session *s, const std::vector<std::vector<float>> &clips,
                                const auralith_run_params *params = nullptr) {
    return engine_test::run_batch_hook(
        &mo::run_batch, [](bool) {}, s, clips, false, params);
}

// A model whose decoder writes script and then last.
struct Rigged : Loaded {
    Rigged(const std::vector<int32_t> &script, int32_t last)
        : Loaded([&](ModelWriter &f) { moss_test::rig_decoder(f, one_layer(), script, last); }, one_layer()) {}
    // Static because it is called while the base is still being built. The same dimensions go to
    // the rigging and to the fill, so the rigged tensors match the layers of the model.
    static Dims one_layer() {
        Dims d;
        d.dec_layers = 1;
        return d;
    }
};

// The transcript as the run and the batch fill it: speaker spans into
// segments and turns as the options ask, the stops' statuses.
TEST(MossRigged, TranscriptsAndStops) {
    // The names follow the pieces these ids decode to: t0, t1 and t2 are the markers [0.00], [1.5]
    // and [2.0], s1 and s2 the speaker tags, and hi carries a leading blank.
    const int32_t hello = moss_test::word_id(2), t0 = moss_test::word_id(3), s1 = moss_test::word_id(4);
    const int32_t t1 = moss_test::word_id(5), s2 = moss_test::word_id(6), hi = moss_test::word_id(7);
    const int32_t t2 = moss_test::word_id(8);
    Rigged l({t0, s1, hello, t1, s2, hi, t2}, moss_test::eos_id());
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.diarize = 2;
    const std::vector<float> clip = test_audio(48000, 5);
    const engine_test::RunOut r = engine_test::run_once(s.get(), clip, &p);
    ASSERT_EQ(r.status, AURALITH_STATUS_OK);
    // The raw text keeps the markers, the tags and the blank before hi; the text below has them
    // removed and the spans joined by one blank.
    EXPECT_EQ(r.raw, "[0.00][S1]hello[1.5][S2] hi[2.0]");
    EXPECT_EQ(r.text, "hello hi");
    // A copy of the segments, since the session is used again for the batch and the later runs.
    const std::vector<auralith::SegmentItem> segments = s->segments;
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, "hello");
    EXPECT_EQ(segments[1].text, "hi");
    EXPECT_EQ(segments[0].t1_ms, 1500);
    EXPECT_EQ(segments[1].t0_ms, 1500);
    // The end comes from the marker [2.0], not from the clip, which is 48000 samples or 3000 ms
    // long.
    EXPECT_EQ(segments[1].t1_ms, 2000);
    EXPECT_EQ(segments[1].speaker, 2);
    ASSERT_EQ(s->speaker_turns.size(), 2u);
    EXPECT_EQ(s->speaker_turns[0].speaker, 1);
    EXPECT_EQ(s->code, 2);
    // The batch fills each utterance alike.
    const engine_test::BatchOutcome b = batch(s.get(), {clip, test_audio(20000, 6)}, &p);
    ASSERT_EQ(b.status, AURALITH_STATUS_OK);
    for (const auralith::UtteranceResult &u : b.results) {
        EXPECT_EQ(u.status, AURALITH_STATUS_OK);
        EXPECT_EQ(u.text, "hello hi");
        ASSERT_EQ(u.segments.size(), 2u);
        // This holds for the second clip too, although its 20000 samples last just 1250 ms: the
        // times of the transcript are not cut to the length of the audio.
        EXPECT_EQ(u.segments[1].t1_ms, 2000);
        EXPECT_EQ(u.segments[1].speaker, 2);
        EXPECT_EQ(u.speaker_turns.size(), 2u);
        EXPECT_EQ(u.code, 2);
    }
    // By default no speakers are kept.
    EXPECT_EQ(engine_test::run_once(s.get(), clip).text, "hello hi");
    EXPECT_TRUE(s->speaker_turns.empty());
    EXPECT_EQ(s->segments[1].speaker, 0);

    // An empty script makes the end token the first output. That is a success with empty text, and
    // it still leaves one segment.
    Rigged ends({}, moss_test::eos_id());
    ASSERT_EQ(ends.status, AURALITH_STATUS_OK);
    SessionPtr e = engine_test::open_session(ends.model.get());
    const engine_test::RunOut empty = engine_test::run_once(e.get(), clip);
    EXPECT_EQ(empty.status, AURALITH_STATUS_OK);
    EXPECT_EQ(empty.raw, "");
    EXPECT_EQ(empty.segments, 1);

    // One token forever: the guard keeps one copy (19); without it the
    // budget ends the decode (18) with every copy.
    Rigged stuck({hello}, hello);
    ASSERT_EQ(stuck.status, AURALITH_STATUS_OK);
    SessionPtr c = engine_test::open_session(stuck.model.get());
    LogCapture log;
    const engine_test::RunOut constant = engine_test::run_once(c.get(), test_audio(16000, 7));
    // The expectation follows the environment, so the test holds whether the guard is switched on
    // or off.
    if (std::getenv("AURALITH_NO_REPETITION_GUARD")) {
        EXPECT_EQ(constant.status, AURALITH_STATUS_TRUNCATED);
        EXPECT_EQ(constant.raw.size(), 5u * 256u);  // 2 x 25 + 128 frames is below the floor of 256
        // The budget's line ends at the count.
        EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "moss run: output truncated at 256 tokens")) << log.joined();
        // The check above would also accept a longer line that starts the same way, so the
        // continuation is ruled out separately.
        EXPECT_FALSE(log.contains(AURALITH_LOG_WARN, "moss run: output truncated at 256 tokens —")) << log.joined();
    } else {
        EXPECT_EQ(constant.status, AURALITH_STATUS_REPETITION);
        EXPECT_EQ(constant.raw, "hello");
    }
}

TEST(MossBatch, BatchedRunsAsEachUtteranceAlone) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    // Clips of 25, 15 and 32 audio tokens, so the batch has to handle prompts of different lengths
    // side by side.
    const std::vector<std::vector<float>> clips = {test_audio(16000, 1), test_audio(9000, 2), test_audio(20000, 3)};
    // The results one by one come first and serve as the reference here and again for the last
    // batch of this test.
    const std::vector<auralith::UtteranceResult> serial = engine_test::serial_results(s.get(), clips);
    const engine_test::BatchOutcome together = batch(s.get(), clips);
    ASSERT_EQ(together.status, AURALITH_STATUS_OK);
    engine_test::expect_same(together.results, serial);
    auto &ms = *static_cast<mo::MossSession *>(s.get());
    // The batched cache has one sequence per clip when decoder_flash is set; without it the batch
    // runs one by one and the cache is never made.
    EXPECT_EQ(ms.kv_batched.n_seq, ms.decoder_flash ? 3 : 0);

    // A missing clip and one too long for the context keep their own statuses.
    SessionPtr small = engine_test::open_session(l.model.get(), 300);
    // The reference is made on a session with the same small context, so the two sides differ in
    // nothing but the batching.
    const std::vector<auralith::UtteranceResult> alone = engine_test::serial_results(small.get(), {clips[1]});
    LogCapture log;
    // The two refused clips stand in front and the good one follows twice. If a refused clip
    // shifted the others, the results would land in the wrong slots.
    const engine_test::BatchOutcome mixed = batch(small.get(), {{}, test_audio(36000, 3), clips[1], clips[1]});
    ASSERT_EQ(mixed.status, AURALITH_STATUS_OK);
    ASSERT_EQ(mixed.results.size(), 4u);
    EXPECT_EQ(mixed.results[0].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(mixed.results[1].status, AURALITH_STATUS_AUDIO_TOO_LONG);
    engine_test::expect_same(mixed.results[2], alone[0]);
    engine_test::expect_same(mixed.results[3], alone[0]);
    // Batched, the utterance too long is refused without a line; one by one, each run says so.
    EXPECT_EQ(log.contains(AURALITH_LOG_ERROR, "input too long"), !ms.decoder_flash) << log.joined();

    // Hot words: one suffix for the whole batch, as each run builds its own.
    const char *terms[] = {"hello", "hi"};
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    const engine_test::BatchOutcome hot = batch(s.get(), clips, &p);
    ASSERT_EQ(hot.status, AURALITH_STATUS_OK);
    ASSERT_EQ(hot.results.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        // Each clip is run alone with the same terms on the same session, and must give the status
        // and raw text it had in the batch.
        const engine_test::RunOut one = engine_test::run_once(s.get(), clips[i], &p);
        EXPECT_EQ(hot.results[i].status, one.status) << i;
        EXPECT_EQ(hot.results[i].raw_text, one.raw) << i;
    }

    // A prompt longer than one prefill pass sends the batch one by one.
    EnvGuard env;
    // The longest clip has a prompt of 40 ids, twice the 20 that now fit in one prefill pass.
    env.set("AURALITH_PREFILL_CHUNK", "20");
    // Frees the cache left by the earlier batch, so that the null check at the end shows that this
    // batch did not allocate a new one.
    auralith::kv_free(ms.kv_batched);
    const engine_test::BatchOutcome serially = batch(s.get(), clips);
    ASSERT_EQ(serially.status, AURALITH_STATUS_OK);
    // The reference was made with the normal chunk size, so this also shows that the smaller
    // chunks change no result.
    engine_test::expect_same(serially.results, serial);
    EXPECT_EQ(ms.kv_batched.k, nullptr);
}

}  // namespace
