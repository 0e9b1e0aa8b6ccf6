// The single-utterance greedy loop, the token-id range check, the one-segment
// result and the context-budget filler.
#include "decode/greedy_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "decode/single_result.h"
#include "log_capture.h"
#include "model/context_budget.h"
#include "model/model.h"
#include "model/token_ids.h"
#include "runtime/env.h"
#include "runtime/session.h"

namespace {

// The end-of-text id that loop() hands to the decoder. It stops decoding and is never stored among
// the tokens, so the expected lists below leave it out.
constexpr int32_t kEos = 99;

// Stands in for a model: it answers a fixed list of tokens and records how often and at which
// positions it was asked. `next` must hold at least one token before the first step that succeeds,
// since the index is clamped to its last element.
struct Script {
    std::vector<int32_t> next;  // the token each step answers; past the end: the last one
    int calls = 0;
    std::vector<int32_t> positions;
    auralith_status fail_at = 0;  // step index (1-based) that fails with 8

    // The returned callable captures `this`, so the Script must outlive it, and calls and
    // positions add up over its use. With next = {5, 6} the third call picks index min(2, 1) = 1
    // and answers 6 again.
    auralith::GreedyStep step() {
        return [this](int32_t, int32_t pos, int32_t &out) -> auralith_status {
            ++calls;
            positions.push_back(pos);
            // The failing call is already counted and its position recorded, but `out` stays
            // unwritten. A fail_at of 0 means no step fails.
            if (fail_at && calls == fail_at) return AURALITH_STATUS_BACKEND_ERROR;
            out = next[std::min(size_t(calls - 1), next.size() - 1)];
            return AURALITH_STATUS_OK;
        };
    }
};

// The defaults leave 990 free positions, so the context ends a run only where a test passes a
// smaller n_ctx.
auralith::GreedyLoop loop(int32_t max_new, int32_t n_past = 10, int32_t n_ctx = 1000) {
    return {kEos, max_new, n_past, n_ctx, "test decode"};
}

// The first token, 4, comes from the caller and is stored without a step. Steps at positions 10,
// 11 and 12 then answer 5, 6 and the end of text.
TEST(GreedyLoop, EndsAtEndOfText) {
    auralith_session s;
    Script sc{{5, 6, kEos}};
    std::vector<int32_t> tokens = {42};  // replaced, not appended to
    EXPECT_EQ(auralith::greedy_decode(s, loop(50), 4, sc.step(), tokens), 0);
    EXPECT_EQ(tokens, (std::vector<int32_t>{4, 5, 6}));
    EXPECT_EQ(sc.positions, (std::vector<int32_t>{10, 11, 12}));
    EXPECT_FALSE(s.truncated || s.repetition);
}

TEST(GreedyLoop, AFirstEndOfTextTakesNoStep) {
    auralith_session s;
    Script sc{{5}};
    std::vector<int32_t> tokens;
    EXPECT_EQ(auralith::greedy_decode(s, loop(50), kEos, sc.step(), tokens), 0);
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(sc.calls, 0);
}

// The first token counts against the budget: three tokens need two steps, and one token needs
// none. With n_past 8 and n_ctx 10 only positions 8 and 9 are free, so two steps give three tokens
// although the budget is 50.
TEST(GreedyLoop, BudgetAndContextStopsAreTruncations) {
    struct Case {
        const char *what;
        auralith::GreedyLoop loop;
        size_t tokens;
        int calls;
        const char *note;  // the family's wording; null: the default
    } cases[] = {
        {"budget of three", loop(3), 3, 2, nullptr},
        {"budget of one", loop(1), 1, 0, nullptr},
        {"context ends first", loop(50, 8, 10), 3, 2, "decode reached the decoder context (10) before end-of-stream."},
    };
    // Not const, because a case with a note writes it into its own loop below.
    for (Case &c : cases) {
        LogCapture log;
        auralith_session s;
        Script sc{{5, 6, 7, 8, 9}};
        std::vector<int32_t> tokens;
        if (c.note) c.loop.truncation_note = c.note;
        const std::string warning =
            "test decode: output truncated at " + std::to_string(c.tokens) + " tokens — " +
            (c.note ? c.note
                    : "decode reached the generation budget before end-of-stream; the transcript may be incomplete.");
        EXPECT_EQ(auralith::greedy_decode(s, c.loop, 4, sc.step(), tokens), 18) << c.what;
        EXPECT_EQ(tokens.size(), c.tokens) << c.what;
        EXPECT_EQ(sc.calls, c.calls) << c.what;
        EXPECT_TRUE(s.truncated) << c.what;
        EXPECT_FALSE(s.repetition) << c.what;
        EXPECT_TRUE(log.contains(2, warning)) << c.what << log.joined();
    }
}

// The budget of 1000 is far off, so the guard must be what ends the run. After the first token 1,
// it fires on the 64th 7 and cuts the repeats down to one, with status 19 rather than the 18 of a
// plain truncation.
TEST(GreedyLoop, RepeatingOutputStopsWithOneCopy) {
    if (!auralith::repetition_guard_enabled()) GTEST_SKIP() << "the guard is off";
    LogCapture log;
    auralith_session s;
    Script sc{{7}};
    std::vector<int32_t> tokens;
    EXPECT_EQ(auralith::greedy_decode(s, loop(1000), 1, sc.step(), tokens), 19);
    EXPECT_EQ(tokens, (std::vector<int32_t>{1, 7}));
    EXPECT_EQ(sc.calls, 64);
    EXPECT_TRUE(s.truncated && s.repetition);
    EXPECT_TRUE(log.contains(2, "test decode: output began repeating a 1-token block")) << log.joined();
}

// Here the budget comes first: 1, the nine ids 20 to 28 and forty 3s make 50 tokens. Forty repeats
// are below the 64 that stop a run of one token, yet the tail is still trimmed. The status stays
// 18 and the repetition flag stays unset.
TEST(GreedyLoop, ARepeatingTailIsTrimmedAtTheBudget) {
    if (!auralith::repetition_guard_enabled()) GTEST_SKIP() << "the guard is off";
    auralith_session s;
    Script sc;
    for (int i = 0; i < 9; ++i) sc.next.push_back(20 + i);
    sc.next.push_back(3);  // then 3 for ever
    std::vector<int32_t> tokens;
    EXPECT_EQ(auralith::greedy_decode(s, loop(50), 1, sc.step(), tokens), 18);
    EXPECT_EQ(tokens.size(), 11u);  // ten others and one 3 of the forty
    EXPECT_EQ(tokens.back(), 3);
    EXPECT_FALSE(s.repetition);
}

// Counts the times it is asked through the user pointer and asks for an abort from the third time
// on.
bool abort_after_two(void *user) { return ++*static_cast<int *>(user) > 2; }

// The session flags last across windows, so the loop must judge its own run by something else.
// Reading them back would trim the four 7s or return a truncation status for a run that ended
// normally.
TEST(GreedyLoop, AnEarlierWindowsStopDoesNotDecideTheNext) {
    LogCapture log;
    auralith_session s;
    s.truncated = s.repetition = true;  // as an earlier window of the run left them
    Script sc{{7, 7, 7, kEos}};
    std::vector<int32_t> tokens;
    EXPECT_EQ(auralith::greedy_decode(s, loop(50), 7, sc.step(), tokens), 0);
    EXPECT_EQ(tokens, (std::vector<int32_t>{7, 7, 7, 7}));  // ended at end-of-text: nothing trimmed
    EXPECT_TRUE(s.truncated && s.repetition);
    EXPECT_FALSE(log.contains(2, "truncated")) << log.joined();
    auralith_session clean;
    Script budget{{5, 6, 7, 8, 9}};
    EXPECT_EQ(auralith::greedy_decode(clean, loop(2), 4, budget.step(), tokens), 18);
    EXPECT_TRUE(clean.truncated);
    EXPECT_FALSE(clean.repetition);
}

// Two questions are answered no and each lets one step run; the third stops the loop before step
// three. The tokens gathered so far are kept.
TEST(GreedyLoop, AbortIsAskedBeforeEachStep) {
    auralith_session s;
    int asked = 0;
    s.abort_callback = &abort_after_two;
    s.abort_user_data = &asked;
    Script sc{{5, 6, 7, 8}};
    std::vector<int32_t> tokens;
    EXPECT_EQ(auralith::greedy_decode(s, loop(50), 4, sc.step(), tokens), 13);
    EXPECT_TRUE(s.aborted);
    EXPECT_EQ(sc.calls, 2);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(tokens, (std::vector<int32_t>{4, 5, 6}));
}

// The fourth initialiser is fail_at, so step two fails. The first token and the answer of step one
// remain in the list.
TEST(GreedyLoop, AFailedStepEndsWithItsStatus) {
    auralith_session s;
    Script sc{{5, 6, 7}, 0, {}, 2};
    std::vector<int32_t> tokens;
    EXPECT_EQ(auralith::greedy_decode(s, loop(50), 4, sc.step(), tokens), 8);
    EXPECT_EQ(tokens, (std::vector<int32_t>{4, 5}));
}

// Runs with AURALITH_NO_REPETITION_GUARD=1 (a ctest entry of its own).
TEST(GreedyLoopGuardOff, RepeatsRunToTheBudget) {
    // The reverse of the skip in the guarded tests, as the setting holds for the whole process.
    // The budget of 100 lies above the 64 repeats at which the guard would stop, and the full
    // count shows that the tail is not trimmed either.
    if (auralith::repetition_guard_enabled()) GTEST_SKIP() << "needs AURALITH_NO_REPETITION_GUARD=1";
    auralith_session s;
    Script sc{{7}};
    std::vector<int32_t> tokens;
    EXPECT_EQ(auralith::greedy_decode(s, loop(100), 1, sc.step(), tokens), 18);
    EXPECT_EQ(tokens.size(), 100u);
    EXPECT_FALSE(s.repetition);
}

// A NaN is never chosen, even at index 0, where a plain comparison against the first value would
// get stuck. When all values are negative infinity the answer is still a valid id, 0.
TEST(GreedyLoop, ArgmaxTiesGoToTheLowestId) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(auralith::greedy_argmax(std::vector<float>{1, 3, 3, 2}.data(), 4), 1);
    EXPECT_EQ(auralith::greedy_argmax(std::vector<float>{nan, -2, -1, nan}.data(), 4), 2);
    EXPECT_EQ(auralith::greedy_argmax(std::vector<float>{-INFINITY, -INFINITY}.data(), 2), 0);
}

