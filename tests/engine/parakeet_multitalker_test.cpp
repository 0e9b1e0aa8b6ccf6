// Multi-talker transcription: the rules (active speakers, kept frames, time
// remap, turns, merge, chunk and diarizer geometry), then whole runs of a tiny
// speaker-kernel model through the C interface, on a scripted diarizer that
// fills the activity matrix from a table and on the embedded Sortformer.
#include "parakeet_multitalker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auralith.h"
#include "dump_stages.h"
#include "engine_handles.h"
#include "env_guard.h"
#include "log_capture.h"
#include "parakeet.h"
#include "parakeet_decoder.h"
#include "parakeet_fixture.h"
#include "parakeet_stream.h"
#include "sortformer_fixture.h"
#include "temp_dir.h"

namespace pt = parakeet_test;
namespace pk = auralith::parakeet;
namespace sft = sortformer_test;

namespace {

using engine_test::ModelPtr;
using engine_test::SessionPtr;

// Frames x speakers from rows of speaker columns.
struct Table {
    // The member functions divide by and index with this count, so it has to be set before them
    // and stay nonzero; `activity` overwrites it together with the rows.
    int32_t speakers = 4;
    std::vector<float> probs;
    // Integer division: a trailing partial row would be dropped silently. `activity` sizes `probs`
    // as frames times speakers, so 13 frames of 4 columns give 52 values and back to 13.
    int32_t frames() const { return int32_t(probs.size()) / speakers; }
    // The view borrows the pointer of `probs` and owns nothing, so the table has to outlive it. A
    // temporary table works as an argument because it lives until the end of the full expression.
    pk::ActivityView view() const { return {probs.data(), frames(), speakers}; }
};

// `frames` rows where column s reads p over [from, to) and 0.1 elsewhere.
Table activity(int32_t frames, std::vector<std::tuple<int32_t, int32_t, int32_t, float>> runs, int32_t speakers = 4) {
    // Runs are applied in the order given, so where two of them overlap on one column the later
    // one wins. No bounds are checked: a run must stay within `frames` and `speakers`.
    Table t;
    t.speakers = speakers;
    // The 0.1 floor lies well below the 0.5 that the tests treat as the threshold, so a frame
    // outside the listed runs counts as silence.
    t.probs.assign(size_t(frames) * size_t(speakers), 0.1f);
    for (const auto &[s, from, to, p] : runs)
        for (int32_t f = from; f < to; ++f) t.probs[size_t(f) * size_t(speakers) + size_t(s)] = p;
    return t;
}

TEST(ParakeetMultitalkerRules, ActiveSpeakersKeptFramesAndTurns) {
    // Column 0 talks in frames 0-3 and 8-9, column 2 in 4-7, column 1 only
    // touches the threshold, column 3 only in the last frame.
    const Table t =
        activity(13, {{0, 0, 4, 0.9f}, {0, 8, 10, 0.7f}, {2, 4, 8, 0.8f}, {1, 2, 6, 0.5f}, {3, 12, 13, 0.6f}});
    // Talking means strictly above 0.5. Column 1 peaks at exactly 0.5 and is left out, while a
    // single frame at 0.6 is enough to bring in column 3. The list holds 0-based columns in
    // ascending order.
    EXPECT_EQ(pk::active_speakers(t.view()), (std::vector<int32_t>{0, 2, 3}));
    // The background of column 0 is 1 where another listed column talks: frames 4-7 from column 2
    // and frame 12 from column 3. Column 0's own frames 0-3 and 8-9 stay 0.
    EXPECT_EQ(pk::background_activity(t.view(), {0, 2, 3}, 0),
              (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1}));

    // `speaker` is a 0-based column and `chunk` a length in diarizer frames. First row: column 0
    // talks in chunks 0, 1 and 4 of two frames, each also keeps the chunk after it, so chunks 0-2
    // and 4-5 remain, which are frames 0-5 and 8-11.
    struct Kept {
        int32_t speaker, chunk;
        std::vector<int32_t> want;
    } kept[] = {
        // A chunk is kept when the speaker talks in it or in the one before.
        {0, 2, {0, 1, 2, 3, 4, 5, 8, 9, 10, 11}},
        {2, 2, {4, 5, 6, 7, 8, 9}},
        // The last chunk kept brings the index past the frames.
        {3, 2, {12, 13}},
        {3, 4, {12, 13}},
        {1, 2, {}},
        {0, 13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
    };
    for (const Kept &k : kept) {
        SCOPED_TRACE(std::to_string(k.speaker) + " by " + std::to_string(k.chunk));
        // The matrix has rows 0-12, yet the list may end with 13. For column 3 by 4, chunk 3 would
        // span frames 12-15 and is cut after 13, so code that uses these indices on the matrix has
        // to allow for one past the last row.
        EXPECT_EQ(pk::kept_frames(t.view(), k.speaker, k.chunk), k.want);
    }

    std::vector<auralith::SpeakerTurnItem> turns;
    // Turns come out grouped by column and then by time, not sorted by start: speaker 1's second
    // turn at 640 ms precedes speaker 3's at 320 ms. Speaker numbers are the column plus one.
    pk::turns_from_activity(t.view(), turns, 80.0);
    struct Turn {
        int64_t t0, t1;
        // Column 3's single frame 12 gives 12 * 80 = 960 to 13 * 80 = 1040 ms, so the end is
        // exclusive and a one-frame turn still has a length.
        int32_t speaker;
    } want[] = {{0, 320, 1}, {640, 800, 1}, {320, 640, 3}, {960, 1040, 4}};
    ASSERT_EQ(turns.size(), std::size(want));
    for (size_t i = 0; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i].t0_ms, want[i].t0) << i;
        EXPECT_EQ(turns[i].t1_ms, want[i].t1) << i;
        EXPECT_EQ(turns[i].speaker, want[i].speaker) << i;
        // A turn made from the matrix carries no score, which is marked by NaN. NaN compares
        // unequal to itself, hence the isnan test in place of an equality.
        EXPECT_TRUE(std::isnan(turns[i].score)) << i;
    }
    // Times round half away from zero.
    turns.clear();
    // One talking frame at 62.5 ms per frame runs from 62.5 to 125 ms. Rounding half to even would
    // give 62 for the start; the expected value is 63.
    pk::turns_from_activity(activity(3, {{0, 1, 2, 0.9f}}, 1).view(), turns, 62.5);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].t0_ms, 63);
    EXPECT_EQ(turns[0].t1_ms, 125);
    // Nobody above the threshold: no speaker, no turn.
    turns.clear();
    // Column 1 sits on the threshold in all five frames, which checks the strict comparison in
    // both functions over a whole table.
    const Table quiet = activity(5, {{1, 0, 5, 0.5f}});
    EXPECT_TRUE(pk::active_speakers(quiet.view()).empty());
    pk::turns_from_activity(quiet.view(), turns, 80.0);
    EXPECT_TRUE(turns.empty());
}

