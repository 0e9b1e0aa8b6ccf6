// Long-form segmentation: the six-digit durations, the threshold, scan
// blocks, speech regions, pauses, the cut plan over scripted scans, and the
// shifted and clamped join of the passes.
#include "parakeet_longform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auralith.h"
#include "parakeet.h"
#include "parakeet_assemble.h"

namespace pk = auralith::parakeet;

namespace {

using Spans = std::vector<pk::TimeSpan>;
using Plan = std::vector<pk::SampleSpan>;

// The merge and drop thresholds are fixed at values most tests can share, and the four limits that
// shape cuts and scans are passed in. All are in seconds except sample_rate and speech_threshold.
// A test that needs another min_speech or min_gap overwrites the field afterwards.
pk::SegmenterConfig config(double max_segment, double min_segment, double min_pause, double scan_block) {
    pk::SegmenterConfig c;
    c.sample_rate = 16000.0;
    c.frame_seconds = 0.08;
    c.speech_threshold = 0.5;
    c.min_speech = 0.1;
    c.min_gap = 0.3;
    c.max_segment = max_segment;
    c.min_segment = min_segment;
    c.min_pause = min_pause;
    c.scan_block = scan_block;
    return c;
}

TEST(ParakeetLongForm, DurationsGoThroughSixDigitsAndTheThresholdIsExact) {
    // Widening 0.1f to double gives about 0.1000000015, not 0.1. Going through six significant
    // digits brings back the decimal that was written, so exact equality is meant here and the
    // next check but one shows the plain cast failing it.
    EXPECT_EQ(pk::six_digit_double(0.1f), 0.1);
    EXPECT_EQ(pk::six_digit_double(0.3f), 0.3);
    EXPECT_NE(double(0.1f), 0.1);
    pk::ParakeetHParams hp;
    hp.fe.sample_rate = 16000;
    hp.fe.hop_length = 160;
    hp.subsampling_factor = 8;
    hp.max_segment_seconds = 30.0f;
    hp.vad_min_gap_seconds = 0.1f;
    // 30 s at 16000 Hz is 480000 samples. A recording of exactly that length still fits one pass;
    // one more sample makes it long-form.
    EXPECT_FALSE(pk::needs_long_form(hp, 480000));
    EXPECT_TRUE(pk::needs_long_form(hp, 480001));
    hp.max_segment_seconds = 30.1f;
    const pk::SegmenterConfig c = pk::segmenter_config(hp);
    // One frame covers hop_length times subsampling_factor samples: 160 * 8 / 16000 = 0.08 s.
    EXPECT_DOUBLE_EQ(c.frame_seconds, 0.08);
    EXPECT_EQ(c.min_gap, 0.1);
    EXPECT_EQ(c.max_segment, 30.1);
}

TEST(ParakeetLongForm, ScanBlocksKeepTheTailFloor) {
    struct Case {
        double seconds;
        std::vector<int64_t> blocks;
    };
    // The last block is kept at 8000 samples or more by taking from the one before it. 5.4 s is
    // 86400 samples: a plain split leaves 80000 and 6400, so 1600 move over and give 78400 and
    // 8000. At 0.01 s there is no earlier block to take from, so the short block stands.
    const Case cases[] = {
        {0.0, {}},
        {0.01, {160}},
        {5.0, {80000}},
        {5.4, {78400, 8000}},
        {10.3, {80000, 76800, 8000}},
        {12.0, {80000, 80000, 32000}},
    };
    const pk::SegmenterConfig c = config(5.0, 1.0, 0.2, 5.0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.seconds);
        // Adding 0.5 rounds to the nearest sample; plain truncation could lose one when the
        // product lands just under a whole number.
        EXPECT_EQ(pk::split_scan_blocks(int64_t(k.seconds * 16000.0 + 0.5), c), k.blocks);
    }
}

