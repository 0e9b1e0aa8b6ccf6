// Sessions, the run checks in their order, dispatch and the result accessors,
// end to end through the scripted family.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "auralith.h"
#include "echo_family.h"
#include "log_capture.h"
#include "model/model.h"
#include "runtime/session.h"
#include "temp_dir.h"

namespace fx = vellicor::fixtures;

namespace {

// Owns one model and one session for the length of a test. The session goes first because it was
// opened on the model. A test that frees a handle by hand must null the field, or the destructor
// frees it a second time. Pass it by reference, since a copy would free the same pair twice.
struct Loaded {
    auralith_model *model = nullptr;
    auralith_session *session = nullptr;
    ~Loaded() {
        auralith_session_free(session);
        auralith_model_free(model);
    }
};

// Writes the fixture, loads it and opens a session with default parameters. The handles come back
// through out because gtest's ASSERT macros need a function returning void. They are stored as
// soon as they exist, so a model whose session fails to open is still freed by Loaded.
void load(const TempDir &dir, const std::string &name, const fx::GgufFixture &file, Loaded &out) {
    echo::register_echo_family();
    const std::string path = dir.file(name);
    ASSERT_TRUE(file.write(path));
    ASSERT_EQ(auralith_model_load_file(path.c_str(), nullptr, &out.model), AURALITH_STATUS_OK);
    ASSERT_EQ(auralith_session_init(out.model, nullptr, &out.session), AURALITH_STATUS_OK);
}

// A model with a language list, segment timestamps and no optional features.
fx::GgufFixture plain_file() {
    // The settings decide the table's results for this file: "de" passes while "fr" and "xx" give
    // 10, and segment granularity accepts timestamps 2 but answers 12 to the finer 3 and 4.
    auto f = echo::echo_file("plain words");
    f.str_array("general.languages", {"en", "de"});
    f.i32("stt.test.granularity", AURALITH_TIMESTAMPS_SEGMENT);
    return f;
}

// Translation with pairs, instruct, prefix and context prompt, and a tokenizer
// with a control token.
fx::GgufFixture rich_file() {
    // The counterpart for rows that need a feature present. The vocabulary feature is left out of
    // the mask, so a term list is still dropped on this model.
    auto f = echo::echo_file("rich words");
    f.str_array("general.languages", {"en", "fr"});
    f.i32("stt.test.granularity", AURALITH_TIMESTAMPS_SEGMENT);
    f.boolean("stt.capability.translate", true);
    // Two lists with different reach: fr to de passes the target list and fails on the pair, while
    // a target of "it" is in neither list.
    f.str_array("stt.translation.target_languages", {"de"});
    f.str_array("stt.translation.pairs", {"en>de"});
    f.u32("stt.test.features", uint32_t(auralith::FEATURE_INSTRUCT | auralith::FEATURE_TRANSCRIPT_PREFIX |
                                        auralith::FEATURE_CONTEXT_PROMPT));
    fx::TokenizerKeys keys;
    keys.model = "gpt2";
    // Tokens and types are matched by position, so the third type, 3, marks <|ctl|> as the control
    // token.
    keys.tokens = {"a", "b", "<|ctl|>"};
    keys.token_types = {1, 1, 3};
    fx::add_tokenizer(f, keys);
    return f;
}

// The arguments of auralith_run that lie outside the parameter record. The two flags put a null
// pointer in place of the session or the record at the moment of the call, so the row can still
// inspect the real session afterwards.
struct Call {
    const float *samples;
    int n;
    bool null_session = false;
    bool null_params = false;
};

// One row of the table: change spoils a valid call in one or two ways, and expected is the status
// as a plain number, which pins the numeric values of the public interface as well.
struct Case {
    const char *name;
    bool rich;
    // Receives freshly initialised parameters, a private copy of the samples and the call
    // arguments, so a row need not undo anything.
    std::function<void(auralith_run_params &, std::vector<float> &, Call &)> change;
    int expected;
};

// Used with two counts: 2 reaches the null entry and is refused, 1 stops at "ok" and is accepted.
const char *const kNullTerm[] = {"ok", nullptr};
const char *const kCtlTerm[] = {"x<|ctl|>y"};
// The first field is the size the extension claims. A size of 8 with the family's own tag gives
// 14, a size of 16 with a foreign tag gives 1, and 16 with the right tag passes. They are at
// namespace scope so that the pointers stored in the parameters outlive the lambdas.
const auralith_ext_header kShortExt = {8, echo::kExtTag};
const auralith_ext_header kOtherExt = {16, AURALITH_TAG('N', 'O', 'P', 'E')};
const auralith_ext_header kEchoExt = {16, echo::kExtTag};

// Runs each row against a session that already holds a result, then compares the status, the
// number of runs that reached the family and what is left of the result. Both models serve many
// rows, so the test also shows that a refused call does not disturb the next one.
TEST(SessionRun, ChecksInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Rows named "before" carry two faults with different statuses, and the status returned tells
    // which check came first. When adding a check, add such a row, because a row with a single
    // fault says nothing about order.
    const std::vector<Case> cases = {
        {"null samples", false, [](auto &, auto &, Call &c) { c.samples = nullptr; }, 1},
        {"zero samples", false, [](auto &, auto &, Call &c) { c.n = 0; }, 1},
        {"negative count", false, [](auto &, auto &, Call &c) { c.n = -4; }, 1},
        {"nan sample", false, [&](auto &, auto &s, Call &) { s[100] = nan; }, 1},
        {"infinite sample", false, [&](auto &, auto &s, Call &) { s[0] = -inf; }, 1},
        {"nan before bad record", false,
         [&](auto &p, auto &s, Call &) {
             // The sample fault gives 1 and the 67-byte record alone gives 14. Getting 1 shows
             // that the samples are scanned before the record size is looked at.
             s[1] = nan;
             p.struct_size = 67;
         },
         1},
        {"null session", false, [](auto &, auto &, Call &c) { c.null_session = true; }, 1},
        {"record of 67 bytes", false, [](auto &p, auto &, Call &) { p.struct_size = 67; }, 14},
        {"record of 8 bytes", false, [](auto &p, auto &, Call &) { p.struct_size = 8; }, 14},
        {"record of 68 bytes", false, [](auto &p, auto &, Call &) { p.struct_size = 68; }, 0},
        {"null record: defaults", false, [](auto &, auto &, Call &c) { c.null_params = true; }, 0},
        {"bad record before bad language", false,
         [](auto &p, auto &, Call &) {
             // The record size must be settled before any other field is read: 14 comes back, not
             // the 10 that an unlisted language gives.
             p.struct_size = 60;
             p.language = "xx";
         },
         14},
        {"extension too short", false, [](auto &p, auto &, Call &) { p.ext = &kShortExt; }, 14},
        {"extension of another family", false, [](auto &p, auto &, Call &) { p.ext = &kOtherExt; }, 1},
        {"extension before task check", false,
         [](auto &p, auto &, Call &) {
             // A task out of range gives 1 by itself, so 14 shows that the extension header is
             // checked earlier.
             p.ext = &kShortExt;
             p.task = 9;
         },
         14},
        {"own extension", false, [](auto &p, auto &, Call &) { p.ext = &kEchoExt; }, 0},
        {"task 3", false, [](auto &p, auto &, Call &) { p.task = 3; }, 1},
        {"negative task", false, [](auto &p, auto &, Call &) { p.task = -1; }, 1},
        {"timestamps 5", false, [](auto &p, auto &, Call &) { p.timestamps = 5; }, 1},
        {"pnc 3", false, [](auto &p, auto &, Call &) { p.pnc = 3; }, 1},
        {"itn -1", false, [](auto &p, auto &, Call &) { p.itn = -1; }, 1},
        {"diarize 3", false, [](auto &p, auto &, Call &) { p.diarize = 3; }, 1},
        {"word timestamps on segment model", false, [](auto &p, auto &, Call &) { p.timestamps = 3; }, 12},
        {"timestamps before language", false,
         [](auto &p, auto &, Call &) {
             // Both values are refused by this model, timestamps with 12 and language with 10. The
             // 12 fixes their order.
             p.timestamps = 4;
             p.language = "xx";
         },
         12},
        {"segment timestamps", false, [](auto &p, auto &, Call &) { p.timestamps = 2; }, 0},
        {"no timestamps", false, [](auto &p, auto &, Call &) { p.timestamps = 0; }, 0},
        {"unlisted language", false, [](auto &p, auto &, Call &) { p.language = "fr"; }, 10},
        {"listed language", false, [](auto &p, auto &, Call &) { p.language = "de"; }, 0},
        {"negative vocabulary count", false, [](auto &p, auto &, Call &) { p.n_vocabulary = -1; }, 1},
        {"vocabulary count without list", false, [](auto &p, auto &, Call &) { p.n_vocabulary = 2; }, 1},
        {"vocabulary with a null term", false,
         [](auto &p, auto &, Call &) {
             // The entries are checked although the model would drop the list anyway, so a broken
             // list is an error even where vocabulary is unsupported.
             p.vocabulary = kNullTerm;
             p.n_vocabulary = 2;
         },
         1},
        {"unsupported vocabulary is dropped", false,
         [](auto &p, auto &, Call &) {
             // The same array as in the row above, but a count of 1 ends before the null entry.
             // The list is well formed, so it is dropped with a warning and the run goes on.
             p.vocabulary = kNullTerm;
             p.n_vocabulary = 1;
         },
         0},
        {"prefix without the feature", false, [](auto &p, auto &, Call &) { p.prefix = "so"; }, 1},
        {"empty prefix is none", false, [](auto &p, auto &, Call &) { p.prefix = ""; }, 0},
        {"prompt without the feature is dropped", false, [](auto &p, auto &, Call &) { p.prompt = "<|ctl|>"; }, 0},
        {"translate without the capability", false, [](auto &p, auto &, Call &) { p.task = 1; }, 11},
        {"parameter checks before translate", false,
         [](auto &p, auto &, Call &) {
             // Task 1 alone gives 11 on this model. The bad count wins with 1, so malformed
             // parameters are reported ahead of a missing capability.
             p.task = 1;
             p.n_vocabulary = -1;
         },
         1},
        {"instruct without the feature", false,
         [](auto &p, auto &, Call &) {
             // The prompt is filled in so that the missing feature is the reason for the refusal.
             // An empty prompt has its own status, 1, in a row below.
             p.task = 2;
             p.prompt = "do it";
         },
         11},
        {"translate to unlisted target", true,
         [](auto &p, auto &, Call &) {
             p.task = 1;
             p.language = "en";
             p.target_language = "it";
         },
         10},
        {"translate pair not listed", true,
         [](auto &p, auto &, Call &) {
             // French is a listed language and German a listed target, so the pair list, which
             // holds just en>de, is what refuses this.
             p.task = 1;
             p.language = "fr";
             p.target_language = "de";
         },
         10},
        {"translate listed pair", true,
         [](auto &p, auto &, Call &) {
             p.task = 1;
             p.language = "en";
             p.target_language = "de";
         },
         0},
        {"instruct without prompt", true,
         [](auto &p, auto &, Call &) {
             // An empty prompt counts as no prompt, and the instruct task requires one.
             p.task = 2;
             p.prompt = "";
         },
         1},
        {"instruct with target", true,
         [](auto &p, auto &, Call &) {
             p.task = 2;
             p.prompt = "x";
             p.target_language = "de";
         },
         1},
        {"instruct with segment timestamps", true,
         [](auto &p, auto &, Call &) {
             // Timestamps 2 pass for transcription at the same granularity in an earlier row, so
             // the refusal comes from combining them with the instruct task.
             p.task = 2;
             p.prompt = "x";
             p.timestamps = 2;
         },
         1},
        {"instruct with no timestamps", true,
         [](auto &p, auto &, Call &) {
             p.task = 2;
             p.prompt = "x";
             p.timestamps = 0;
         },
         0},
        {"instruct with prefix", true,
         [](auto &p, auto &, Call &) {
             // This model has the prefix feature and accepts a prefix in a later row. It is the
             // combination with instruct that is refused, and the log check after the loop looks
             // for that message.
             p.task = 2;
             p.prompt = "x";
             p.prefix = "so";
         },
         1},
        {"instruct", true,
         [](auto &p, auto &, Call &) {
             p.task = 2;
             p.prompt = "summarise";
         },
         0},
        {"prefix with the feature", true, [](auto &p, auto &, Call &) { p.prefix = "so"; }, 0},
        {"control token in prompt", true, [](auto &p, auto &, Call &) { p.prompt = "a <|ctl|> b"; }, 1},
        {"control token in prefix", true, [](auto &p, auto &, Call &) { p.prefix = "<|ctl|>"; }, 1},
        {"control token in dropped vocabulary", true,
         [](auto &p, auto &, Call &) {
             // The same token in the prompt or the prefix gives 1. Here the list is dropped as
             // unsupported, and its text does not cause a refusal.
             p.vocabulary = kCtlTerm;
             p.n_vocabulary = 1;
         },
         0},
    };

    // Declaration order matters: destruction runs backwards, so the models are freed before the
    // log capture ends and before the directory object goes.
    TempDir dir;
    LogCapture capture;
    Loaded plain, rich;
    load(dir, "plain.gguf", plain_file(), plain);
    load(dir, "rich.gguf", rich_file(), rich);
    std::vector<float> good(1600, 0.25f);

    for (const Case &c : cases) {
        Loaded &target = c.rich ? rich : plain;
        // A previous result, which every call that reaches the session replaces.
        ASSERT_EQ(auralith_run(target.session, good.data(), int(good.size()), nullptr), 0);
        // A copy, so that a NaN written by one row does not reach the next row or its preparing
        // run.
        std::vector<float> samples = good;
        Call call{samples.data(), int(samples.size())};
        auralith_run_params params;
        auralith_run_params_init(&params);
        c.change(params, samples, call);
        // The pointer was taken before change ran. Reading it again follows a row that resizes the
        // vector, while a null set on purpose stays null.
        call.samples = call.samples ? samples.data() : nullptr;
        // The counter keeps growing across runs, so just the difference over this one call means
        // anything. It is read after the preparing run for that reason.
        const int runs_before = echo::run_calls();
        const int status = auralith_run(call.null_session ? nullptr : target.session, call.samples, call.n,
                                        call.null_params ? nullptr : &params);
        EXPECT_EQ(status, c.expected) << c.name;
        // A refused call must not reach the family at all. A successful one must reach it once,
        // which the text alone could not show, because the preparing run left the same words.
        EXPECT_EQ(echo::run_calls() - runs_before, status == 0 ? 1 : 0) << c.name;
        // A result is present in two cases: the run succeeded, or the call had no session and so
        // could not touch this one. Any other refusal must have cleared the earlier result.
        const bool kept = status == 0 || call.null_session;
        EXPECT_STREQ(auralith_result_text(target.session), !kept    ? ""
                                                           : c.rich ? "rich words"
                                                                    : "plain words")
            << c.name;
        EXPECT_EQ(auralith_result_segment_count(target.session), kept ? 1 : 0) << c.name;
    }
    // Messages at level 3 go with refused calls, those at level 2 with options that were dropped
    // while the run continued. The capture spans the whole table, so these checks have to follow
    // the loop.
    EXPECT_TRUE(capture.contains(3, "auralith_run: a transcript prefix is not supported with AURALITH_TASK_INSTRUCT"));
    EXPECT_TRUE(capture.contains(3, "auralith_run: vocabulary has a NULL entry"));
    EXPECT_TRUE(capture.contains(2, "auralith_run: model 'test_echo' has no context-prompt slot; ignoring prompt."));
    EXPECT_TRUE(
        capture.contains(2, "auralith_run: model 'test_echo' does not support vocabulary; ignoring 1 term(s)."));
}

// Asking for a control the model lacks is a warning, not an error. The value 2 is logged as ON and
// 1 as OFF. The itn field keeps its initial value, and an untouched control must not be mentioned.
TEST(SessionRun, ControlWarningsLetTheRunGoOn) {
    TempDir dir;
    LogCapture capture;
    Loaded m;
    load(dir, "m.gguf", plain_file(), m);
    std::vector<float> samples(800, 0.0f);
    auralith_run_params params;
    auralith_run_params_init(&params);
    params.pnc = 2;
    params.diarize = 1;
    EXPECT_EQ(auralith_run(m.session, samples.data(), int(samples.size()), &params), 0);
    EXPECT_TRUE(capture.contains(2,
                                 "caller requested pnc=ON but model 'test_echo' (variant '(unknown)') does not "
                                 "support pnc control"));
    EXPECT_TRUE(capture.contains(2, "caller requested diarize=OFF"));
    EXPECT_FALSE(capture.contains(2, "itn="));
}

TEST(SessionRun, SessionInitChecks) {
    TempDir dir;
    Loaded m;
    load(dir, "m.gguf", plain_file(), m);
    // An arbitrary non-null value that is not dereferenced. Finding null after the failed call
    // proves that the function clears the output itself.
    auralith_session *s = reinterpret_cast<auralith_session *>(&dir);
    EXPECT_EQ(auralith_session_init(m.model, nullptr, nullptr), 1);
    EXPECT_EQ(auralith_session_init(nullptr, nullptr, &s), 1);
    EXPECT_EQ(s, nullptr);
    auralith_session_params p;
    // A 16-byte record ends just before n_ctx and a 20-byte one includes it. So n_ctx = -1 is
    // refused at size 20 but goes unread and is accepted at size 16. Precision 2 passes while 3
    // and -1 do not.
    const struct {
        uint64_t size;
        int32_t threads, precision, n_ctx;
        int expected;
    } rows[] = {
        {15, 0, 0, 0, 14}, {16, -1, 0, 0, 1}, {16, 0, 3, 0, 1},  {16, 0, -1, 0, 1},
        {20, 0, 0, -1, 1}, {16, 0, 0, -1, 0}, {20, 4, 2, 64, 0},
    };
    for (const auto &r : rows) {
        auralith_session_params_init(&p);
        // Set after the init call, which fills in the record and would overwrite a size written
        // earlier.
        p.struct_size = r.size;
        p.n_threads = r.threads;
        p.precision = r.precision;
        p.n_ctx = r.n_ctx;
        // Cleared for each row, so that a non-null pointer below can have come from this call
        // alone.
        s = nullptr;
        EXPECT_EQ(auralith_session_init(m.model, &p, &s), r.expected) << r.size << " " << r.n_ctx;
        EXPECT_EQ(s != nullptr, r.expected == 0);
        if (s && r.size == 20) EXPECT_EQ(s->n_ctx, 64);
        if (s && r.size == 16) EXPECT_EQ(s->n_ctx, 0);  // a 16-byte caller has no n_ctx
        // Rows that expect a failure pass null here, which the free function accepts.
        auralith_session_free(s);
    }
    // A model serving no ASR role.
    m.model->roles = auralith::ROLE_VAD;
    EXPECT_EQ(auralith_session_init(m.model, nullptr, &s), 20);
    m.model->roles = auralith::ROLE_ASR;
}

// Follows one run through the accessors: the empty state first, then text, counts and records,
// then the record size checks and the timings. The later parts reuse the result of that single
// run.
TEST(SessionRun, ResultAccessors) {
    TempDir dir;
    Loaded m;
    // Three words give three word and three token records, so index n means the same word in both
    // tables.
    auto file = echo::echo_file("hello big world");
    file.i32("stt.test.granularity", AURALITH_TIMESTAMPS_TOKEN);
    load(dir, "m.gguf", file, m);

    // Before the first run the accessors answer with an empty string and zero counts, and a null
    // session gets the same treatment.
    EXPECT_STREQ(auralith_result_text(m.session), "");
    EXPECT_EQ(auralith_result_word_count(m.session), 0);
    EXPECT_STREQ(auralith_result_text(nullptr), "");
    EXPECT_EQ(auralith_result_kind(nullptr), 0);

    std::vector<float> samples(32000, 0.1f);
    auralith_run_params params;
    auralith_run_params_init(&params);
    params.language = "en";
    ASSERT_EQ(auralith_run(m.session, samples.data(), int(samples.size()), &params), 0);
    EXPECT_STREQ(auralith_result_text(m.session), "hello big world");
    EXPECT_STREQ(auralith_result_raw_text(m.session), "<raw>hello big world");
    EXPECT_STREQ(auralith_result_language(m.session), "en");
    // The timestamps field was left at its initial value, and the result comes out at the finest
    // level this model offers.
    EXPECT_EQ(auralith_result_kind(m.session), AURALITH_TIMESTAMPS_TOKEN);
    EXPECT_EQ(auralith_result_segment_count(m.session), 1);
    EXPECT_EQ(auralith_result_word_count(m.session), 3);
    EXPECT_EQ(auralith_result_token_count(m.session), 3);
    EXPECT_EQ(auralith_result_speaker_turn_count(m.session), 1);

    auralith_segment seg;
    auralith_segment_init(&seg);
    ASSERT_EQ(auralith_result_segment(m.session, 0, &seg), 0);
    // 32000 samples at 16 per millisecond make 2000 ms, so the segment spans the whole input.
    EXPECT_EQ(seg.t1_ms, 2000);
    EXPECT_EQ(seg.n_words, 3);
    EXPECT_EQ(seg.speaker, 1);
    EXPECT_STREQ(seg.text, "hello big world");
    // Index equal to the count: zeroed, size kept, status 0.
    ASSERT_EQ(auralith_result_segment(m.session, 1, &seg), 0);
    EXPECT_EQ(seg.struct_size, sizeof seg);
    EXPECT_EQ(seg.text, nullptr);
    EXPECT_EQ(seg.n_words, 0);
    // A 48-byte caller gets no speaker and nothing written past its size.
    unsigned char raw[64];
    // The fill pattern makes stray writes visible. The size goes into the first eight bytes, where
    // the record keeps it, and bytes 48 to 63 must still hold 0xAB after the call.
    std::memset(raw, 0xAB, sizeof raw);
    const uint64_t size48 = 48;
    std::memcpy(raw, &size48, sizeof size48);
    ASSERT_EQ(auralith_result_segment(m.session, 0, reinterpret_cast<auralith_segment *>(raw)), 0);
    for (size_t i = 48; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xAB) << i;

    auralith_word word;
    auralith_word_init(&word);
    ASSERT_EQ(auralith_result_word(m.session, 2, &word), 0);
    EXPECT_STREQ(word.text, "world");
    EXPECT_EQ(word.first_token, 2);
    auralith_token tok;
    auralith_token_init(&tok);
    ASSERT_EQ(auralith_result_token(m.session, 1, &tok), 0);
    EXPECT_STREQ(tok.piece, "big");
    EXPECT_EQ(tok.word, 1);
    EXPECT_EQ(tok.id, 101);
    auralith_speaker_turn turn;
    auralith_speaker_turn_init(&turn);
    ASSERT_EQ(auralith_result_speaker_turn(m.session, 0, &turn), 0);
    EXPECT_EQ(turn.speaker, 1);
    // A turn without a score holds NaN, which is unequal even to itself, so an equality check
    // could not pass here.
    EXPECT_TRUE(std::isnan(turn.score));

    // Record checks.
    EXPECT_EQ(auralith_result_word(m.session, 0, nullptr), 1);
    // Index 0 is valid and the record was filled successfully before, so the status 14 comes from
    // the reduced size alone.
    word.struct_size = 47;
    EXPECT_EQ(auralith_result_word(m.session, 0, &word), 14);
    turn.struct_size = 31;
    EXPECT_EQ(auralith_result_speaker_turn(m.session, 0, &turn), 14);

    auralith_timings t;
    auralith_timings_init(&t);
    ASSERT_EQ(auralith_session_timings(m.session, &t), 0);
    // The stage times are fixed by the scripted family and can be compared as values. The load
    // time is really measured, so it gets just a lower bound.
    EXPECT_FLOAT_EQ(t.frontend_ms, 1.0f);
    EXPECT_FLOAT_EQ(t.encoder_ms, 2.0f);
    EXPECT_FLOAT_EQ(t.decoder_ms, 3.0f);
    EXPECT_GE(t.load_ms, 0.0f);
    EXPECT_EQ(auralith_session_timings(nullptr, &t), 1);
    EXPECT_EQ(auralith_session_timings(m.session, nullptr), 1);
    t.struct_size = 23;
    EXPECT_EQ(auralith_session_timings(m.session, &t), 14);
}

TEST(SessionRun, ASessionThatOwnsItsModelFreesIt) {
    TempDir dir;
    Loaded m;
    load(dir, "m.gguf", plain_file(), m);
    // The leak checker of the sanitized run fails this test if the model stays.
    m.session->owns_model = true;
    // With the ownership flag set, this one call releases the session and the model behind it.
    auralith_session_free(m.session);
    // Both fields are cleared because both objects are gone, and the Loaded destructor would
    // otherwise free them again.
    m.session = nullptr;
    m.model = nullptr;
    auralith_session_free(nullptr);
}

// Status 18 is not zero, yet the text stays readable, unlike after a refused or failed run. A
// caller must not treat each nonzero status as "no result"; the session also records the cut in
// its truncated flag.
TEST(SessionRun, StopStatusesKeepTheTranscript) {
    TempDir dir;
    Loaded m;
    load(dir, "m.gguf", echo::echo_file("cut here", AURALITH_STATUS_TRUNCATED), m);
    std::vector<float> samples(400, 0.0f);
    EXPECT_EQ(auralith_run(m.session, samples.data(), int(samples.size()), nullptr), 18);
    EXPECT_STREQ(auralith_result_text(m.session), "cut here");
    EXPECT_TRUE(m.session->truncated);
}

TEST(SessionRun, FailedLoadReleasesBackendsAndWeights) {
    TempDir dir;
    echo::register_echo_family();
    auto file = echo::echo_file("x");
    // Gives the load real weights, so that the failure happens in a file that has tensor data to
    // release.
    file.tensor_f32("echo.w", {4}, {1, 2, 3, 4});
    file.boolean("stt.test.fail_load", true);
    const std::string path = dir.file("fail.gguf");
    ASSERT_TRUE(file.write(path));
    auralith_model *model = nullptr;
    // The sanitized run reports any backend, buffer or mapping left behind.
    EXPECT_EQ(auralith_model_load_file(path.c_str(), nullptr, &model), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
}

// Failures with resources in hand; the sanitized run reports anything left.
TEST(SessionRun, FailuresReleaseWhatTheyHold) {
    TempDir dir;
    LogCapture quiet;
    echo::register_echo_family();
    auto file = echo::echo_file("x");
    file.tensor_f32("echo.w", {2}, {1, 1});
    file.boolean("stt.test.fail_session", true);
    const std::string path = dir.file("s.gguf");
    ASSERT_TRUE(file.write(path));
    auralith_model *model = nullptr;
    ASSERT_EQ(auralith_model_load_file(path.c_str(), nullptr, &model), 0);
    // Starts non-null, so the null check below shows that a failed init resets the output.
    auralith_session *session = reinterpret_cast<auralith_session *>(&dir);
    EXPECT_EQ(auralith_session_init(model, nullptr, &session), AURALITH_STATUS_BACKEND_ERROR);
    EXPECT_EQ(session, nullptr);
    // The failed session must leave the model usable and owned by the caller, so it is freed here
    // by hand.
    auralith_model_free(model);

    Loaded m;
    auto run_fails = echo::echo_file("y");
    run_fails.tensor_f32("echo.w", {2}, {1, 1});
    run_fails.boolean("stt.test.fail_after_alloc", true);
    load(dir, "r.gguf", run_fails, m);
    const float samples[] = {1, 2, 3};
    EXPECT_EQ(auralith_run(m.session, samples, 3, nullptr), AURALITH_STATUS_BACKEND_ERROR);
    // A run that fails must still empty both per-run slots, since the session lives on and may run
    // again.
    EXPECT_EQ(m.session->run_sched, nullptr);
    EXPECT_EQ(m.session->run_ctx, nullptr);
}

// The token score exposes the computed value: weights 1, 2, 3, 4 times samples 1, 1, 1, 1 add up
// to 10. The fifth sample, 9, has no weight to meet and must not change the sum.
TEST(SessionRun, RunComputesOnTheModelBackends) {
    TempDir dir;
    LogCapture capture;
    Loaded m;
    auto file = echo::echo_file("w");
    file.tensor_f32("echo.w", {4}, {1, 2, 3, 4});
    load(dir, "m.gguf", file, m);
    std::vector<float> samples = {1, 1, 1, 1, 9};
    ASSERT_EQ(auralith_run(m.session, samples.data(), int(samples.size()), nullptr), 0);
    auralith_token tok;
    auralith_token_init(&tok);
    ASSERT_EQ(auralith_result_token(m.session, 0, &tok), 0);
    EXPECT_FLOAT_EQ(tok.score, 10.0f);
    // The per-run scheduler and context are gone after the run.
    EXPECT_EQ(m.session->run_sched, nullptr);
    EXPECT_EQ(m.session->run_ctx, nullptr);
    EXPECT_TRUE(capture.contains(4, "echo@")) << capture.joined();
    // Too few samples: the family's own status, and the slots are released all the same.
    EXPECT_EQ(auralith_run(m.session, samples.data(), 3, nullptr), AURALITH_STATUS_AUDIO_TOO_SHORT);
    EXPECT_EQ(m.session->run_sched, nullptr);
}

// A run refused by its checks and one failed inside the family leave the same
// thing behind: no result.
TEST(SessionRun, RefusedAndFailedRunsBothLeaveNoResult) {
    TempDir dir;
    LogCapture quiet;
    Loaded m;
    auto file = echo::echo_file("kept words");
    // Four weights make a run of three samples too short, which the last row uses to fail inside
    // the family after the entry checks have passed.
    file.tensor_f32("echo.w", {4}, {1, 2, 3, 4});
    load(dir, "m.gguf", file, m);
    const std::vector<float> good(1600, 0.25f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Five samples are enough for the four weights, so the NaN is the sole reason for the refusal.
    const std::vector<float> with_nan = {0.1f, nan, 0.1f, 0.1f, 0.1f};
    auralith_run_params bad_task;
    auralith_run_params_init(&bad_task);
    bad_task.task = 3;
    struct Refusal {
        const char *name;
        const float *samples;
        int n;
        const auralith_run_params *params;
        int status;
    } refusals[] = {
        {"task 3", good.data(), int(good.size()), &bad_task, AURALITH_STATUS_INVALID_ARGUMENT},
        {"no samples", good.data(), 0, nullptr, AURALITH_STATUS_INVALID_ARGUMENT},
        {"a NaN sample", with_nan.data(), int(with_nan.size()), nullptr, AURALITH_STATUS_INVALID_ARGUMENT},
        {"failed in the family", good.data(), 3, nullptr, AURALITH_STATUS_AUDIO_TOO_SHORT},
    };
    for (const Refusal &r : refusals) {
        // The result is filled again for each row. Without this, the empty result left by the
        // first refusal would let the later rows pass without proving anything.
        ASSERT_EQ(auralith_run(m.session, good.data(), int(good.size()), nullptr), 0);
        ASSERT_STREQ(auralith_result_text(m.session), "kept words");
        EXPECT_EQ(auralith_run(m.session, r.samples, r.n, r.params), r.status) << r.name;
        EXPECT_STREQ(auralith_result_text(m.session), "") << r.name;
        EXPECT_EQ(auralith_result_word_count(m.session), 0) << r.name;
        EXPECT_EQ(auralith_result_token_count(m.session), 0) << r.name;
    }
}

// While one thread's run works on a session, a second thread's calls into
// it are refused with 22 and leave the first run undisturbed.
TEST(SessionRun, ASecondCallIntoABusySessionIsRefused) {
    TempDir dir;
    LogCapture quiet;
    Loaded m;
    auto file = echo::echo_file("unused");
    // Keeps the run going until the abort callback returns true, so the test decides how long the
    // session stays busy.
    file.boolean("stt.test.until_abort", true);
    load(dir, "m.gguf", file, m);
    // Shared by two threads, hence the atomics: the callback sets inside on the running thread,
    // and the test thread sets stop.
    struct Gate {
        std::atomic<bool> inside{false};
        std::atomic<bool> stop{false};
    } gate;
    // Captures nothing, so it converts to a plain function pointer, and its state arrives through
    // the user pointer. Its first call also tells the test that the run has really begun.
    const auto ask = [](void *g) {
        auto *gate = static_cast<Gate *>(g);
        gate->inside.store(true);
        return gate->stop.load();
    };
    // Must come before the thread starts, because a running session refuses to change its
    // callback.
    ASSERT_EQ(auralith_session_set_abort_callback(m.session, ask, &gate), AURALITH_STATUS_OK);
    const std::vector<float> samples(1600, 0.1f);
    const int runs_before = echo::run_calls();
    // Written by the thread and read after join, so it needs no lock.
    int first_status = -1;
    std::thread first([&] { first_status = auralith_run(m.session, samples.data(), int(samples.size()), nullptr); });
    while (!gate.inside.load()) std::this_thread::yield();
    EXPECT_EQ(auralith_run(m.session, samples.data(), int(samples.size()), nullptr), AURALITH_STATUS_SESSION_BUSY);
    EXPECT_EQ(auralith_session_set_abort_callback(m.session, nullptr, nullptr), AURALITH_STATUS_SESSION_BUSY);
    // One more than before: the first run was counted and the refused one did not reach the
    // family.
    EXPECT_EQ(echo::run_calls(), runs_before + 1);
    // Has to come before join. The first run ends when the callback returns true, so joining
    // earlier would wait forever.
    gate.stop.store(true);
    first.join();
    EXPECT_EQ(first_status, AURALITH_STATUS_ABORTED);
    EXPECT_STREQ(auralith_result_text(m.session), "partial");
    EXPECT_STREQ(auralith_status_string(AURALITH_STATUS_SESSION_BUSY), "session busy: another call is working on it");
    // Free again once the run is over.
    EXPECT_EQ(auralith_session_set_abort_callback(m.session, nullptr, nullptr), AURALITH_STATUS_OK);
    // Without a session there is nothing to be busy, so null is an invalid argument.
    EXPECT_EQ(auralith_session_set_abort_callback(nullptr, nullptr, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
}

// Runs two independent models at the same time, 30 rounds each. Different texts and weights make
// any mixing of state between them show up as a wrong text or score.
TEST(SessionRun, TwoModelsOnTwoThreads) {
    TempDir dir;
    LogCapture quiet;
    echo::register_echo_family();
    const std::string paths[2] = {dir.file("a.gguf"), dir.file("b.gguf")};
    const char *texts[2] = {"first model", "second model"};
    for (int i = 0; i < 2; ++i) {
        auto file = echo::echo_file(texts[i]);
        // With samples of 2 the first model scores 2 and the second 4. Both values are exact in a
        // float, so the worker can compare them directly.
        file.tensor_f32("echo.w", {3}, {float(i + 1), 0, 0});
        ASSERT_TRUE(file.write(paths[i]));
    }
    // Each worker writes its own element, so no lock is needed, and the test thread reads them
    // after both joins.
    int failures[2] = {0, 0};
    auto worker = [&](int i) {
        auralith_model *model = nullptr;
        auralith_session *session = nullptr;
        // The order of the operands matters: a failed load skips the session init, and both
        // pointers remain null for the frees at the end.
        if (auralith_model_load_file(paths[i].c_str(), nullptr, &model) != 0 ||
            auralith_session_init(model, nullptr, &session) != 0) {
            ++failures[i];
        } else {
            std::vector<float> samples(300, 2.0f);
            auralith_token tok;
            for (int r = 0; r < 30; ++r) {
                auralith_token_init(&tok);
                // Evaluation stops at the first failure, so the score is read after the token
                // record has been filled.
                if (auralith_run(session, samples.data(), int(samples.size()), nullptr) != 0 ||
                    std::strcmp(auralith_result_text(session), texts[i]) != 0 ||
                    auralith_result_token(session, 0, &tok) != 0 || tok.score != 2.0f * float(i + 1)) {
                    ++failures[i];
                }
            }
        }
        auralith_session_free(session);
        auralith_model_free(model);
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
}

}  // namespace
