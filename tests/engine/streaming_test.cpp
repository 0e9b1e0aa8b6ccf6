// The stream records, the streaming driver and the harness that holds a
// stream to its offline run, on a test-only record.
#include "runtime/streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "log_capture.h"
#include "model/model.h"
#include "runtime/session.h"
#include "runtime/stream.h"
#include "stream_harness.h"

namespace {

// A recogniser of blocks: every 160 samples (and a last shorter block) give
// one token, the block's mean level in hundredths.
constexpr int kBlock = 160;

// With both flags false the stream agrees with the offline run. Each flag breaks one hook so that
// the tests can see the harness report it; the hooks read them by casting the session's model to
// this type.
struct BlockModel : auralith_model {
    bool forgets_tail = false;  // a faulty stream that drops what a long piece leaves over
    bool begin_keeps = false;   // a faulty begin that keeps the audio of an open stream
};

// The revision and the received and committed times live in the base's
// stream counters, which clear_result zeroes.
struct BlockSession : auralith_session {
    // Samples received but not yet turned into a token. The first one sits at sample index
    // processed, so after a feed received equals processed plus the size of pending.
    std::vector<float> pending;
    int64_t received = 0, processed = 0;
};

// The mean is clamped to -1..1 and mapped to 0..100, so a mean of 0.5 gives id 75 and piece
// "<75>". n must be above zero, as it divides the sum. Times come from the absolute start: the
// last 37 samples of 16037 give 1000 to 1002 ms, however the audio was cut.
void add_token(auralith_session &s, const float *x, int n, int64_t start) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += x[i];
    auralith::TokenItem t;
    t.id = int32_t(std::lround(std::clamp(sum / n, -1.0, 1.0) * 50.0)) + 50;
    t.piece = "<" + std::to_string(t.id) + ">";
    t.t0_ms = start * 1000 / 16000;
    t.t1_ms = (start + n) * 1000 / 16000;
    s.tokens.push_back(t);
}

// Rebuilds text and the single segment from all tokens, so the result does not depend on how many
// calls produced them. With no tokens there is still one empty segment.
void assemble(auralith_session &s) {
    s.raw_text.clear();
    for (const auto &t : s.tokens) s.raw_text += t.piece;
    s.text = s.raw_text;
    s.segments.clear();
    auralith::SegmentItem seg;
    seg.text = s.text;
    seg.n_tokens = int32_t(s.tokens.size());
    s.segments.push_back(seg);
    s.has_result = true;
    s.code = 4;
}

// The stream hooks cast the session to BlockSession, so the object has to be made as one here.
auralith_status init_context(auralith_model *m, const auralith_session_params *, auralith_session **out) {
    *out = new BlockSession;
    (*out)->model = m;
    return 0;
}

// Appends to the tokens without clearing them, so the result must already be empty when this is
// called.
auralith_status run(auralith_session *s, const float *x, int n, const auralith_run_params *) {
    for (int at = 0; at < n; at += kBlock) add_token(*s, x + at, std::min(kBlock, n - at), at);
    assemble(*s);
    return 0;
}

auralith_status stream_info(auralith_session *s, const void *, const auralith_stream_params *p) {
    if (!s || !s->model) return 1;
    return p && p->ext ? 1 : 0;
}

auralith_status stream_begin(auralith_session *s, const auralith_run_params *, const auralith_stream_params *p) {
    // Checked before anything is changed, so a refused begin leaves the session as it was.
    if (auralith_status st = stream_info(s, nullptr, p)) return st;
    auto &b = static_cast<BlockSession &>(*s);
    // A third of the fixture's audio is 5345 samples: 33 blocks and 65 samples left over. Kept
    // here, those 65 would lead the next stream's first block and shift every later one.
    if (!static_cast<const BlockModel *>(s->model)->begin_keeps) b.pending.clear();
    b.received = b.processed = 0;
    auralith::clear_result(s);
    return 0;
}

// Raises the revision before copying it out, so the update that reports a change already carries
// the new number. The session's own counters are kept up even when no update record is asked for.
void fill(BlockSession &b, auralith_stream_update *u, bool changed) {
    if (changed) {
        ++b.stream_revision;
        assemble(b);
    }
    b.stream_received_us = b.received * 1000000 / 16000;
    b.stream_committed_us = b.processed * 1000000 / 16000;
    if (!u) return;
    u->changed = changed;
    u->revision = b.stream_revision;
    u->audio_ms = b.received * 1000 / 16000;
    u->committed_ms = b.processed * 1000 / 16000;
    u->pending_ms = u->audio_ms - u->committed_ms;
}