TEST(ParakeetMultitalkerRules, KeptTimesMapBackToTheUtterance) {
    // Compacted frame i stands for utterance frame kept[i], at 80 ms per frame. The list begins at
    // 6 so that an unmapped time cannot pass by accident.
    const std::vector<int32_t> kept = {6, 7, 8, 9};
    struct Case {
        // A start maps through the frame it falls in, an end through the frame of its last
        // millisecond, and then to that frame's end. For 79-81, the start is in compacted frame 0,
        // giving 6 * 80 = 480, and millisecond 80 is in frame 1, giving (7 + 1) * 80 = 640.
        int64_t t0, t1, want0, want1;
    } cases[] = {
        {0, 80, 480, 560},     // compacted frame 0 is frame 6
        {80, 160, 560, 640},   // frame 1 is 7
        {240, 320, 720, 800},  // the last kept frame
        {400, 480, 720, 800},  // past the list: the last entry
        {1, 1, 480, 560},      // within the first millisecond of frame 0
        {79, 81, 480, 640},    // end 81 reaches into frame 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.t0) + "-" + std::to_string(c.t1));
        // The same times go into a token, a word and a segment, since one call remaps the three
        // lists in place and has to treat them alike.
        std::vector<auralith::TokenItem> tokens(1);
        tokens[0].t0_ms = c.t0;
        tokens[0].t1_ms = c.t1;
        std::vector<auralith::WordItem> words(1);
        words[0].t0_ms = c.t0;
        words[0].t1_ms = c.t1;
        std::vector<auralith::SegmentItem> segments(1);
        segments[0].t0_ms = c.t0;
        segments[0].t1_ms = c.t1;
        pk::remap_kept_times(tokens, words, segments, kept, 80);
        for (auto [a, b] : {std::pair(tokens[0].t0_ms, tokens[0].t1_ms), std::pair(words[0].t0_ms, words[0].t1_ms),
                            std::pair(segments[0].t0_ms, segments[0].t1_ms)}) {
            EXPECT_EQ(a, c.want0);
            EXPECT_EQ(b, c.want1);
        }
    }
}

// A speaker's result of `n` one-token words starting at t0 every 80 ms.
pk::SpeakerResult speaker_result(int32_t column, int64_t t0, int32_t n, const std::string &word) {
    // Indices in the result are local to the speaker and start at 0, which is what the merge has
    // to shift. `column` is 0-based and becomes speaker column + 1 in the merged segments.
    pk::SpeakerResult r;
    r.column = column;
    auralith::SegmentItem seg;
    seg.t0_ms = t0;
    seg.t1_ms = t0 + 80 * n;
    // One token per word keeps both counts equal, so a word and its token share the same index i
    // throughout.
    seg.n_words = seg.n_tokens = n;
    for (int32_t i = 0; i < n; ++i) {
        auralith::TokenItem t;
        t.id = i;
        t.piece = word;
        t.t0_ms = t0 + 80 * i;
        t.t1_ms = t.t0_ms + 80;
        t.word = i;
        r.tokens.push_back(t);
        auralith::WordItem w;
        w.text = word;
        w.t0_ms = t.t0_ms;
        w.t1_ms = t.t1_ms;
        w.first_token = i;
        w.n_tokens = 1;
        r.words.push_back(w);
        seg.text += (i ? " " : "") + word;
    }
    r.segments.push_back(seg);
    r.text = seg.text;
    // The raw text keeps a leading space that the plain text lacks; the merge test uses this to
    // tell which of the two was joined.
    r.raw_text = " " + seg.text;
    return r;
}

TEST(ParakeetMultitalkerRules, TheMergeOrdersSegmentsByStartAndReindexes) {
    auralith_session s;
    // Leftovers of an earlier run: the merge has to replace the text and drop the two turns rather
    // than add to them.
    s.text = "stale";
    s.speaker_turns.resize(2);
    // The results are in column order but not in start order: column 0 starts at 400 ms and column
    // 1 at 0. Column 3 ties with column 0 to pin down the order of equal starts.
    std::vector<pk::SpeakerResult> results = {speaker_result(0, 400, 2, "late"), speaker_result(1, 0, 3, "early"),
                                              speaker_result(3, 400, 1, "tie")};
    // Column 1's second segment starts between the others.
    pk::SpeakerResult &r1 = results[1];
    auralith::SegmentItem second;
    second.t0_ms = 200;
    second.t1_ms = 280;
    // Local index 3, as column 1's first segment holds words and tokens 0-2. The token and word
    // below point back to segment 1 in the same local numbering.
    second.first_word = 3;
    second.n_words = 1;
    second.first_token = 3;
    second.n_tokens = 1;
    second.text = "mid";
    auralith::TokenItem t;
    t.piece = "mid";
    t.t0_ms = 200;
    t.t1_ms = 280;
    t.word = 3;
    t.segment = 1;
    r1.tokens.push_back(t);
    auralith::WordItem w;
    w.text = "mid";
    w.first_token = 3;
    w.n_tokens = 1;
    w.segment = 1;
    r1.words.push_back(w);
    r1.segments.push_back(second);
    // The segments of the different speakers are interleaved, so the words and tokens of one
    // speaker do not stay contiguous in time order and their indices have to be rewritten per
    // segment.
    pk::merge_speaker_results(s, results);

    struct Seg {
        int64_t t0;
        // Expected positions are running sums over the merged order: 3 items, then 1, then 2, then
        // 1, so the segments begin at 0, 3, 4 and 6.
        int32_t speaker, first_word, n_words, first_token, n_tokens;
        const char *text;
    } want[] = {
        {0, 2, 0, 3, 0, 3, "early early early"},
        {200, 2, 3, 1, 3, 1, "mid"},
        // Equal starts keep speaker order.
        {400, 1, 4, 2, 4, 2, "late late"},
        {400, 4, 6, 1, 6, 1, "tie"},
    };
    ASSERT_EQ(s.segments.size(), std::size(want));
    for (size_t i = 0; i < s.segments.size(); ++i) {
        SCOPED_TRACE(i);
        const auralith::SegmentItem &g = s.segments[i];
        EXPECT_EQ(g.t0_ms, want[i].t0);
        EXPECT_EQ(g.speaker, want[i].speaker);
        EXPECT_EQ(g.first_word, want[i].first_word);
        EXPECT_EQ(g.n_words, want[i].n_words);
        EXPECT_EQ(g.first_token, want[i].first_token);
        EXPECT_EQ(g.n_tokens, want[i].n_tokens);
        EXPECT_EQ(g.text, want[i].text);
        // Checks that the links agree in both directions: a token names its segment and word, the
        // word names the same segment and its first token. With one token per word, that first
        // token has to be k itself.
        for (int32_t k = g.first_token; k < g.first_token + g.n_tokens; ++k) {
            EXPECT_EQ(s.tokens[size_t(k)].segment, int32_t(i));
            const int32_t wi = s.tokens[size_t(k)].word;
            EXPECT_GE(wi, g.first_word);
            EXPECT_LT(wi, g.first_word + g.n_words);
            EXPECT_EQ(s.words[size_t(wi)].first_token, k);
            EXPECT_EQ(s.words[size_t(wi)].segment, int32_t(i));
        }
    }
    EXPECT_EQ(s.tokens.size(), 7u);
    EXPECT_EQ(s.words.size(), 7u);
    EXPECT_EQ(s.text, "early early early mid late late tie");
    // A speaker's raw text once, at its first segment.
    EXPECT_EQ(s.raw_text, " early early early  late late  tie");
    EXPECT_TRUE(s.speaker_turns.empty());
}

// Holds just the fields that chunking reads in these tests, with the subsampling factor fixed at
// 8: eight feature frames make one encoder frame.
pk::ParakeetHParams chunk_hp(int32_t R, int32_t first, int32_t P, int32_t drop) {
    pk::ParakeetHParams hp;
    hp.att_context_right = R;
    hp.subsampling_factor = 8;
    hp.sampling_frames_first = first;
    hp.pre_encode_cache_size = P;
    hp.drop_extra_pre_encoded = drop;
    return hp;
}

