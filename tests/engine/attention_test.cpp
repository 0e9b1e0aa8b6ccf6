// Relative-position attention against the reference in its three
// geometries, flash against plain, and the refused geometries.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "blocks/rel_pos_attention.h"
#include "test_conformer_support.h"

namespace {

using blocks_test::GraphCase;
using blocks_test::random_vec;
using blocks_test::Vec;

constexpr int kD = 32, kH = 4;

// One attention setup. The defaults describe the plain case: no limit on context (-1), no windows
// (chunk 0), no flash, 32-bit weights, so a row states only where it differs.
struct Geometry {
    const char *name;
    int t, batch;
    int att_left = -1, att_right = -1;
    int chunk = 0, window = 0, window_left = 0;
    bool flash = false;
    ggml_type type = GGML_TYPE_F32;
    double tolerance = 1e-4;
    bool ready_mask = false;
};

// A window mask: keys outside the sequence, or further left than the window
// allows, are -inf.
Vec window_mask(int t, int batch, int chunk, int window, int window_left, int right_limit) {
    // Rounds up, so a last partly filled chunk counts: t = 10 with chunk 4 gives 3.
    const int n = (t + chunk - 1) / chunk;
    Vec m(static_cast<size_t>(window) * chunk * batch * n, 0.0);
    for (int b = 0; b < batch; ++b)
        for (int c = 0; c < n; ++c)
            for (int i = 0; i < chunk; ++i)
                for (int k = 0; k < window; ++k) {
                    // Sequence position of window slot k. With chunk 4, window 8 and window_left
                    // 2, chunk 0 covers positions -2 to 5 and chunk 2 covers 6 to 13, so both ends
                    // can lie outside a sequence of 10.
                    const int at = c * chunk - window_left + k;
                    const int q = c * chunk + i;
                    // Batch entry b is b frames shorter than t, so masks differ between entries
                    // and a mix-up of the batch axis shows. The last condition limits the view
                    // ahead: with right_limit 1, query 8 sees keys up to 9.
                    const bool ok = at >= 0 && at < t - b && at <= q + right_limit;
                    // Slots vary fastest, then queries, chunks and batch entries. run_attention
                    // hands the same buffer over as window x chunk x (batch * n), so the two must
                    // agree on this order.
                    m[k + window * (i + chunk * (b * n + c))] = ok ? 0.0 : -INFINITY;
                }
    return m;
}

// Builds the graph from the reference's parameters and runs it. A refusal comes back through
// `built` with an empty result, because gtest's ASSERT macros work only in functions returning
// void; the caller does the asserting.
Vec run_attention(const Geometry &g, const reference::AttentionParams &a, const Vec &x, const Vec &pos, int p,
                  bool &built) {
    GraphCase gc;
    auralith::ConformerLayerWeights w;
    blocks_test::build_attention(gc, a, g.type, w);
    auralith::ConformerBlockOptions opt;
    opt.d_model = kD;
    opt.n_heads = kH;
    opt.att_left = g.att_left;
    opt.att_right = g.att_right;
    opt.flash_attn = g.flash;
    opt.flash_kv_type = auralith::kFlashKvAuto;
    opt.chunk_size = g.chunk;
    opt.window_size = g.window;
    opt.window_left = g.window_left;
    if (g.chunk >= 1) {
        const int n = (g.t + g.chunk - 1) / g.chunk;
        opt.attn_mask = gc.f32(a.window_mask, g.window, g.chunk, g.batch * n);
    }
    if (g.ready_mask) {
        opt.att_style = 1;
        // One value per key and query for each batch entry; the third dimension is 1, so all heads
        // share the mask.
        opt.attn_mask = gc.f32(a.score_mask, g.t, g.t, 1, g.batch);
    }
    ggml_tensor *xt = gc.f32(x, kD, g.t, g.batch);
    ggml_tensor *pt = gc.f32(pos, kD, p);
    ggml_tensor *out = auralith::rel_pos_mhsa(gc.ctx(), xt, pt, w, opt, nullptr, nullptr, nullptr);
    built = out != nullptr;
    if (!out) return {};
    // ggml lists the fastest dimension first. The output must have the shape of the input, also
    // when windowed: 10 frames in, 10 out, not the 12 that three chunks of 4 would hold.
    EXPECT_EQ(out->ne[0], kD);
    EXPECT_EQ(out->ne[1], g.t);
    EXPECT_EQ(out->ne[2], g.batch);
    return gc.compute(out, 3);
}

TEST(Attention, MatchesReference) {
    // Rows with flash, F16 or Q8_0 get a wider tolerance, except "limited_flash_requested", which
    // keeps 1e-4. "limited_left_off" sets only one side and so is compared with full attention.
    const Geometry cases[] = {
        {"full", 9, 2},
        {"full_single_frame", 1, 1},
        {"limited", 9, 2, 2, 1},
        {"limited_self_only", 7, 1, 0, 0},
        {"limited_wider_than_sequence", 5, 2, 8, 6},
        {"limited_left_off", 6, 1, -1, 2},
        {"windowed", 10, 2, -1, -1, 4, 8, 2},
        {"windowed_single_query_chunks", 6, 1, -1, -1, 1, 3, 2},
        {"full_flash", 9, 2, -1, -1, 0, 0, 0, true, GGML_TYPE_F32, 1e-2},
        {"full_half", 9, 2, -1, -1, 0, 0, 0, false, GGML_TYPE_F16, 1e-2},
        {"full_half_flash", 9, 2, -1, -1, 0, 0, 0, true, GGML_TYPE_F16, 1e-2},
        {"limited_flash_requested", 9, 1, 3, 0, 0, 0, 0, true, GGML_TYPE_F32, 1e-4},
        {"windowed_flash", 10, 2, -1, -1, 4, 8, 2, true, GGML_TYPE_F16, 1e-2},
        {"full_q8", 9, 2, -1, -1, 0, 0, 0, false, GGML_TYPE_Q8_0, 2e-2},
        {"ready_made_mask", 8, 2, 1, 1, 0, 0, 0, false, GGML_TYPE_F32, 1e-4, true},
        {"ready_made_mask_flash", 8, 2, 1, 1, 0, 0, 0, true, GGML_TYPE_F32, 1e-2, true},
    };
    for (const Geometry &g : cases) {
        SCOPED_TRACE(g.name);
        std::mt19937 rng(21);
        reference::AttentionParams a = blocks_test::random_attention(rng, kD, kH);
        // Limited context only takes effect with both sides >= 0, and not
        // beside a ready-made mask.
        a.att_left = g.att_left >= 0 && g.att_right >= 0 && !g.ready_mask ? g.att_left : -1;
        a.att_right = a.att_left >= 0 ? g.att_right : -1;
        // One embedding per relative distance, from -(t - 1) to t - 1: 17 for t = 9.
        int p = 2 * g.t - 1;
        // Limited context needs only the distances inside it: left 2 and right 1 give 2 + 1 + 1 =
        // 4, whatever t is. "limited_wider_than_sequence" gets 15 for 5 frames, more than the 9 of
        // full attention.
        if (a.att_left >= 0) p = a.att_left + 1 + a.att_right;
        if (g.chunk >= 1) {
            a.chunk = g.chunk;
            a.window = g.window;
            a.window_left = g.window_left;
            a.window_mask = window_mask(g.t, g.batch, g.chunk, g.window, g.window_left, 1);
            // A query in the chunk and a slot in the window form 4 * 8 pairs but have only 4 + 8 -
            // 1 = 11 different distances.
            p = g.chunk + g.window - 1;
        }
        if (g.ready_mask) {
            // Each query sees the keys up to two frames ahead.
            a.score_mask.assign(static_cast<size_t>(g.t) * g.t * g.batch, 0.0);
            for (int b = 0; b < g.batch; ++b)
                for (int i = 0; i < g.t; ++i)
                    for (int k = i + 3; k < g.t; ++k) a.score_mask[k + g.t * (i + g.t * b)] = -INFINITY;
        }
        const Vec x = random_vec(rng, static_cast<size_t>(kD) * g.t * g.batch, 1.0);
        const Vec pos = random_vec(rng, static_cast<size_t>(kD) * p, 1.0);
        bool built = false;
        const Vec got = run_attention(g, a, x, pos, p, built);
        ASSERT_TRUE(built);
        const Vec want = reference::rel_pos_attention(a, x, g.t, g.batch, pos, p);
        EXPECT_LT(blocks_test::worst_error(got, want), g.tolerance);
    }
}

TEST(Attention, FlashMatchesPlain) {
    for (const char *shape : {"full", "windowed"}) {
        SCOPED_TRACE(shape);
        const bool windowed = std::string(shape) == "windowed";
        Geometry g{shape, 12, 2};
        if (windowed) {
            g.chunk = 3;
            g.window = 6;
            g.window_left = 2;
        }
        std::mt19937 rng(8);
        reference::AttentionParams a = blocks_test::random_attention(rng, kD, kH);
        int p = 2 * g.t - 1;
        if (windowed) {
            // No look-ahead here (right_limit 0). The window sizes are not copied into `a`, since
            // the reference itself is not run in this test; only its weights and mask are used.
            a.window_mask = window_mask(g.t, g.batch, g.chunk, g.window, g.window_left, 0);
            p = g.chunk + g.window - 1;
        }
        const Vec x = random_vec(rng, static_cast<size_t>(kD) * g.t * g.batch, 1.0);
        const Vec pos = random_vec(rng, static_cast<size_t>(kD) * p, 1.0);
        bool built_plain = false, built_flash = false;
        const Vec plain = run_attention(g, a, x, pos, p, built_plain);
        g.flash = true;
        const Vec flash = run_attention(g, a, x, pos, p, built_flash);
        ASSERT_TRUE(built_plain && built_flash);
        EXPECT_LT(blocks_test::worst_error(flash, plain), 1e-2);
    }
}

TEST(Attention, ReadyMadeMaskAndPrecomputedKeys) {
    std::mt19937 rng(4);
    reference::AttentionParams a = blocks_test::random_attention(rng, kD, kH);
    // Queries and keys differ in number here: 3 queries over 7 keys have 3 - 1 + 7 = 9 relative
    // distances.
    const int tq = 3, tkv = 7, batch = 2, p = tq - 1 + tkv;
    const Vec q_src = random_vec(rng, static_cast<size_t>(kD) * tq * batch, 1.0);
    const Vec keys = random_vec(rng, static_cast<size_t>(kD) * tkv * batch, 1.0);
    const Vec values = random_vec(rng, static_cast<size_t>(kD) * tkv * batch, 1.0);
    const Vec pos = random_vec(rng, static_cast<size_t>(kD) * p, 1.0);
    a.score_mask.assign(static_cast<size_t>(tkv) * tq * batch, 0.0);
    for (int b = 0; b < batch; ++b)
        for (int i = 0; i < tq; ++i) a.score_mask[(tkv - 1 - b) + tkv * (i + tq * b)] = -INFINITY;
    const Vec want = reference::rel_pos_attention_rect(a, q_src, tq, keys, values, tkv, batch, pos, p);

    GraphCase g;
    auralith::ConformerLayerWeights w;
    blocks_test::build_attention(g, a, GGML_TYPE_F32, w);
    auralith::ConformerBlockOptions opt;
    opt.d_model = kD;
    opt.n_heads = kH;
    opt.att_style = 1;
    opt.attn_mask = g.f32(a.score_mask, tkv, tq, 1, batch);
    ggml_tensor *x = g.f32(q_src, kD, tq, batch);
    // The queries are passed a second time after the options, followed by ready keys and values;
    // run_attention passes null for all three.
    ggml_tensor *out = auralith::rel_pos_mhsa(g.ctx(), x, g.f32(pos, kD, p), w, opt, x, g.f32(keys, kD, tkv, batch),
                                              g.f32(values, kD, tkv, batch));
    ASSERT_NE(out, nullptr);
    EXPECT_LT(blocks_test::worst_error(g.compute(out), want), 1e-4);
}

TEST(Attention, RefusedGeometriesSayWhy) {
    struct Case {
        const char *name;
        int t, p, chunk, window, window_left;
        bool rectangular, mask;
        std::string message;
    };
    // Each row breaks one rule. The needed lengths are 4 + 6 - 1 = 9 for the rectangular row and 4
    // + 8 - 1 = 11 for the windowed ones. The last two rows have 11, so only the absent mask or
    // the negative left side is left to refuse.
    const Case cases[] = {
        {"rectangular_short_embedding", 4, 4 + 6 - 2, 0, 0, 0, true, false,
         "conformer rel_pos_mhsa: rectangular pos_emb length 8 != T_q + T_kv - 1 = 9\n"},
        {"window_and_embedding_disagree", 10, 10, 4, 8, 2, false, true,
         "conformer rel_pos_mhsa: invalid windowed attention geometry (T=10 B=1 C=4 W=8 N=3 pos=10)\n"},
        {"window_without_mask", 10, 11, 4, 8, 2, false, false,
         "conformer rel_pos_mhsa: invalid windowed attention geometry (T=10 B=1 C=4 W=8 N=3 pos=11)\n"},
        {"window_negative_left", 10, 11, 4, 8, -1, false, true,
         "conformer rel_pos_mhsa: invalid windowed attention geometry (T=10 B=1 C=4 W=8 N=3 pos=11)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(1);
        reference::AttentionParams a = blocks_test::random_attention(rng, kD, kH);
        GraphCase g;
        auralith::ConformerLayerWeights w;
        blocks_test::build_attention(g, a, GGML_TYPE_F32, w);
        auralith::ConformerBlockOptions opt;
        opt.d_model = kD;
        opt.n_heads = kH;
        opt.chunk_size = c.chunk;
        opt.window_size = c.window;
        opt.window_left = c.window_left;
        if (c.mask) opt.attn_mask = g.f32(Vec(static_cast<size_t>(c.window) * c.chunk * 3, 0.0), c.window, c.chunk, 3);
        ggml_tensor *x = g.f32(Vec(static_cast<size_t>(kD) * c.t, 0.1), kD, c.t, 1);
        ggml_tensor *kv = c.rectangular ? g.f32(Vec(static_cast<size_t>(kD) * 6, 0.1), kD, 6, 1) : nullptr;
        testing::internal::CaptureStderr();
        ggml_tensor *out = auralith::rel_pos_mhsa(g.ctx(), x, g.f32(Vec(static_cast<size_t>(kD) * c.p, 0.1), kD, c.p),
                                                  w, opt, nullptr, kv, kv);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(Attention, MismatchedWidthIsRefusedBeforeGgml) {
    std::mt19937 rng(1);
    reference::AttentionParams a = blocks_test::random_attention(rng, kD, kH);
    GraphCase g;
    auralith::ConformerLayerWeights w;
    blocks_test::build_attention(g, a, GGML_TYPE_F32, w);
    auralith::ConformerBlockOptions opt;
    opt.d_model = kD;
    opt.n_heads = 5;  // 16 channels do not split into 5 heads
    ggml_tensor *x = g.f32(Vec(kD * 3, 0.1), kD, 3, 1);
    ggml_tensor *pos = g.f32(Vec(kD * 5, 0.1), kD, 5);
    // ggml's own shape checks abort the process, so the refusal has to come earlier, as a null
    // result. The capture spans both calls, and the text is searched for the prefix only.
    testing::internal::CaptureStderr();
    EXPECT_EQ(auralith::rel_pos_mhsa(g.ctx(), x, pos, w, opt, nullptr, nullptr, nullptr), nullptr);
    // Back to a head count that fits, so that the second call is wrong only in its embeddings, 8
    // wide where 32 are needed.
    opt.n_heads = kH;
    ggml_tensor *narrow_pos = g.f32(Vec(8 * 5, 0.1), 8, 5);
    EXPECT_EQ(auralith::rel_pos_mhsa(g.ctx(), x, narrow_pos, w, opt, nullptr, nullptr, nullptr), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("conformer rel_pos_mhsa: "), std::string::npos);
}

}  // namespace