auralith_status stream_feed(auralith_session *s, const float *x, int n, auralith_stream_update *u) {
    auto &b = static_cast<BlockSession &>(*s);
    b.pending.insert(b.pending.end(), x, x + n);
    b.received += n;
    const size_t before = b.tokens.size();
    size_t at = 0;
    // Only whole blocks are cut; a shorter rest waits for more audio or the finish, since a token
    // made from it now would split a block the offline run takes whole. A first piece of 333 gives
    // two tokens and leaves 13 samples.
    for (; at + kBlock <= b.pending.size(); at += kBlock)
        add_token(b, b.pending.data() + at, kBlock, b.processed + int64_t(at));
    // Moved on only after the loop, which uses the old value as the base of each block's start.
    b.processed += int64_t(at);
    b.pending.erase(b.pending.begin(), b.pending.begin() + ptrdiff_t(at));
    // Needs two blocks cut in one feed, so pieces of one sample do not trigger it. The dropped
    // samples count as processed, which keeps the update records consistent and leaves the loss to
    // show in the final result.
    if (static_cast<const BlockModel *>(s->model)->forgets_tail && at > kBlock) {
        b.processed += int64_t(b.pending.size());
        b.pending.clear();
    }
    fill(b, u, b.tokens.size() != before);
    return 0;
}

auralith_status stream_finish(auralith_session *s, auralith_stream_update *u) {
    auto &b = static_cast<BlockSession &>(*s);
    const bool tail = !b.pending.empty();
    if (tail) add_token(b, b.pending.data(), int(b.pending.size()), b.processed);
    b.processed += int64_t(b.pending.size());
    b.pending.clear();
    // A stream without tokens still counts as changed, so that assemble gives it a result as the
    // offline run does. Audio ending on a block edge adds nothing here and keeps the revision.
    fill(b, u, tail || b.tokens.empty());
    return 0;
}

void stream_reset(auralith_session *s) {
    auto &b = static_cast<BlockSession &>(*s);
    b.pending.clear();
    b.received = 0;
}

const auralith::arch_ops kBlocks = {"test_blocks", nullptr,       &init_context, &run,           nullptr,
                                    &stream_info,  &stream_begin, &stream_feed,  &stream_finish, &stream_reset};
// The members left out are null, so this family has no stream hooks.
const auralith::arch_ops kNoStream = {"test_blocks_offline", nullptr, &init_context, &run};

struct Fixture : testing::Test {
    BlockModel model;
    std::vector<float> audio;
    void SetUp() override {
        model.arch = &kBlocks;
        ASSERT_EQ(auralith::validate_model_roles(&model), 0);
        // 100 whole blocks and a tail of 37 samples, so the finish has a short block to make.
        audio.resize(16000 + 37);
        // One period is about 2027 samples, nearly 13 blocks, so the level moves from block to
        // block and shifted or lost audio changes the tokens.
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = float(std::sin(double(i) * 0.0031) * 0.8);
    }
};

using StreamDriver = Fixture;

TEST(StreamRecords, LayoutAndInitialisers) {
    auralith_stream_params p;
    // Filled with junk first, so a field the initialiser leaves alone cannot pass for zero.
    std::memset(&p, 0xAB, sizeof p);
    auralith::stream_params_init(&p);
    EXPECT_EQ(p.struct_size, 16u);
    EXPECT_EQ(p.ext, nullptr);
    auralith_stream_update u;
    std::memset(&u, 0xAB, sizeof u);
    auralith::stream_update_init(&u);
    EXPECT_EQ(u.struct_size, 40u);
    EXPECT_EQ(u.changed, 0);
    EXPECT_EQ(u.revision, 0);
    EXPECT_EQ(u.pending_ms, 0);
    auralith::stream_params_init(nullptr);
    auralith::stream_update_init(nullptr);
}

// The sizes fall below, on and across block edges: 159 then 161 gives no token and then two at
// once. The harness counts an empty pattern as one sample a piece.
TEST_F(StreamDriver, PiecesOfAnySizeEndInTheOfflineResult) {
    EXPECT_TRUE(stream_harness::stream_matches_offline(
        &model, audio, {{1}, {7, 200}, {kBlock}, {333}, {kBlock - 1, kBlock + 1}, {int32_t(audio.size())}, {}}));
}