TEST(ParakeetMultitalkerRules, ChunksFollowTheStreamingKeys) {
    using C = pk::MultitalkerChunk;
    // First row traced: the first chunk is 1 + 8 * 1 = 9 frames, later ones add 8 * (1 + 1) = 16
    // fresh frames and begin 9 before the previous end. After 89 just 12 of the 101 frames remain,
    // so the last chunk is 80-101 with `fresh` 12.
    struct Case {
        const char *what;
        pk::ParakeetHParams hp;
        int32_t n_frames;
        // Fields are begin, end, fresh and drop. Except in the first chunk, end - begin is fresh
        // plus the repeated frames; the first has nothing before it to repeat, so it drops nothing
        // either.
        std::vector<C> want;
    } cases[] = {
        {"first chunk, then chunks of g(R+1) with P repeated frames",
         chunk_hp(1, 1, 9, 2),
         101,
         {{0, 9, 9, 0},
          {0, 25, 16, 2},
          {16, 41, 16, 2},
          {32, 57, 16, 2},
          {48, 73, 16, 2},
          {64, 89, 16, 2},
          {80, 101, 12, 2}}},
        {"a short utterance is one chunk", chunk_hp(1, 1, 9, 2), 7, {{0, 7, 7, 0}}},
        {"ends exactly on a chunk", chunk_hp(0, 1, 0, 0), 17, {{0, 1, 1, 0}, {1, 9, 8, 0}, {9, 17, 8, 0}}},
        {"R = 13", chunk_hp(13, 9, 9, 2), 150, {{0, 113, 113, 0}, {104, 150, 37, 2}}},
        {"no frames", chunk_hp(1, 1, 9, 2), 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A final chunk is shortened to the frames left, not padded: with R = 13 the first takes 9
        // + 8 * 13 = 113 of 150 frames and the second the remaining 37. When the input ends
        // exactly on a boundary, as at 17, no empty chunk follows.
        const std::vector<C> got = pk::multitalker_chunks(c.hp, c.n_frames);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].begin, c.want[i].begin) << i;
            EXPECT_EQ(got[i].end, c.want[i].end) << i;
            EXPECT_EQ(got[i].fresh, c.want[i].fresh) << i;
            EXPECT_EQ(got[i].drop, c.want[i].drop) << i;
        }
    }
}