TEST(ParakeetLongForm, SpeechRegionsMergeBeforeTheyDrop) {
    struct Case {
        const char *name;
        std::vector<float> probs;
        double min_speech, min_gap;
        Spans want;
    };
    const float S = 0.9f, Q = 0.1f, T = 0.5f;  // T sits on the threshold: speech
    // Frame i covers i * 0.08 to (i + 1) * 0.08 s. In the merging case one quiet frame (0.08 s) is
    // bridged, while the five after it (0.40 s) split the regions. In "merged then kept" each run
    // lasts 0.24 s, under the 0.5 s minimum, but joined across the gap they last 0.56 s; dropping
    // first would lose both.
    const Case cases[] = {
        {"silence", {Q, Q, Q}, 0.1, 0.3, {}},
        {"threshold is speech", {Q, T, Q}, 0.0, 0.0, {{0.08, 0.16}}},
        {"run to the end", {Q, S, S}, 0.1, 0.3, {{0.08, 0.24}}},
        {"gap below min_gap merges", {S, S, Q, S, Q, Q, Q, Q, Q, S}, 0.05, 0.3, {{0.0, 0.32}, {0.72, 0.8}}},
        {"gap at min_gap stays apart", {S, Q, Q, Q, Q, S}, 0.0, 0.32, {{0.0, 0.08}, {0.4, 0.48}}},
        // Each run alone is shorter than min_speech; merged they are kept.
        {"merged then kept", {S, S, S, Q, S, S, S}, 0.5, 0.3, {{0.0, 0.56}}},
        {"short alone dropped", {S, Q, Q, Q, Q, Q, S, S, S, S, S, S, S}, 0.5, 0.3, {{0.48, 1.04}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        pk::SegmenterConfig c = config(5.0, 1.0, 0.2, 5.0);
        c.min_speech = k.min_speech;
        c.min_gap = k.min_gap;
        const Spans got = pk::speech_regions_from_probs(k.probs.data(), int(k.probs.size()), c);
        // A wrong count has to end the test here, because the loop indexes both lists by the same
        // i.
        ASSERT_EQ(got.size(), k.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].first, k.want[i].first, 1e-9);
            EXPECT_NEAR(got[i].second, k.want[i].second, 1e-9);
        }
    }
}

TEST(ParakeetLongForm, PausesLieBetweenSortedRegions) {
    struct Case {
        const char *name;
        Spans regions;
        double total;
        Spans want;
    };
    // Silence before the first region and after the last counts as a pause too. Overlapping
    // regions act as one: 0.5 to 1.0 and 0.7 to 1.5 leave no pause before 1.5. In double, 1.2 -
    // 1.0 comes out slightly below 0.2, so the "exactly min_pause" case also needs the comparison
    // to tolerate rounding.
    const Case cases[] = {
        {"no speech", {}, 3.0, {{0.0, 3.0}}},
        {"no speech, shorter than a pause", {}, 0.1, {}},
        {"unsorted, overlapping", {{2.0, 2.5}, {0.5, 1.0}, {0.7, 1.5}}, 4.0, {{0.0, 0.5}, {1.5, 2.0}, {2.5, 4.0}}},
        {"exactly min_pause counts", {{0.0, 1.0}, {1.2, 2.0}}, 2.0, {{1.0, 1.2}}},
        {"shorter gap is no pause", {{0.0, 1.0}, {1.15, 2.0}}, 2.1, {}},
    };
    const pk::SegmenterConfig c = config(5.0, 1.0, 0.2, 5.0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Spans got = pk::pauses_between_regions(k.regions, c, k.total);
        ASSERT_EQ(got.size(), k.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].first, k.want[i].first, 1e-9);
            EXPECT_NEAR(got[i].second, k.want[i].second, 1e-9);
        }
    }
}