// With 10 rows the valid ids are 0 to 9, and -1 passes as an id that is not set.
TEST(TokenIds, FileIdsMustNameARow) {
    LogCapture log;
    const auralith::NamedTokenId ok[] = {{"eos_token_id", 9}, {"bos_token_id", -1}, {"blank_token_id", 0}};
    EXPECT_EQ(auralith::check_token_ids("fam", ok, 3, 10), 0);
    const auralith::NamedTokenId bad[] = {{"eos_token_id", 9}, {"blank_token_id", 10}};
    EXPECT_EQ(auralith::check_token_ids("fam", bad, 2, 10), 4);
    EXPECT_TRUE(log.contains(3, "fam: blank_token_id 10 is outside the vocabulary of 10")) << log.joined();
    // The low 32 bits of this value are zero, so narrowing it before the check would turn it into
    // the valid id 0.
    const auralith::NamedTokenId huge[] = {{"prompt piece", int64_t(1) << 40}};
    EXPECT_EQ(auralith::check_token_ids("fam", huge, 1, 10), 4);
}

// The short form drops a single space, keeps the raw text whole and gives no result for empty
// text.
TEST(OneSegmentResult, TextLosesOneLeadingSpace) {
    auralith_session s;
    auralith::set_one_segment_result(s, "  two spaces", 0, 1500);
    EXPECT_EQ(s.raw_text, "  two spaces");
    EXPECT_EQ(s.text, " two spaces");
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, s.text);
    EXPECT_EQ(s.segments[0].t1_ms, 1500);
    EXPECT_EQ(s.segments[0].speaker, 0);
    EXPECT_TRUE(s.has_result);
    EXPECT_EQ(s.code, 0);

    auralith_session empty;
    auralith::set_one_segment_result(empty, "");
    EXPECT_FALSE(empty.has_result);
    EXPECT_TRUE(empty.segments.empty());
}