TEST(ParakeetMultitalkerRules, GeometryThatCannotChunkIsRefusedWithItsValues) {
    // Each row breaks one limit: a negative right context, a first chunk of zero length, a
    // negative first count, a negative cache, a negative drop, and a right context too large to
    // accept. A zero cache and zero drop are fine by themselves, as the chunk test above uses
    // them.
    struct Case {
        pk::ParakeetHParams hp;
        const char *values;
    } cases[] = {
        {chunk_hp(-1, 1, 9, 2), "att_context_right=-1, subsampling_factor=8, sampling_frames_first=1"},
        {chunk_hp(0, 0, 0, 0), "att_context_right=0, subsampling_factor=8, sampling_frames_first=0"},
        {chunk_hp(1, -3, 0, 0), "sampling_frames_first=-3"},
        {chunk_hp(1, 1, -1, 0), "pre_encode_cache_size=-1"},
        {chunk_hp(1, 1, 9, -2), "drop_extra_pre_encoded=-2"},
        {chunk_hp(1 << 20, 1, 9, 2), "att_context_right=1048576"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.values);
        // A new capture per row, so a message from an earlier geometry cannot satisfy the search
        // for this one.
        LogCapture log;
        EXPECT_EQ(pk::check_multitalker_geometry(c.hp), AURALITH_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet multitalker: streaming geometry cannot chunk"))
            << log.joined();
        EXPECT_NE(log.joined().find(c.values), std::string::npos) << log.joined();
        // The chunk list is empty for the same geometries, so a caller that iterates without
        // checking first gets no chunks instead of a loop that cannot advance.
        EXPECT_TRUE(pk::multitalker_chunks(c.hp, 100).empty());
    }
    EXPECT_EQ(pk::check_multitalker_geometry(chunk_hp(1, 1, 9, 2)), AURALITH_STATUS_OK);
}

TEST(ParakeetMultitalkerRules, TheDiarizerChunksLineUpWithTheEncoder) {
    // The diarizer's own streaming settings and the environment variables below are set to values
    // that differ from the expected ones, so the checks fail if any of them leaks into the
    // multi-talker configuration.
    auralith::SortformerDiarizer d;
    d.shp.stream_chunk_len = 40;
    d.shp.stream_fifo_len = 7;
    EnvGuard env;
    env.set("AURALITH_SORTFORMER_STREAM_CHUNK_LEN", "3");
    env.set("AURALITH_SORTFORMER_STREAM_LC", "2");
    env.set("AURALITH_SORTFORMER_STREAM_RC", "5");
    const auralith::SortformerStreamConfig c = pk::multitalker_diarizer_config(d, chunk_hp(13, 9, 9, 2));
    // R + 1 = 14 diarizer frames per chunk, the same as the encoder frames of a chunk. Without
    // matching lengths, row i of the activity matrix would not describe encoder frame i.
    EXPECT_EQ(c.chunk_len, 14);
    EXPECT_EQ(c.left_context, 0);
    EXPECT_EQ(c.right_context, 0);
    EXPECT_EQ(c.fifo_len, 188);
    EXPECT_EQ(c.spkcache_len, 188);
    EXPECT_EQ(c.spkcache_update_period, 188);
    // 113 feature frames, the same first chunk that the "R = 13" row of the chunk test expects
    // from the encoder side. The overlap and drop below follow the same keys.
    EXPECT_EQ(c.first_chunk_frames, 13 * 8 + 9);
    EXPECT_EQ(c.overlap_frames, 9);
    EXPECT_EQ(c.drop_frames, 2);
}

// The streaming keys of the tiny model: R = 1, first chunk 1 + 8 frames,
// 9 repeated frames and 2 pre-encoded frames dropped from the second on.
constexpr int32_t kRight = 1;
// Encoder frames per chunk: 2, or 160 ms at 80 ms per frame. Expected times in the tests below are
// built from it.
constexpr int32_t kChunk = kRight + 1;

pt::Dims speaker_dims(bool background = true) {
    pt::Dims d;
    d.head = pt::kRnnt;
    // The result replaces `d`, so the head has to be chosen before this call; the kernel flags are
    // set on what comes back.
    d = pt::cache_aware(d, 4, kRight);
    d.spk_kernels = true;
    d.bg_kernel = background;
    return d;
}

// The speaker-kernel model with the diarizer embedded; `rigged`: every
// decoded frame emits its tokens whatever the encoder says.
void fill_speaker_model(pt::ParakeetFile &f, bool rigged, uint32_t seed, pt::Head head = pt::kRnnt,
                        bool background = true) {
    pt::Dims d = speaker_dims(background);
    d.head = head;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, seed);
    gguf_context *k = f.keys();
    // These keys have to agree with `kRight` and the expected times below: with R = 1 they give a
    // first chunk of 1 + 8 = 9 feature frames and 16 fresh ones after it.
    gguf_set_val_i32(k, "stt.parakeet.encoder.streaming.sampling_frames_first", 1);
    gguf_set_val_i32(k, "stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
    gguf_set_val_i32(k, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
    // Has to follow `fill_model`, which writes the head's tensors that the rigging is meant to
    // override.
    if (rigged) pt::rig_head(f, d);
    gguf_set_val_bool(k, "stt.parakeet.diarizer.embedded", true);
    sft::Dims sd;
    // The diarizer gets the encoder's mel count, so both networks in the file are built for the
    // same feature width.
    sd.num_mels = d.num_mels;
    sft::set_keys(k, sd, false);
    // The tensor prefix keeps the diarizer's names apart from the recognizer's in the one file,
    // and the seed is shifted so that the two are not filled from the same sequence.
    sft::add_tensors(f, sd, "sortformer.", seed + 1);
}

// Installs a table as the diarizer for one scope.
struct ScriptedTable {
    explicit ScriptedTable(const Table &t, auralith_status status = AURALITH_STATUS_OK) {
        // The callback captures the table and the status by value, so a temporary table may be
        // passed to the constructor and need not outlive it.
        pk::set_scripted_diarizer_for_test(
            [t, status](int32_t, int32_t speakers, std::vector<float> &probs, int32_t &rows) {
                // Catches a model whose diarizer has another number of columns, for which the
                // table's rows would be read with the wrong stride.
                EXPECT_EQ(speakers, t.speakers);
                probs = t.probs;
                rows = t.frames();
                // The table is filled in even when `status` is a failure, so a caller has to look
                // at the status and not at whether rows arrived.
                return status;
            });
    }
    // Clears the hook instead of restoring an earlier one, so two of these must not be nested.
    // After it, runs go to the embedded diarizer again.
    ~ScriptedTable() { pk::set_scripted_diarizer_for_test(nullptr); }
};

// Serves for both transcript segments and speaker turns, so a test can compare either list in one
// step. `speaker` is the 1-based number of the C interface, a column plus one.
struct Segment {
    int64_t t0, t1;
    int32_t speaker;
    bool operator==(const Segment &) const = default;
};
// Lets GoogleTest print readable values when two lists differ.
std::ostream &operator<<(std::ostream &o, const Segment &s) {
    return o << "{" << s.t0 << ", " << s.t1 << ", spk " << s.speaker << "}";
}
std::vector<Segment> segments_of(auralith_session *s) {
    std::vector<Segment> out;
    for (int i = 0; i < auralith_result_segment_count(s); ++i) {
        auralith_segment g;
        auralith_segment_init(&g);
        // EXPECT and not ASSERT, because the fatal macros return void and cannot be used in a
        // function that returns a value.
        EXPECT_EQ(auralith_result_segment(s, i, &g), AURALITH_STATUS_OK);
        out.push_back({g.t0_ms, g.t1_ms, g.speaker});
    }
    return out;
}
std::vector<Segment> turns_of(auralith_session *s) {
    std::vector<Segment> out;
    for (int i = 0; i < auralith_result_speaker_turn_count(s); ++i) {
        auralith_speaker_turn t;
        auralith_speaker_turn_init(&t);
        EXPECT_EQ(auralith_result_speaker_turn(s, i, &t), AURALITH_STATUS_OK);
        out.push_back({t.t0_ms, t.t1_ms, t.speaker});
    }
    return out;
}

class ParakeetMultitalker : public testing::Test {
protected:
    void SetUp() override {
        // Cleared before any run, since values inherited from the shell would change the road or
        // the supervision that the tests take for granted.
        env.unset("AURALITH_MULTITALKER_OFFLINE");
        env.unset("AURALITH_MULTITALKER_MODE");
        pt::ParakeetFile f;
        // The rigged head emits on each decoded frame whatever the weights say, so segment times
        // and token counts depend on the frames chosen for a speaker and on nothing learned.
        fill_speaker_model(f, true, 21);
        ASSERT_EQ(engine_test::load_file(f, dir, model, "mt.gguf"), AURALITH_STATUS_OK);
        session = engine_test::open_session(model.get());
        auralith_run_params_init(&params);
        params.diarize = 2;
    }
    auralith_status run() { return auralith_run(session.get(), audio.data(), int(audio.size()), &params); }
    // The tests look at the engine's internal stream state, which the C handle does not expose.
    // The cast holds because the fixture's model is a Parakeet one.
    pk::ParakeetSession &ps() { return *static_cast<pk::ParakeetSession *>(session.get()); }

    EnvGuard env;
    TempDir dir;
    // Members are destroyed in reverse order: the session goes before the model it was opened on,
    // and the model before the directory that holds its file.
    ModelPtr model;
    SessionPtr session;
    auralith_run_params params;
    // One second: 13 diarizer frames of 80 ms, 7 chunks of two encoder frames.
    std::vector<float> audio = pt::test_audio(16000);
};

TEST_F(ParakeetMultitalker, NobodyAboveTheThresholdGivesAnEmptyResult) {
    for (const char *offline : {"", "1"}) {
        SCOPED_TRACE(offline);
        // The first pass relies on `SetUp` having unset the variable, and the second leaves it set
        // until the fixture's guard goes away.
        if (*offline) env.set("AURALITH_MULTITALKER_OFFLINE", offline);
        // Column 0 stays on the threshold and column 2 just below it, so the list of speakers is
        // empty although the matrix is not.
        const ScriptedTable script(activity(13, {{0, 0, 13, 0.5f}, {2, 3, 9, 0.49f}}));
        ASSERT_EQ(run(), AURALITH_STATUS_OK);
        EXPECT_EQ(auralith_result_kind(session.get()), 0);
        EXPECT_EQ(auralith_result_segment_count(session.get()), 0);
        EXPECT_EQ(auralith_result_token_count(session.get()), 0);
        EXPECT_EQ(auralith_result_speaker_turn_count(session.get()), 0);
        EXPECT_STREQ(auralith_result_text(session.get()), "");
        // Silence counts as a finished run: the session holds an empty result, which differs from
        // having none.
        EXPECT_TRUE(session->has_result);
        // With no speaker to decode, neither the recognizer's features nor its decoder take any
        // time, which shows that the run ends right after diarization.
        EXPECT_EQ(session->t_features_us, 0);
        EXPECT_EQ(session->t_decoder_us, 0);
    }
}

// Column 2 talks first (diarizer frames 0-3, chunks 0 and 1), column 0 in
// chunks 2 and 3, column 2 again in chunk 4. Each speaker is decoded in the
// chunks where it talks now or talked in the chunk before, and its tokens
// land on those frames.
TEST_F(ParakeetMultitalker, AlternatingSpeakersGiveOrderedSegmentsAndOneTurnPerRun) {
    const Table t = activity(13, {{2, 0, 4, 0.9f}, {0, 4, 8, 0.8f}, {2, 8, 10, 0.7f}});
    // Column 2 talks in chunks 0, 1 and 4 and so is decoded in 0-2 and 4-5; its one segment spans
    // the gap and ends at 12 * 80 = 960 ms. Column 0 talks in chunks 2 and 3 and is decoded
    // through chunk 4, which ends at 800 ms.
    const std::vector<Segment> want_segments = {{0, 960, 3}, {320, 800, 1}};
    // Turns follow the raw activity without the extra chunk, so speaker 1 ends at 640 here and at
    // 800 in its segment. They are listed by column, whereas segments are sorted by start.
    const std::vector<Segment> want_turns = {{320, 640, 1}, {0, 320, 3}, {640, 800, 3}};
    for (const char *offline : {"", "1"}) {
        SCOPED_TRACE(*offline ? "offline road" : "default road");
        if (*offline) env.set("AURALITH_MULTITALKER_OFFLINE", offline);
        const ScriptedTable script(t);
        ASSERT_EQ(run(), AURALITH_STATUS_OK);
        EXPECT_EQ(auralith_result_kind(session.get()), AURALITH_TIMESTAMPS_TOKEN);
        EXPECT_EQ(segments_of(session.get()), want_segments);
        EXPECT_EQ(turns_of(session.get()), want_turns);
        // Ten symbols per decoded frame (the head's limit), each a word.
        EXPECT_EQ(auralith_result_token_count(session.get()), 10 * (12 - 2 + 6));
        EXPECT_EQ(auralith_result_word_count(session.get()), 10 * (12 - 2 + 6));
        std::string text = auralith_result_text(session.get());
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test.
        EXPECT_EQ(text.rfind("the the", 0), 0u) << text;
        // The road leaves the session's own stream state as it found it.
        EXPECT_FALSE(ps().caches_ready);
        EXPECT_TRUE(ps().cache_tensors.empty());
        EXPECT_EQ(ps().pos_cache_len, -1);
        EXPECT_EQ(ps().frame_offset, 0);
        EXPECT_EQ(ps().pred_last_token, -1);
    }
}

// A speaker active only in chunk 3: its tokens start at 3 (R + 1) frames,
// on either road; masked mode on the offline road keeps every frame.
TEST_F(ParakeetMultitalker, TheVariablesChooseRoadAndSupervision) {
    // Frames 6 and 7, which are 480-640 ms. The speaker is also decoded in chunk 4, so the usual
    // segment is 480-800 ms.
    const Table t = activity(13, {{1, 3 * kChunk, 4 * kChunk, 0.9f}});
    const int64_t chunk3 = 3 * kChunk * 80;
    // The row with "0" expects the masked offline result, so setting the variable to "0" does not
    // select the default road. Masked mode there keeps all 14 encoder frames, from 0 to 1120 ms,
    // while on the default road the same mode still starts at chunk 3.
    struct Case {
        const char *offline, *mode;
        Segment want;
        // A warning is due for a mode that is neither "masked" nor "kernel". The match is
        // case-sensitive: "Masked" warns and falls back to kernel mode, as its segment times show.
        bool warned;
    } cases[] = {
        {nullptr, nullptr, {chunk3, chunk3 + 4 * 80, 2}, false},
        {nullptr, "masked", {chunk3, chunk3 + 4 * 80, 2}, false},
        {"1", nullptr, {chunk3, chunk3 + 4 * 80, 2}, false},
        {"0", "masked", {0, 14 * 80, 2}, false},
        {"1", "Masked", {chunk3, chunk3 + 4 * 80, 2}, true},
        {"yes", "kernel", {chunk3, chunk3 + 4 * 80, 2}, false},
        {nullptr, "off", {chunk3, chunk3 + 4 * 80, 2}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.offline ? c.offline : "-") + " " + (c.mode ? c.mode : "-"));
        // Scoped to the row, so its variables are undone before the next one and a null entry
        // really means unset.
        EnvGuard local;
        if (c.offline) local.set("AURALITH_MULTITALKER_OFFLINE", c.offline);
        if (c.mode) local.set("AURALITH_MULTITALKER_MODE", c.mode);
        const ScriptedTable script(t);
        LogCapture log;
        ASSERT_EQ(run(), AURALITH_STATUS_OK) << log.joined();
        EXPECT_EQ(segments_of(session.get()), std::vector<Segment>{c.want});
        // The turn stays at the two talking frames in each row: road and mode change what is
        // decoded, not what the diarizer reports.
        EXPECT_EQ(turns_of(session.get()), (std::vector<Segment>{{chunk3, chunk3 + kChunk * 80, 2}}));
        // Built for the rows without a warning too, where the same line must be absent from the
        // log.
        const std::string line = std::string("parakeet multitalker: AURALITH_MULTITALKER_MODE=\"") +
                                 (c.mode ? c.mode : "") + "\" is not \"masked\"; kernel mode";
        EXPECT_EQ(log.contains(AURALITH_LOG_WARN, line), c.warned) << log.joined();
    }
}

TEST_F(ParakeetMultitalker, GranularityTrimsTheMergedResult) {
    const Table t = activity(13, {{2, 0, 4, 0.9f}, {0, 4, 8, 0.8f}});
    struct Case {
        int32_t timestamps, kind;
        // Whether tokens, words and segment times survive. Each coarser level drops the finer
        // lists, and AUTO resolves to token level for this model.
        bool tokens, words, times;
    } cases[] = {
        {AURALITH_TIMESTAMPS_NONE, AURALITH_TIMESTAMPS_NONE, false, false, false},
        {AURALITH_TIMESTAMPS_SEGMENT, AURALITH_TIMESTAMPS_SEGMENT, false, false, true},
        {AURALITH_TIMESTAMPS_WORD, AURALITH_TIMESTAMPS_WORD, false, true, true},
        {AURALITH_TIMESTAMPS_AUTO, AURALITH_TIMESTAMPS_TOKEN, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timestamps);
        params.timestamps = c.timestamps;
        const ScriptedTable script(t);
        ASSERT_EQ(run(), AURALITH_STATUS_OK);
        EXPECT_EQ(auralith_result_kind(session.get()), c.kind);
        EXPECT_EQ(auralith_result_token_count(session.get()) > 0, c.tokens);
        EXPECT_EQ(auralith_result_word_count(session.get()) > 0, c.words);
        const std::vector<Segment> segs = segments_of(session.get());
        ASSERT_EQ(segs.size(), 2u);
        // Speaker 3 starts at 0 and comes first even when no times are asked for, so the ordering
        // has to happen before the times are dropped.
        EXPECT_EQ(segs[0].speaker, 3);
        EXPECT_EQ(segs[1].speaker, 1);
        // Speaker 1 starts at frame 4, or 320 ms. Without timestamps the segment is still there
        // with its speaker, but its start no longer says 320.
        EXPECT_EQ(segs[1].t0 == 320, c.times);
        // One text of the segments in start order.
        std::string joined;
        for (int i = 0; i < 2; ++i) {
            auralith_segment g;
            auralith_segment_init(&g);
            ASSERT_EQ(auralith_result_segment(session.get(), i, &g), AURALITH_STATUS_OK);
            joined += (i ? " " : "") + std::string(g.text);
        }
        // The result's text has to match the segments joined by single spaces, so trimming must
        // not touch either of them.
        EXPECT_EQ(auralith_result_text(session.get()), joined);
        // Turns come from the diarizer and are kept at each granularity, NONE included.
        EXPECT_EQ(auralith_result_speaker_turn_count(session.get()), 2);
    }
}

// Without a background kernel the graph has no background mask to fill: the
// run goes through on either road, on the scripted and on the embedded
// diarizer.
TEST(ParakeetMultitalkerNoBackground, EveryRoadRuns) {
    EnvGuard env;
    env.unset("AURALITH_MULTITALKER_MODE");
    TempDir dir;
    ModelPtr model;
    pt::ParakeetFile f;
    // Same model as the fixture's but with the background kernel left out, so the file has speaker
    // kernels alone.
    fill_speaker_model(f, true, 23, pt::kRnnt, false);
    ASSERT_EQ(engine_test::load_file(f, dir, model, "nobg.gguf"), AURALITH_STATUS_OK);
    const std::vector<float> audio = pt::test_audio(16000);
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.diarize = 2;
    for (const char *offline : {"0", "1"}) {
        SCOPED_TRACE(*offline == '1' ? "offline road" : "default road");
        env.set("AURALITH_MULTITALKER_OFFLINE", offline);
        SessionPtr s = engine_test::open_session(model.get());
        {
            // The braces end the script before the second run below, which then goes through the
            // embedded diarizer on the same session.
            const ScriptedTable script(activity(13, {{1, 0, 6, 0.9f}}));
            ASSERT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK);
            const std::vector<Segment> segs = segments_of(s.get());
            ASSERT_EQ(segs.size(), 1u);
            EXPECT_EQ(segs[0].speaker, 2);
            EXPECT_GT(auralith_result_token_count(s.get()), 0);
        }
        // Status is the one thing checked here: the embedded diarizer has seeded weights, so who
        // talks is not known in advance, and an empty result would be as good as a full one.
        EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK);
    }
}