// A scan that hears the given speech (seconds of the whole recording) in
// every block, and counts its calls.
struct ScriptedScan {
    Spans speech;
    int calls = 0;
    // The zero-based call that fails; -1 never matches, so by default every scan succeeds.
    int fail_at = -1;
    // The returned function holds a pointer to this object, so the object must outlive it, and
    // copies of the function share one call count.
    pk::ScanFunction function() {
        return [this](int64_t first, int64_t count, Spans &out) {
            out.clear();
            // The count goes up before the failure returns, so a failing call is counted as well.
            if (calls++ == fail_at) return AURALITH_STATUS_ABORTED;
            const double a = double(first) / 16000.0, b = double(first + count) / 16000.0;
            for (const pk::TimeSpan &s : speech) {
                // Speech is clipped to the block and then made relative to its start. For the
                // block from 10 s to 20 s, speech at 12 to 14 s is reported as 2 to 4 s.
                const double s0 = std::max(s.first, a), s1 = std::min(s.second, b);
                if (s1 > s0) out.emplace_back(s0 - a, s1 - a);
            }
            return AURALITH_STATUS_OK;
        };
    }
};

TEST(ParakeetLongForm, CutPlanFallsIntoPausesAndSkipsSilence) {
    struct Case {
        const char *name;
        int64_t samples;
        Spans speech;
        Plan want;
        int calls;
    };
    const int64_t sec = 16000;
    // With the pause at 6 to 7 s the cut falls at 6.5 s, sample 104000; the next segment finds no
    // pause and runs the full 10 s to 264000, leaving 136000. In the silence case the one segment
    // kept runs from 9 s to 17 s, around the speech at 12 to 14 s.
    const Case cases[] = {
        {"nothing", 0, {}, {}, 0},
        {"up to the maximum: one segment, no scan", 10 * sec, {}, {{0, 10 * sec}}, 0},
        {"no pause: cut at the maximum",
         25 * sec,
         {{0.0, 25.0}},
         {{0, 10 * sec}, {10 * sec, 10 * sec}, {20 * sec, 5 * sec}},
         3},
        {"cut in the middle of the pause",
         25 * sec,
         {{0.0, 6.0}, {7.0, 25.0}},
         {{0, 104000}, {104000, 10 * sec}, {264000, 136000}},
         3},
        {"silence is skipped, silent remainder dropped", 25 * sec, {{12.0, 14.0}}, {{144000, 128000}}, 3},
        {"remainder under 320 samples dropped",
         20 * sec + 100,
         {{0.0, 30.0}},
         {{0, 10 * sec}, {10 * sec, 10 * sec}},
         3},
    };
    const pk::SegmenterConfig c = config(10.0, 2.0, 0.5, 10.0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedScan scan{k.speech};
        // The plan starts with a junk entry, so a planner that appended without clearing its
        // output would fail.
        Plan got{{7, 7}};
        ASSERT_EQ(pk::plan_long_form_segments(k.samples, c, scan.function(), got), AURALITH_STATUS_OK);
        EXPECT_EQ(got, k.want);
        // The count pins the cost: one scan per block, and none when the recording fits a single
        // segment.
        EXPECT_EQ(scan.calls, k.calls);
    }
}

TEST(ParakeetLongForm, CutPlanStopsAtAFailingScan) {
    const pk::SegmenterConfig c = config(10.0, 2.0, 0.5, 10.0);
    ScriptedScan scan{{{0.0, 25.0}}};
    scan.fail_at = 1;
    Plan got;
    EXPECT_EQ(pk::plan_long_form_segments(25 * 16000, c, scan.function(), got), AURALITH_STATUS_ABORTED);
    // The second call fails and a third block is left, so a count of 2 shows that the planner
    // neither retries nor goes on.
    EXPECT_EQ(scan.calls, 2);
}

auralith::TokenItem token(int32_t id, int64_t t0, int64_t t1, int32_t word) {
    auralith::TokenItem t;
    t.id = id;
    t.t0_ms = t0;
    t.t1_ms = t1;
    t.word = word;
    return t;
}

// One pass's result: two tokens in one word in one segment.
void fill_pass(auralith_session &s, const std::string &text, int64_t t0, int64_t t1) {
    // The tokens meet at t0 + 40, so t1 has to lie beyond that for the second one to have a
    // length.
    s.tokens = {token(1, t0, t0 + 40, 0), token(2, t0 + 40, t1, 0)};
    auralith::WordItem w;
    w.text = text;
    w.t0_ms = t0;
    w.t1_ms = t1;
    w.n_tokens = 2;
    s.words = {w};
    auralith::SegmentItem g;
    g.text = text;
    g.t0_ms = t0;
    g.t1_ms = t1;
    g.n_words = 1;
    g.n_tokens = 2;
    s.segments = {g};
    s.text = text;
    s.raw_text = text;
}

