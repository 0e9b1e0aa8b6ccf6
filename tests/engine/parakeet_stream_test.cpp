// The cache-aware streaming step's pieces: the session's caches and the
// chunk's attention mask over cache and chunk columns.
#include "parakeet_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "log_capture.h"
#include "parakeet.h"
#include "parakeet_boost.h"
#include "parakeet_decoder.h"

namespace {

using namespace auralith::parakeet;

// One string per query row: '0' for a visible key, '-' for a hidden one.
std::vector<std::string> rows_of(const std::vector<float> &mask, int32_t KT, int32_t Tq) {
    // Turns the flat mask, stored row after row with KT floats per query, into text that can be
    // compared. Query q, key j sits at index q * KT + j, so with KT = 7 query 1 starts at float 7.
    std::vector<std::string> rows;
    for (int32_t q = 0; q < Tq; ++q) {
        std::string r;
        for (int32_t j = 0; j < KT; ++j) {
            const float v = mask[size_t(q) * size_t(KT) + size_t(j)];
            // The third character catches values that are neither zero nor minus infinity. A
            // finite penalty, a NaN or plus infinity becomes '?', which no expected row contains,
            // so it fails the comparison instead of passing as hidden.
            r += v == 0.0f ? '0' : (std::isinf(v) && v < 0 ? '-' : '?');
        }
        rows.push_back(r);
    }
    return rows;
}

// Columns are the cache columns followed by the chunk's own, so query q stands at column cache +
// q. With L = 4, a cache of 4 and valid = 3, query 0 stands at column 4 and could reach back to
// column 0, but the history starts at column 4 - 3 = 1, which gives "-0000--".
TEST(ParakeetStreamStep, ChunkMaskHidesCacheColumnsWithoutHistory) {
    struct Case {
        const char *what;
        // In each case KT equals cache + Tq: 4 + 3 = 7 and 2 + 4 = 6. With R = 1 the attention
        // works in chunks of R + 1 = 2 frames, so both queries of a chunk share one row pattern
        // and L = 2 stands for one earlier chunk.
        int32_t KT, Tq, L, R, cache, valid;
        std::vector<std::string> want;
    } cases[] = {
        {"first chunk: the whole cache is hidden", 7, 3, 4, 0, 4, 0, {"----0--", "----00-", "----000"}},
        {"after a chunk of 3 the last 3 cache columns open", 7, 3, 4, 0, 4, 3, {"-0000--", "-00000-", "--00000"}},
        {"a full cache: only the left context limits", 7, 3, 4, 0, 4, 4, {"00000--", "-00000-", "--00000"}},
        {"valid beyond the cache counts as full", 7, 3, 4, 0, 4, 9, {"00000--", "-00000-", "--00000"}},
        {"chunks of two with one chunk of history", 6, 4, 2, 1, 2, 2, {"0000--", "0000--", "--0000", "--0000"}},
        {"chunks of two, first chunk", 6, 4, 2, 1, 2, 0, {"--00--", "--00--", "--0000", "--0000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> mask;
        fill_stream_chunk_mask(mask, c.KT, c.Tq, c.L, c.R, c.cache, c.valid);
        // The size has to be asserted, not just expected, because rows_of indexes KT * Tq floats
        // without a bounds check.
        ASSERT_EQ(mask.size(), size_t(c.KT) * size_t(c.Tq));
        EXPECT_EQ(rows_of(mask, c.KT, c.Tq), c.want);
    }
}

// A model record with only what the caches are sized from.
struct CacheModel {
    // A conv_left of -1 leaves the reach of the time cache to the kernel, kernel - 1 frames. Zero
    // or more takes precedence over the kernel.
    CacheModel(int32_t layers, int32_t d_model, int32_t left, int32_t kernel, int32_t conv_left) {
        m.hp.d_model = d_model;
        m.hp.att_context_left = left;
        m.hp.conv_kernel = kernel;
        m.hp.conv_context_left = conv_left;
        // The layer records stay empty, since the caches depend on how many layers there are and
        // not on their weights.
        m.w.layers.resize(size_t(layers));
    }
    ParakeetModel m;
};

TEST(ParakeetStreamStep, InitCachesSizesEveryLayer) {
    CacheModel cm(3, 8, 5, 9, -1);
    ParakeetSession s;
    // Leftovers of an earlier stream: init_caches has to bring both counters back to zero,
    // otherwise a new stream would treat zeroed cache columns as history and start at the wrong
    // mel frame.
    s.cache_valid = 4;
    s.mel_consumed = 99;
    ASSERT_EQ(init_caches(s, cm.m), AURALITH_STATUS_OK);
    EXPECT_TRUE(s.caches_ready);
    EXPECT_EQ(s.cache_valid, 0);
    EXPECT_EQ(s.mel_consumed, 0);
    // Three layers with four slots each: channel, time, key and value.
    ASSERT_EQ(s.cache_tensors.size(), 12u);
    for (int32_t i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        // The tensors lie in one flat list, layer by layer, so layer i starts at i * kCacheSlots
        // and the slot constants are offsets from there.
        ggml_tensor *const *t = &s.cache_tensors[size_t(i * kCacheSlots)];
        EXPECT_EQ(std::string(t[kCacheChannel]->name), "stream.cache.last_channel." + n);
        EXPECT_EQ(std::string(t[kCacheTime]->name), "stream.cache.last_time." + n);
        EXPECT_EQ(std::string(t[kCacheKey]->name), "stream.cache.last_k." + n);
        EXPECT_EQ(std::string(t[kCacheValue]->name), "stream.cache.last_v." + n);
        // These three hold [d_model, T_cache], here 8 wide and 5 frames long, with the length
        // taken from att_context_left.
        for (int slot : {kCacheChannel, kCacheKey, kCacheValue}) {
            EXPECT_EQ(t[slot]->ne[0], 8);
            EXPECT_EQ(t[slot]->ne[1], 5);
        }
        // Without conv_context_left the kernel's reach back.
        EXPECT_EQ(t[kCacheTime]->ne[0], 8);
        // The time cache is the other way round, [k - 1, d_model]. Both axes are 8 for this model,
        // and the second model further down tells them apart.
        EXPECT_EQ(t[kCacheTime]->ne[1], 8);
        // Filled with ones first, so a read that delivers nothing cannot pass for a zeroed cache.
        std::vector<float> v(size_t(ggml_nelements(t[kCacheChannel])), 1.0f);
        ggml_backend_tensor_get(t[kCacheChannel], v.data(), 0, v.size() * sizeof(float));
        for (float x : v) EXPECT_EQ(x, 0.0f);
    }
    ggml_backend_buffer_t first = s.cache_buffer;
    // Already there: nothing is made again.
    ASSERT_EQ(ensure_stream_caches(s, cm.m), AURALITH_STATUS_OK);
    EXPECT_EQ(s.cache_buffer, first);

    // Here conv_context_left = 3 wins over the kernel's 9 - 1 = 8. With d_model = 4 the expected 3
    // also proves that axis 0 of the time cache is the frame axis. The session is new, so
    // ensure_stream_caches has to build the caches itself.
    CacheModel conv_left(1, 4, 2, 9, 3);
    ParakeetSession s2;
    ASSERT_EQ(ensure_stream_caches(s2, conv_left.m), AURALITH_STATUS_OK);
    EXPECT_EQ(s2.cache_tensors[kCacheTime]->ne[0], 3);
}

// Each case spoils one size and leaves the others usable. In the last one the kernel alone would
// give 8, but an explicit conv_left of 0 overrides it and leaves no frames to cache.
TEST(ParakeetStreamStep, InitCachesRefusesSizesThatCannotStream) {
    struct Case {
        int32_t layers, d_model, left, kernel, conv_left;
        const char *line;
    } cases[] = {
        {2, 8, 0, 9, -1, "(n_layer=2, d_model=8, T_cache=0, k-1=8)"},
        {2, 8, -1, 9, -1, "(n_layer=2, d_model=8, T_cache=-1, k-1=8)"},
        {0, 8, 4, 9, -1, "(n_layer=0, d_model=8, T_cache=4, k-1=8)"},
        {2, 0, 4, 9, -1, "(n_layer=2, d_model=0, T_cache=4, k-1=8)"},
        {2, 8, 4, 1, -1, "(n_layer=2, d_model=8, T_cache=4, k-1=0)"},
        {2, 8, 4, 9, 0, "(n_layer=2, d_model=8, T_cache=4, k-1=0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        CacheModel cm(c.layers, c.d_model, c.left, c.kernel, c.conv_left);
        ParakeetSession s;
        LogCapture log;
        EXPECT_EQ(init_caches(s, cm.m), AURALITH_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(
            log.contains(AURALITH_LOG_ERROR, std::string("parakeet stream init_caches: degenerate sizes ") + c.line))
            << log.joined();
        // A refusal must leave the session as it was, so a later call cannot mistake it for one
        // with caches.
        EXPECT_FALSE(s.caches_ready);
        EXPECT_TRUE(s.cache_tensors.empty());
    }
}

// A stream of windows with L = 4, C = 2, R = 1 samples: the first window
// has no left context, later ones grow it by one chunk up to L, the final one
// takes the pending right context into its chunk, pads R and shrinks its left
// context to stay within L + C + R.
TEST(ParakeetBufferedWindow, WindowArithmetic) {
    const BufferedGeometry g{4, 2, 1};
    // The first three numbers feed the planner and the rest are expected from it. Positions start
    // and end count samples from the beginning of the stream, with padding included in end.
    struct Step {
        const char *what;
        int64_t fresh;
        bool final;
        int64_t padding;
        int64_t left, chunk, right, recorded, start, end;
    };
    // In the first stream's final step one pending sample and one fresh sample make a chunk of 2,
    // the left context takes the remaining 7 - 2 = 5, and the recorded chunk is 2 + 1 of padding =
    // 3. The window ends at 9 + 1 + 1 = 11 and starts at 11 - 8 = 3.
    const std::vector<std::vector<Step>> streams = {
        {
            {"first window", 3, false, 0, 0, 2, 1, 2, 0, 3},
            {"second: one chunk of history", 2, false, 0, 2, 2, 1, 2, 0, 5},
            {"third: history reaches L", 2, false, 0, 4, 2, 1, 2, 0, 7},
            {"fourth: history stays at L", 2, false, 0, 4, 2, 1, 2, 2, 9},
            {"final: pending right joins the chunk, R of padding", 1, true, 1, 5, 2, 0, 3, 3, 11},
        },
        {
            {"first window", 3, false, 0, 0, 2, 1, 2, 0, 3},
            {"a long final chunk leaves no room for history", 6, true, 1, 0, 7, 0, 8, 2, 10},
        },
    };
    for (const auto &stream : streams) {
        // One cursor lives through a whole stream, because each window depends on the pending
        // right context and left history the previous one stored in it.
        BufferedCursor cur;
        for (const Step &st : stream) {
            SCOPED_TRACE(st.what);
            const BufferedWindow w = plan_buffered_window(cur, g, st.fresh, st.final, st.padding);
            EXPECT_EQ(w.left, st.left);
            EXPECT_EQ(w.chunk, st.chunk);
            EXPECT_EQ(w.right, st.right);
            EXPECT_EQ(w.recorded_chunk, st.recorded);
            EXPECT_EQ(w.start, st.start);
            EXPECT_EQ(w.end, st.end);
            EXPECT_EQ(cur.pending_right, st.right);
            // The planner leaves consumed to the caller. It must grow after planning, since end is
            // consumed before the step plus fresh plus padding: in the second step 3 + 2 = 5.
            cur.consumed += st.fresh;
        }
    }
}

// The span is counted in frames of spf samples. With left = 16 and spf = 8 two frames are skipped,
// and a recorded chunk of 32 would give 4 frames, but of 5 only 3 remain. A final window ignores
// the recorded length and takes whatever follows the left context.
TEST(ParakeetBufferedWindow, DecodedFrames) {
    struct Case {
        const char *what;
        int64_t left, recorded, spf;
        int32_t frames;
        bool final;
        int32_t skip, n;
    } cases[] = {
        {"first window: the chunk's frames", 0, 16, 8, 3, false, 0, 2},
        {"later window: after the left context", 16, 16, 8, 5, false, 2, 2},
        {"fewer frames than the chunk", 16, 32, 8, 5, false, 2, 3},
        {"final: everything after the left context", 8, 8, 8, 6, true, 1, 5},
        {"left context covers every frame", 40, 16, 8, 5, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BufferedWindow w;
        w.left = c.left;
        w.recorded_chunk = c.recorded;
        const DecodeSpan d = buffered_decode_span(w, c.spf, c.frames, c.final);
        EXPECT_EQ(d.n, c.n);
        // An empty span has no meaningful start, so skip is compared only when there are frames to
        // decode.
        if (c.n > 0) EXPECT_EQ(d.skip, c.skip);
    }
}

TEST(ParakeetBufferedWindow, Masks) {
    std::vector<float> mask;
    // Six frames, chunks of 2, left 2, right 1, valid 5. Query 2 is in chunk 2..3 and sees 0..4.
    // Query 4 sees 2..4, because key 5 is padding, and query 5 is padding itself, so its whole row
    // is hidden.
    fill_buffered_chunk_mask(mask, 6, 2, 2, 1, 5);
    EXPECT_EQ(rows_of(mask, 6, 6),
              (std::vector<std::string>{"000---", "000---", "00000-", "00000-", "--000-", "------"}));
    fill_buffered_chunk_mask(mask, 4, 2, 0, 0, 4);
    EXPECT_EQ(rows_of(mask, 4, 4), (std::vector<std::string>{"00--", "00--", "--00", "--00"}));
    std::vector<float> pad;
    fill_buffered_pad_mask(pad, 4, 2);
    EXPECT_EQ(pad, (std::vector<float>{1, 1, 0, 0}));
    // A valid length beyond the frame count is clamped, so 9 of 4 marks all four as real rather
    // than writing past the end.
    fill_buffered_pad_mask(pad, 4, 9);
    EXPECT_EQ(pad, (std::vector<float>{1, 1, 1, 1}));
}

}  // namespace