TEST_F(ParakeetMultitalker, FailuresAndAbortsEndTheRun) {
    const Table t = activity(13, {{2, 0, 4, 0.9f}});
    {
        const ScriptedTable script(t, AURALITH_STATUS_OUT_OF_MEMORY);
        // The diarizer's own status has to reach the caller unchanged instead of being turned into
        // a general failure.
        EXPECT_EQ(run(), AURALITH_STATUS_OUT_OF_MEMORY);
    }
    {
        const ScriptedTable script(t);
        // Asks to stop at the first poll. The run has to return the aborted status and also leave
        // the `aborted` flag set, which is checked separately.
        ps().abort_callback = [](void *) { return true; };
        EXPECT_EQ(pk::run_multitalker(ps(), static_cast<const pk::ParakeetModel &>(*model), audio.data(),
                                      int(audio.size()), &params),
                  AURALITH_STATUS_ABORTED);
        EXPECT_TRUE(ps().aborted);
        // The callback and the flag are reset by hand, so the fixture's session is not left in the
        // aborted state.
        ps().abort_callback = nullptr;
        ps().aborted = false;
    }
    // A model without a diarizer has no multi-talker road.
    pt::ParakeetFile plain;
    // Has the speaker kernels but neither the embedded-diarizer key nor its tensors, so the
    // refusal depends on the diarizer and not on the kernels.
    pt::fill_model(plain, speaker_dims(), GGML_TYPE_F32, GGML_TYPE_F32, 4);
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(plain, dir, m, "plain.gguf"), AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(m.get());
    LogCapture log;
    EXPECT_EQ(pk::run_multitalker(*static_cast<pk::ParakeetSession *>(s.get()),
                                  static_cast<const pk::ParakeetModel &>(*m), audio.data(), int(audio.size()), &params),
              AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet multitalker: the model has no embedded diarizer"))
        << log.joined();

    // The default road streams, which only an RNN-T head does; its failed
    // first step still puts the session's own state back. The offline road
    // has no such limit.
    pt::ParakeetFile tdt;
    fill_speaker_model(tdt, true, 5, pt::kTdt);
    ASSERT_EQ(engine_test::load_file(tdt, dir, m, "tdt.gguf"), AURALITH_STATUS_OK);
    s = engine_test::open_session(m.get());
    auto &ts = *static_cast<pk::ParakeetSession *>(s.get());
    // Stays installed for both runs below, so they differ in the road alone.
    const ScriptedTable script(t);
    log.clear();
    EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &params), AURALITH_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "streaming decode requires an RNN-T head")) << log.joined();
    // Even when the first step fails, the caches set up for the speaker have to be gone and the
    // frame offset back at 0.
    EXPECT_FALSE(ts.caches_ready);
    EXPECT_TRUE(ts.cache_tensors.empty());
    EXPECT_EQ(ts.frame_offset, 0);
    env.set("AURALITH_MULTITALKER_OFFLINE", "1");
    EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &params), AURALITH_STATUS_OK);
    // Column 2 talks in chunks 0 and 1 and is decoded through chunk 2: six frames, ending at 480
    // ms.
    EXPECT_EQ(segments_of(s.get()), (std::vector<Segment>{{0, 480, 3}}));
}