// The last field of OneSegment decides whether empty text counts as no result. Text that only
// becomes empty by trimming is still a result here, as that flag is false. Collapsing also strips
// both ends, but leaves the control byte and the UTF-8 bytes alone.
TEST(OneSegmentResult, EachFamilyFormOfTheText) {
    using auralith::SegmentText;
    struct Case {
        const char *what;
        std::string raw;
        auralith::OneSegment how;
        bool result;
        std::string text;
    } cases[] = {
        {"verbatim", " a b \n", {SegmentText::verbatim, 0, 2000, false}, true, " a b \n"},
        {"one space dropped", "  a", {SegmentText::drop_leading_space, 0, 0, false}, true, " a"},
        {"trimmed", "\t a b \r\n", {SegmentText::trim, 5, 9, false}, true, "a b"},
        {"only white space", " \n", {SegmentText::trim, 0, 10, false}, true, ""},
        {"runs collapsed",
         "  a\t\x01 \n\nb\xc3\xa9  ",
         {SegmentText::collapse_space, 0, 10, false},
         true,
         "a \x01 b\xc3\xa9"},
        {"empty, still a result", "", {SegmentText::verbatim, 0, 1000, false}, true, ""},
        {"empty, no result", "", {SegmentText::verbatim, 0, 1000, true}, false, ""},
    };
    for (const Case &c : cases) {
        auralith_session s;
        s.segments.resize(3);  // a list left from before is replaced
        s.code = 4;
        auralith::set_one_segment_result(s, c.raw, c.how);
        EXPECT_EQ(s.has_result, c.result) << c.what;
        // Without a result the old segments must stay untouched, and there is no new text to
        // compare.
        if (!c.result) {
            EXPECT_EQ(s.segments.size(), 3u) << c.what;
            continue;
        }
        EXPECT_EQ(s.raw_text, c.raw) << c.what;
        EXPECT_EQ(s.text, c.text) << c.what;
        ASSERT_EQ(s.segments.size(), 1u) << c.what;
        EXPECT_EQ(s.segments[0].text, c.text) << c.what;
        EXPECT_EQ(s.segments[0].t0_ms, c.how.t0_ms) << c.what;
        EXPECT_EQ(s.segments[0].t1_ms, c.how.t1_ms) << c.what;
        EXPECT_EQ(s.segments[0].n_tokens + s.segments[0].n_words + s.segments[0].speaker, 0) << c.what;
        EXPECT_EQ(s.code, 0) << c.what;
    }
}