TEST(ParakeetLongForm, JoinShiftsClampsAndRenumbers) {
    pk::LongFormJoin join;
    auralith_session pass;
    fill_pass(pass, "one", 100, 500);
    pk::join_pass(join, pass, 16000, 16000, 16000.0);  // 1000..2000 ms
    {
        // An empty pass must leave no trace: no segment, no shift in the indices and no second
        // space in the joined text.
        auralith_session silent;  // a pass that heard nothing
        pk::join_pass(join, silent, 40000, 8000, 16000.0);
    }
    // Refilling assigns every list and text the join reads, so nothing of the first pass carries
    // over.
    fill_pass(pass, "two", 300, 900);
    pk::join_pass(join, pass, 48000, 8000, 16000.0);  // 3000..3500 ms: 900 past the end

    EXPECT_EQ(join.text, "one two");
    EXPECT_EQ(join.raw_text, "one two");
    ASSERT_EQ(join.tokens.size(), 4u);
    ASSERT_EQ(join.words.size(), 2u);
    ASSERT_EQ(join.segments.size(), 2u);
    EXPECT_EQ(join.tokens[0].t0_ms, 1100);
    EXPECT_EQ(join.tokens[1].t1_ms, 1500);
    EXPECT_EQ(join.tokens[2].t0_ms, 3300);
    EXPECT_EQ(join.tokens[3].t0_ms, 3340);
    EXPECT_EQ(join.tokens[3].t1_ms, 3500);
    // Each pass numbers its words, tokens and segments from 0. After the join they must index the
    // joined lists, so the second pass moves up by the one segment, one word and two tokens
    // already there.
    EXPECT_EQ(join.tokens[3].segment, 1);
    EXPECT_EQ(join.tokens[3].word, 1);
    EXPECT_EQ(join.words[1].segment, 1);
    EXPECT_EQ(join.words[1].first_token, 2);
    EXPECT_EQ(join.words[1].t1_ms, 3500);
    EXPECT_EQ(join.segments[1].first_word, 1);
    EXPECT_EQ(join.segments[1].first_token, 2);
    EXPECT_EQ(join.segments[1].t0_ms, 3300);
    EXPECT_EQ(join.segments[1].t1_ms, 3500);
}

TEST(ParakeetLongForm, GranularityTrimsTheJoinedResult) {
    struct Case {
        int32_t g;
        size_t tokens, words;
        int64_t seg_t1;
        int32_t seg_words, seg_tokens, word_tokens;
    };
    // The segment survives at every level, but NONE also clears its times. Counts follow what is
    // left: at WORD the token list is empty, so the word and the segment both report 0 tokens. A
    // word_tokens of -1 marks rows with no word to look at.
    const Case cases[] = {
        {AURALITH_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, -1},
        {AURALITH_TIMESTAMPS_SEGMENT, 0, 0, 500, 0, 0, -1},
        {AURALITH_TIMESTAMPS_WORD, 0, 1, 500, 1, 0, 0},
        {AURALITH_TIMESTAMPS_TOKEN, 2, 1, 500, 1, 2, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.g);
        auralith_session s;
        fill_pass(s, "one", 100, 500);
        pk::trim_to_granularity(s.tokens, s.words, s.segments, k.g);
        EXPECT_EQ(s.tokens.size(), k.tokens);
        ASSERT_EQ(s.words.size(), k.words);
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].t1_ms, k.seg_t1);
        EXPECT_EQ(s.segments[0].n_words, k.seg_words);
        EXPECT_EQ(s.segments[0].n_tokens, k.seg_tokens);
        // The guard keeps words[0] from being read when the list is empty.
        if (k.word_tokens >= 0) EXPECT_EQ(s.words[0].n_tokens, k.word_tokens);
    }
}

}  // namespace