// With dumps on (the switch is read once per process, so this case runs
// apart) the activity matrix is dumped, and each speaker's offline pass under
// its own stage.
TEST_F(ParakeetMultitalker, DumpsTheMatrixAndEachSpeakersPass) {
    // Null when no dump directory is configured; the case is then skipped instead of failing.
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    env.set("AURALITH_MULTITALKER_OFFLINE", "1");
    const ScriptedTable script(activity(13, {{2, 0, 4, 0.9f}, {0, 4, 8, 0.8f}}));
    ASSERT_EQ(run(), AURALITH_STATUS_OK);
    EXPECT_EQ(segments_of(session.get()), (std::vector<Segment>{{0, 480, 3}, {320, 800, 1}}));
    const std::map<std::string, std::string> stages = dumped_stages(out);
    // Offline passes are named by 0-based column, so speakers 1 and 3 of the result appear as spk0
    // and spk2.
    for (const auto &[name, stage] : std::map<std::string, std::string>{{"mt.diar.probs", "diarize"},
                                                                        {"mt.spk0enc.mel.in", "encoder.mel"},
                                                                        {"mt.spk2enc.mel.in", "encoder.mel"}}) {
        auto it = stages.find(name);
        ASSERT_NE(it, stages.end()) << name;
        EXPECT_EQ(it->second, stage) << name;
    }
    std::ifstream in(std::filesystem::path(out) / "mt.diar.probs.f32", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The dump is the bare matrix without a header: 13 rows of 4 floats make 208 bytes.
    EXPECT_EQ(bytes.size(), size_t(13 * 4) * sizeof(float));
    // The default road dumps its chunks and, with dumps on, builds a graph
    // for each: its result is the same.
    env.unset("AURALITH_MULTITALKER_OFFLINE");
    ASSERT_EQ(run(), AURALITH_STATUS_OK);
    EXPECT_EQ(segments_of(session.get()), (std::vector<Segment>{{0, 480, 3}, {320, 800, 1}}));
    // Indexing the map with a name that was not dumped yields an empty string, so a missing dump
    // fails the comparison.
    EXPECT_EQ(dumped_stages(out)["stream.chunk.0.mel_in"], "streaming.mel_in");
}

// Per merged segment: its speaker and its tokens' ids, starts and scores.
struct SpeakerTokens {
    int32_t speaker;
    std::vector<std::tuple<int32_t, int64_t, float>> tokens;
    // Scores are compared exactly, with no tolerance. The tests built on this expect the same
    // arithmetic to be repeated, not merely a similar transcript.
    bool operator==(const SpeakerTokens &) const = default;
};
std::vector<SpeakerTokens> tokens_by_segment(auralith_session *s) {
    std::vector<SpeakerTokens> out;
    for (int i = 0; i < auralith_result_segment_count(s); ++i) {
        auralith_segment g;
        auralith_segment_init(&g);
        EXPECT_EQ(auralith_result_segment(s, i, &g), AURALITH_STATUS_OK);
        SpeakerTokens st{g.speaker, {}};
        // A segment's token range indexes the session-wide list, so this needs a result with token
        // granularity; at coarser levels the list is empty.
        for (int k = g.first_token; k < g.first_token + g.n_tokens; ++k) {
            auralith_token t;
            auralith_token_init(&t);
            EXPECT_EQ(auralith_result_token(s, k, &t), AURALITH_STATUS_OK);
            st.tokens.emplace_back(t.id, t.t0_ms, t.score);
        }
        out.push_back(std::move(st));
    }
    return out;
}

// Column 0 and column 3 talk over the same frames, so they get the same
// masks: on either road their transcripts agree token for token and score for
// score, which they would not if one speaker's caches, predictor state or
// positions leaked into the other's. Alone, or with masked features, column
// 0's scores change: the supervision reaches the encoder.
class ParakeetMultitalkerSupervision : public testing::Test {
protected:
    void SetUp() override {
        pt::ParakeetFile f;
        // Not rigged, unlike the fixture above: here scores have to depend on the encoder, or a
        // change of supervision could not be seen.
        fill_speaker_model(f, false, 45);
        // A blank less likely than the rest: every frame emits symbols, whose
        // scores follow the encoder's output.
        std::vector<float> bias = f.values("joint.out.bias");
        // Lowers the blank's entry and leaves the others as they were, then stores the whole
        // vector under the same tensor name before the file is loaded.
        bias[size_t(pt::blank_id())] = -1.0f;
        f.add("joint.out.bias", {int64_t(bias.size())}, GGML_TYPE_F32, bias);
        ASSERT_EQ(engine_test::load_file(f, dir, model, "twins.gguf"), AURALITH_STATUS_OK);
    }
    std::vector<SpeakerTokens> run(const Table &t, const char *mode) {
        // Undoes the mode when the call returns. The road is not touched here: the test picks it
        // through the fixture's `env` beforehand.
        EnvGuard local;
        if (mode) {
            local.set("AURALITH_MULTITALKER_MODE", mode);
        } else {
            local.unset("AURALITH_MULTITALKER_MODE");
        }
        // A new session per run, so equal results cannot be owed to state left by the run before.
        // The tokens are copied out before the session closes.
        SessionPtr s = engine_test::open_session(model.get());
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.diarize = 2;
        const ScriptedTable script(t);
        EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK);
        return tokens_by_segment(s.get());
    }

    TempDir dir;
    ModelPtr model;
    EnvGuard env;
    const std::vector<float> audio = pt::test_audio(32000, 5);
    // Two seconds give 26 diarizer frames. Columns 0 and 3 talk in frames 2-19, so each is the
    // other's background over the same span.
    const Table twins = activity(26, {{0, 2, 20, 0.9f}, {3, 2, 20, 0.9f}});
    const Table alone = activity(26, {{0, 2, 20, 0.9f}});
};