// Fractions are dropped: 15999 samples are 999.9 ms and give 999. At 44100 Hz a millisecond is not
// a whole number of samples, so dividing by a rounded samples-per-millisecond would miss the last
// value.
TEST(OneSegmentResult, SampleCountsInMilliseconds) {
    EXPECT_EQ(auralith::samples_to_ms(16000, 16000), 1000);
    EXPECT_EQ(auralith::samples_to_ms(15999, 16000), 999);
    EXPECT_EQ(auralith::samples_to_ms(1, 16000), 0);
    EXPECT_EQ(auralith::samples_to_ms(37, 0), 37000);  // a rate below 1 counts as 1
    // No overflow on the way: at 16 kHz a millisecond is 16 samples.
    EXPECT_EQ(auralith::samples_to_ms(std::numeric_limits<int64_t>::max(), 16000),
              std::numeric_limits<int64_t>::max() / 16);
    EXPECT_EQ(auralith::samples_to_ms(int64_t(INT32_MAX), 44100), int64_t(INT32_MAX) * 1000 / 44100);
}

// The product 2 * 8 * 128 * 28 is 57344. The second call reuses the same caps to show that the
// flag follows its argument.
TEST(ContextBudget, TheFillerSetsEveryField) {
    auralith_capabilities caps;
    EXPECT_FALSE(caps.has_context_budget);
    auralith::set_context_budget(caps, {4096, 48, 256, 80.0, 2 * 8 * 128 * 28}, false);
    EXPECT_TRUE(caps.has_context_budget);
    EXPECT_FALSE(caps.encoder_decoder);
    EXPECT_EQ(caps.context_tokens, 4096);
    EXPECT_EQ(caps.prompt_overhead_tokens, 48);
    EXPECT_EQ(caps.output_reserve_tokens, 256);
    EXPECT_DOUBLE_EQ(caps.ms_per_audio_token, 80.0);
    EXPECT_EQ(caps.kv_values_per_token, 57344);
    auralith::set_context_budget(caps, {1024, 0, 512, 80.0, 10}, true);
    EXPECT_TRUE(caps.encoder_decoder);
}

}  // namespace