TEST_F(StreamDriver, TheHarnessCatchesAStreamThatLosesAudio) {
    model.forgets_tail = true;
    const testing::AssertionResult r = stream_harness::stream_matches_offline(&model, audio, {{1}, {333}});
    ASSERT_FALSE(r);
    // The pattern of single samples has to pass and the fault be pinned on 333.
    EXPECT_NE(std::string(r.message()).find("pieces 333"), std::string::npos) << r.message();
}

// The 65 samples kept from the abandoned stream make the finish process 16102 samples for 16037
// received, so committed time passes audio time.
TEST_F(StreamDriver, TheHarnessCatchesABeginThatKeepsAnOpenStream) {
    model.begin_keeps = true;
    const testing::AssertionResult r = stream_harness::stream_matches_offline(&model, audio, {{kBlock}});
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("pieces 160: "), std::string::npos) << r.message();
}

TEST_F(StreamDriver, ARunIsRefusedWhileAStreamIsOpen) {
    stream_harness::Session s(&model);
    int seen = 0;
    // Starts at a value the test does not expect, so a callback that is not reached cannot pass.
    auralith_status inside = -1;
    ASSERT_EQ(auralith::drive_stream(s.s, audio.data(), 1000, {400}, nullptr, nullptr,
                                     [&](const auralith_stream_update &, bool final) {
                                         ++seen;
                                         if (!final) inside = auralith_run(s.s, audio.data(), 100, nullptr);
                                     }),
              0);
    EXPECT_EQ(seen, 4);  // three feeds and the finish
    EXPECT_EQ(inside, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s.s->stream_state, 0);
    EXPECT_EQ(auralith_run(s.s, audio.data(), 100, nullptr), 0);
}

TEST_F(StreamDriver, ARunClearsWhatTheStreamLeft) {
    stream_harness::Session s(&model);
    int32_t last_revision = 0;
    ASSERT_EQ(auralith::drive_stream(s.s, audio.data(), 1000, {400}, nullptr, nullptr,
                                     [&](const auralith_stream_update &u, bool) { last_revision = u.revision; }),
              0);
    EXPECT_GT(last_revision, 0);
    EXPECT_EQ(s.s->stream_revision, last_revision);
    EXPECT_EQ(s.s->stream_committed_us, 62500);  // 1000 samples
    // This recogniser leaves these fields alone, so they are set by hand to give the run something
    // to clear.
    s.s->stable_token_count = s.s->stable_segment_count = s.s->stable_word_count = 2;
    s.s->stream_agreement = 3;
    s.s->stream_text = "partial";
    s.s->stream_pending = "pending";
    s.s->stream_finished.push_back("done");
    ASSERT_EQ(auralith_run(s.s, audio.data(), 100, nullptr), 0);
    EXPECT_EQ(s.s->stream_revision, 0);
    EXPECT_EQ(s.s->stable_token_count + s.s->stable_segment_count + s.s->stable_word_count, 0);
    EXPECT_EQ(s.s->stream_received_us, 0);
    EXPECT_EQ(s.s->stream_committed_us, 0);
    EXPECT_EQ(s.s->stream_agreement, 0);
    EXPECT_TRUE(s.s->stream_text.empty() && s.s->stream_pending.empty() && s.s->stream_finished.empty());
    EXPECT_EQ(s.s->tokens.size(), 1u);  // the run's own result
}

TEST_F(StreamDriver, RefusalsComeBackAndCloseTheStream) {
    stream_harness::Session s(&model);
    auralith_stream_params p;
    auralith::stream_params_init(&p);
    int ext = 0;
    p.ext = &ext;  // this family takes no extension
    EXPECT_EQ(auralith::drive_stream(s.s, audio.data(), 100, {10}, nullptr, &p), 1);
    EXPECT_EQ(s.s->stream_state, 0);
    EXPECT_EQ(auralith::drive_stream(nullptr, audio.data(), 100, {10}, nullptr, nullptr), 1);
    EXPECT_EQ(auralith::drive_stream(s.s, nullptr, 100, {10}, nullptr, nullptr), 1);

    // Declared before its session, so it is destroyed after it.
    BlockModel offline_only;
    offline_only.arch = &kNoStream;
    ASSERT_EQ(auralith::validate_model_roles(&offline_only), 0);
    EXPECT_FALSE(auralith::arch_streams(&kNoStream));
    EXPECT_TRUE(auralith::arch_streams(&kBlocks));
    stream_harness::Session o(&offline_only);
    EXPECT_EQ(auralith::drive_stream(o.s, audio.data(), 100, {10}, nullptr, nullptr), 2);
}

}  // namespace