TEST_F(ParakeetMultitalkerSupervision, SpeakersWithOneActivityDecodeAlike) {
    for (const char *offline : {"", "1"}) {
        SCOPED_TRACE(*offline ? "offline road" : "default road");
        if (*offline) {
            env.set("AURALITH_MULTITALKER_OFFLINE", offline);
        } else {
            env.unset("AURALITH_MULTITALKER_OFFLINE");
        }
        if (std::getenv("AURALITH_MULTITALKER_REF_BG_COMPAT")) GTEST_SKIP() << "runs without the compatibility switch";
        const std::vector<SpeakerTokens> both = run(twins, nullptr);
        ASSERT_EQ(both.size(), 2u);
        EXPECT_EQ(both[0].speaker, 1);
        EXPECT_EQ(both[1].speaker, 4);
        ASSERT_FALSE(both[0].tokens.empty());
        EXPECT_EQ(both[0].tokens, both[1].tokens);
        // Guards the equality above: if the head gave one constant score, two speakers would agree
        // no matter what their masks were.
        std::set<float> scores;
        for (const auto &t : both[0].tokens) scores.insert(std::get<2>(t));
        EXPECT_GT(scores.size(), 1u);

        const std::vector<SpeakerTokens> one = run(alone, nullptr);
        ASSERT_EQ(one.size(), 1u);
        // Column 0 has the same activity in both tables, so what changes its tokens is the
        // background from column 3.
        EXPECT_NE(one[0].tokens, both[0].tokens);
        const std::vector<SpeakerTokens> masked = run(alone, "masked");
        ASSERT_EQ(masked.size(), 1u);
        // Same table, other supervision: silencing features and applying the speaker kernels have
        // to lead to different output.
        EXPECT_NE(masked[0].tokens, one[0].tokens);
    }
}

// Masked features silence the repeated leading frames of a chunk; the first
// chunk repeats none, so a speaker talking from the start has its first
// chunk decoded as a plain stream's first step decodes it.
TEST_F(ParakeetMultitalkerSupervision, MaskedFeaturesKeepTheFirstChunk) {
    env.unset("AURALITH_MULTITALKER_OFFLINE");
    // Talking in all 26 frames means no feature frame is silenced for lack of activity, leaving
    // the repeated leading frames as the one thing masking could remove.
    const Table always = activity(26, {{0, 0, 26, 0.9f}});
    const std::vector<SpeakerTokens> got = run(always, "masked");
    ASSERT_EQ(got.size(), 1u);

    const auto &m = static_cast<const pk::ParakeetModel &>(*model);
    SessionPtr s = engine_test::open_session(model.get());
    auto &ref = *static_cast<pk::ParakeetSession *>(s.get());
    std::vector<float> feats;
    int32_t n_mels = 0, n_frames = 0;
    ASSERT_EQ(m.frontend.compute(audio.data(), audio.size(), feats, n_mels, n_frames, 2, 0), 0);
    // 9 feature frames, the first chunk of the tiny model's streaming keys. It has to follow the
    // keys written in `fill_speaker_model`.
    const int32_t first = 1 + kRight * 8;
    std::vector<float> chunk(size_t(n_mels) * size_t(first));
    for (int32_t b = 0; b < n_mels; ++b) {
        for (int32_t j = 0; j < first; ++j) {
            // Features are stored mel by mel, so the row stride shrinks from `n_frames` to `first`
            // during the copy; a straight copy of the first values would take frames of the first
            // mel alone.
            const float v = feats[size_t(b) * size_t(n_frames) + size_t(j)];
            // A feature of exactly 0 is replaced by the silence fill. The reference needs the same
            // replacement, because the scores are compared for equality.
            chunk[size_t(b) * size_t(first) + size_t(j)] = v == 0.0f ? pk::kSilenceFill : v;
        }
    }
    // Caches and predictor have to be ready before the step, and the context sizes are copied from
    // the model because this session was not started through the streaming interface.
    ASSERT_EQ(pk::ensure_stream_caches(ref, m), AURALITH_STATUS_OK);
    pk::reset_session_predictor(ref, m);
    ref.stream_left = m.hp.att_context_left;
    ref.stream_right = m.hp.att_context_right;
    ASSERT_EQ(pk::stream_encoder_step(ref, m, chunk.data(), first, 0, first, nullptr, nullptr, 0), AURALITH_STATUS_OK);
    ASSERT_FALSE(ref.emitted.empty());
    std::vector<std::tuple<int32_t, int64_t, float>> want;
    // A token's frame counts encoder frames, so 80 ms each turns it into the start time that the C
    // interface reports.
    for (const pk::TdtToken &t : ref.emitted) want.emplace_back(t.id, int64_t(t.frame) * 80, t.score);
    std::vector<std::tuple<int32_t, int64_t, float>> head;
    for (const auto &t : got[0].tokens)
        if (std::get<1>(t) < kChunk * 80) head.push_back(t);
    EXPECT_EQ(head, want);
}

// The compatibility switch (read once per process, so this case runs apart)
// builds the default road's background from the first m columns, m the
// speakers talking in the window: column 0 beside column 3 then sees no
// background and decodes as it does alone, column 3 sees column 0.
TEST_F(ParakeetMultitalkerSupervision, TheBackgroundCompatibilityCountsTheFirstColumns) {
    if (!std::getenv("AURALITH_MULTITALKER_REF_BG_COMPAT")) GTEST_SKIP() << "runs with the compatibility switch";
    env.unset("AURALITH_MULTITALKER_OFFLINE");
    const std::vector<SpeakerTokens> both = run(twins, nullptr);
    const std::vector<SpeakerTokens> one = run(alone, nullptr);
    ASSERT_EQ(both.size(), 2u);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_FALSE(one[0].tokens.empty());
    // Two speakers talk, so columns 0 and 1 are counted. For column 0 that leaves column 1, which
    // is silent: the same empty background as when it talks alone.
    EXPECT_EQ(both[0].tokens, one[0].tokens);
    // For column 3 the counted columns include column 0, which talks over the same frames, so its
    // background is not empty and its scores differ.
    EXPECT_NE(both[1].tokens, one[0].tokens);
}

// The embedded Sortformer, its speaker head rigged so that column 1 talks
// throughout, drives a run end to end: on either road every frame of the
// second is decoded for speaker 2.
TEST(ParakeetMultitalkerSortformer, TheEmbeddedDiarizerDrivesARun) {
    TempDir dir;
    pt::ParakeetFile f;
    fill_speaker_model(f, true, 33);
    sft::Dims sd;
    // Zero weights cancel whatever the layers below produce, so the bias alone sets the four
    // outputs and column 1 talks in each frame for any audio.
    f.add("sortformer.diar.single_spk_head.weight", {sd.tf_d_model, sd.speakers}, GGML_TYPE_F32,
          std::vector<float>(size_t(sd.tf_d_model * sd.speakers), 0.0f));
    f.add("sortformer.diar.single_spk_head.bias", {sd.speakers}, GGML_TYPE_F32, {-20.0f, 20.0f, -20.0f, -20.0f});
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "mt-sortformer.gguf"), AURALITH_STATUS_OK);
    EnvGuard env;
    env.unset("AURALITH_MULTITALKER_MODE");
    const std::vector<float> audio = pt::test_audio(16000);
    for (const char *offline : {"", "1"}) {
        SCOPED_TRACE(*offline ? "offline road" : "default road");
        if (*offline)
            env.set("AURALITH_MULTITALKER_OFFLINE", offline);
        else
            env.unset("AURALITH_MULTITALKER_OFFLINE");
        // A new session per road, so the row count and the encoder time read below belong to this
        // run.
        SessionPtr s = engine_test::open_session(m.get());
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.diarize = 2;
        LogCapture log;
        ASSERT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK) << log.joined();
        const auto &ps = *static_cast<pk::ParakeetSession *>(s.get());
        // One diarizer row per encoder frame of the chunks: 13 in a second.
        EXPECT_EQ(ps.diar_stream.activity_frames, 13);
        EXPECT_EQ(turns_of(s.get()), (std::vector<Segment>{{0, 13 * 80, 2}}));
        // The segment ends at 14 * 80 = 1120 ms, one frame after the turn: seven chunks of two
        // encoder frames are decoded, while the diarizer has 13 rows.
        EXPECT_EQ(segments_of(s.get()), (std::vector<Segment>{{0, 14 * 80, 2}}));
        EXPECT_EQ(auralith_result_kind(s.get()), AURALITH_TIMESTAMPS_TOKEN);
        EXPECT_GT(s->t_encoder_us, 0);
    }
}

// A regular-attention model with the diarizer embedded offers diarization and
// delivers it: its encoder cannot stream, so the run takes the offline road.
TEST(ParakeetMultitalkerSortformer, ARegularAttentionModelDiarizesOnTheOfflineRoad) {
    TempDir dir;
    pt::Dims d;
    // Built by hand because `fill_speaker_model` goes through `cache_aware`, which would give the
    // encoder the streaming attention this case must lack.
    d.head = pt::kRnnt;
    d.spk_kernels = true;
    d.bg_kernel = true;
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 33);
    pt::rig_head(f, d);
    gguf_set_val_bool(f.keys(), "stt.parakeet.diarizer.embedded", true);
    sft::Dims sd;
    sd.num_mels = d.num_mels;
    sft::set_keys(f.keys(), sd, false);
    sft::add_tensors(f, sd, "sortformer.", 34);
    f.add("sortformer.diar.single_spk_head.weight", {sd.tf_d_model, sd.speakers}, GGML_TYPE_F32,
          std::vector<float>(size_t(sd.tf_d_model * sd.speakers), 0.0f));
    f.add("sortformer.diar.single_spk_head.bias", {sd.speakers}, GGML_TYPE_F32, {-20.0f, 20.0f, -20.0f, -20.0f});
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "mt-regular.gguf"), AURALITH_STATUS_OK);
    // The capability flag is checked before the run, so that what the model advertises and what it
    // delivers are tested together.
    ASSERT_NE(m->caps.features & auralith::FEATURE_DIARIZATION, 0u);
    EnvGuard env;
    // With the variable unset the choice of road is left to the engine, which has to go offline on
    // account of the encoder.
    env.unset("AURALITH_MULTITALKER_OFFLINE");
    env.unset("AURALITH_MULTITALKER_MODE");
    const std::vector<float> audio = pt::test_audio(16000);
    SessionPtr s = engine_test::open_session(m.get());
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.diarize = 2;
    LogCapture log;
    ASSERT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK) << log.joined();
    EXPECT_FALSE(turns_of(s.get()).empty());
    EXPECT_GT(auralith_result_token_count(s.get()), 0);
}

// Two sessions of one model run the multi-talker road at once, each on the
// embedded diarizer with its own stream state and scheduler, and give what
// one gives alone.
TEST(ParakeetMultitalkerSortformer, TwoSessionsRunAtOnce) {
    TempDir dir;
    pt::ParakeetFile f;
    fill_speaker_model(f, false, 47);
    std::vector<float> bias = f.values("joint.out.bias");
    // The same change as in the supervision fixture: frames emit symbols whose scores follow the
    // encoder, so data mixed up between the sessions would show in the scores.
    bias[size_t(pt::blank_id())] = -1.0f;
    f.add("joint.out.bias", {int64_t(bias.size())}, GGML_TYPE_F32, bias);
    sft::Dims sd;
    // Columns 1 and 3 are pushed up and the others down, so that two speakers overlap and each
    // session has to keep two sets of speaker state apart. The head's weights keep their seeded
    // values here.
    f.add("sortformer.diar.single_spk_head.bias", {sd.speakers}, GGML_TYPE_F32, {-20.0f, 20.0f, -20.0f, 20.0f});
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "mt-threads.gguf"), AURALITH_STATUS_OK);
    const std::vector<float> audio = pt::test_audio(24000, 9);
    EnvGuard env;
    env.unset("AURALITH_MULTITALKER_MODE");
    // Runs on the main thread and on the two workers. It writes just to the vectors passed in, and
    // the audio it shares is const.
    auto run = [&](auralith_session *s, std::vector<SpeakerTokens> &out, std::vector<Segment> &turns) {
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.diarize = 2;
        EXPECT_EQ(auralith_run(s, audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK);
        out = tokens_by_segment(s);
        turns = turns_of(s);
    };
    for (const char *offline : {"", "1"}) {
        SCOPED_TRACE(*offline ? "offline road" : "default road");
        if (*offline) {
            // The environment is changed before the threads start and not again until both have
            // ended, since it belongs to the whole process and is not safe to modify while another
            // thread reads it.
            env.set("AURALITH_MULTITALKER_OFFLINE", offline);
        } else {
            env.unset("AURALITH_MULTITALKER_OFFLINE");
        }
        SessionPtr a = engine_test::open_session(m.get()), b = engine_test::open_session(m.get());
        std::vector<SpeakerTokens> alone, got_a, got_b;
        std::vector<Segment> turns_alone, turns_a, turns_b;
        // The reference comes from session `a`, so its run in the thread also shows that a used
        // session gives the same again, while `b` does its first run there.
        run(a.get(), alone, turns_alone);
        ASSERT_EQ(alone.size(), 2u);
        ASSERT_FALSE(alone[0].tokens.empty());
        std::thread ta([&] { run(a.get(), got_a, turns_a); });
        std::thread tb([&] { run(b.get(), got_b, turns_b); });
        // Both threads have to end before the vectors are read, as they are written without a
        // lock.
        ta.join();
        tb.join();
        EXPECT_EQ(got_a, alone);
        EXPECT_EQ(got_b, alone);
        EXPECT_EQ(turns_a, turns_alone);
        EXPECT_EQ(turns_b, turns_alone);
    }
}

}  // namespace
