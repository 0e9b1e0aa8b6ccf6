// Decoder blocks against the double-precision reference, and the equivalence
// of the ways a prompt can reach the cache: whole, chunked, stepped, grown,
// batched, on one thread or many.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "log_capture.h"
#include "test_causal_lm_tiny.h"
#include "test_threads.h"

namespace {

using auralith::KvCache;

// Largest deviation relative to the largest reference magnitude.
double rel_error(const std::vector<float> &got, const std::vector<std::vector<double>> &want) {
    // got is flat while want is nested by row, so i runs on across the row ends. The nesting fixes
    // only the order in which values are compared, not a width that has to match.
    double worst = 0.0, scale = 0.0;
    size_t i = 0;
    for (const auto &row : want) {
        for (double w : row) {
            // Infinity fails an EXPECT_LT against any finite tolerance, so a result that is too
            // short cannot pass on the part that matches.
            if (i >= got.size()) return INFINITY;
            worst = std::max(worst, std::fabs(double(got[i++]) - w));
            scale = std::max(scale, std::fabs(w));
        }
    }
    // The opposite case: values left over in got after the reference ran out are a wrong shape
    // too.
    if (i != got.size()) return INFINITY;
    // The floor keeps an all-zero reference from dividing by zero. With a largest reference value
    // of 2.0 and a worst deviation of 1e-4 the result is 5e-5, however small the element was where
    // the deviation occurred.
    return worst / std::max(scale, 1e-30);
}

// Compares two runs of the engine with each other. The error is scaled by want, so the run taken
// as the yardstick belongs in the second argument.
double rel_error(const std::vector<float> &got, const std::vector<float> &want) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0.0, scale = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])));
        scale = std::max(scale, std::fabs(double(want[i])));
    }
    return worst / std::max(scale, 1e-30);
}

// Copies rows first_row up to, but not including, first_row + rows out of a flat buffer with width
// values per token. slice(x, 3, 3, W) takes values 3W to 6W. The range is not checked, so callers
// must stay within v.
std::vector<float> slice(const std::vector<float> &v, int first_row, int rows, int width) {
    return std::vector<float>(v.begin() + size_t(first_row) * width, v.begin() + size_t(first_row + rows) * width);
}

// x.size() has to be a multiple of width, otherwise the last row would read past the end. Widening
// float to double is exact, so the reference starts from the very inputs the graph gets.
std::vector<std::vector<double>> to_rows(const std::vector<float> &x, int width) {
    std::vector<std::vector<double>> rows;
    for (size_t i = 0; i < x.size(); i += size_t(width)) rows.emplace_back(x.begin() + i, x.begin() + i + width);
    return rows;
}

// One block shape and the way to compute it. flash goes into the prefill options, while the other
// settings go into the model configuration, so a flash case and a plain case can share the same
// shape.
struct RefCase {
    const char *name;
    bool f16;
    bool flash;
    bool qk_norm;
    int n_head, n_head_kv, head_dim;
    // Limit for rel_error, thus relative to the largest reference value of each tensor. The f16
    // cases get 1e-2, the f32 cases 1e-4.
    double tol;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RefCase.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const RefCase &c, std::ostream *os) { *os << c.name; }

class BlockReference : public ::testing::TestWithParam<RefCase> {};

// Runs one block through the reference and through a ggml graph with the same input, then compares
// the intermediate tensors as well as the output. The checks follow the order of computation and
// do not stop at a failure, so the first one reported points to the stage that went wrong.
TEST_P(BlockReference, EveryTensorOfOneBlockMatches) {
    const RefCase &rc = GetParam();
    TinyConfig cfg;
    cfg.n_layers = 1;
    cfg.f16 = rc.f16;
    cfg.qk_norm = rc.qk_norm;
    cfg.n_head = rc.n_head;
    cfg.n_head_kv = rc.n_head_kv;
    cfg.head_dim = rc.head_dim;
    TinyLm lm(cfg);
    ASSERT_EQ(lm.pack_status, AURALITH_STATUS_OK);
    // Positions run from 3 to 9 while the cache rows run from 0 to 6. A block that took its
    // rotation from the row number instead of the pos tensor would therefore miss the reference.
    const int T = 7, first_pos = 3;
    const std::vector<float> x = lm.random_hidden(T);
    std::vector<int> positions;
    for (int t = 0; t < T; ++t) positions.push_back(first_pos + t);
    const lmref::BlockTrace want = lmref::run_block(lm.ref_params, lm.ref[0], to_rows(x, cfg.n_embd), positions);

    KvCache cache;
    // Twelve rows for seven tokens leave rows 7 to 11 unused, which the zero check at the end
    // relies on.
    ASSERT_TRUE(lm.init_cache(cache, 12));
    TinyGraph g;
    ggml_tensor *in = g.input(GGML_TYPE_F32, cfg.n_embd, T);
    ggml_tensor *mask = g.input(GGML_TYPE_F16, T, T);
    ggml_tensor *pos = g.input(GGML_TYPE_I32, T);
    auralith::LmPrefillOptions opts;
    opts.flash = rc.flash;
    ggml_tensor *out =
        auralith::block_prefill(g.ctx, g.gf, in, lm.blocks[0], lm.params, cache, 0, T, mask, pos, opts, 1);
    ASSERT_NE(out, nullptr);
    // The output has to be expanded into the graph before the lookups below, because
    // ggml_graph_get_tensor searches only what the graph already holds.
    ggml_build_forward_expand(g.gf, out);
    std::vector<ggml_tensor *> keep;
    // The order of these names is the order of the keep indices in the checks below, so a name
    // added in the middle shifts all that follow.
    for (const char *name : {"lm.attn_in-0", "lm.q-0", "lm.attn-0", "lm.attn_res-0", "lm.ffn_act-0"}) {
        keep.push_back(ggml_graph_get_tensor(g.gf, name));
        // Stops at a missing name and prints it, instead of letting a null tensor go on to compute
        // and download.
        ASSERT_NE(keep.back(), nullptr) << name;
    }
    // ggml's graph allocator may reuse the memory of an intermediate result once nothing in the
    // graph needs it any more. The tensors read back after the run are therefore handed over in
    // keep.
    lm.compute(
        g, out, 4,
        [&] {
            upload(in, x);
            // The mask counts cache rows and so starts at 0, unlike the positions uploaded next,
            // which start at first_pos.
            upload(mask, causal_mask(T, T, 0));
            upload(pos, positions_from(first_pos, T));
        },
        keep);

    EXPECT_LT(rel_error(download(keep[0]), want.attn_in), rc.tol) << "attention input";
    EXPECT_LT(rel_error(download(keep[1]), want.q), rc.tol) << "rotated queries";
    // Keys and values are read from the cache and not from the graph, so this also checks that the
    // block stored them, and in rows 0 to 6.
    EXPECT_LT(rel_error(cache_rows(cache, cache.k, 0, 0, 0, T, lm.kv_dim()), want.k), rc.tol) << "cached keys";
    EXPECT_LT(rel_error(cache_rows(cache, cache.v, 0, 0, 0, T, lm.kv_dim()), want.v), rc.tol) << "cached values";
    EXPECT_LT(rel_error(download(keep[2]), want.attn), rc.tol) << "attention";
    EXPECT_LT(rel_error(download(keep[3]), want.attn_res), rc.tol) << "attention residual";
    EXPECT_LT(rel_error(download(keep[4]), want.ffn_act), rc.tol) << "swiglu";
    EXPECT_LT(rel_error(download(out), want.out), rc.tol) << "block output";
    // Rows past the prompt stay zero.
    for (float v : cache_rows(cache, cache.k, 0, 0, T, 12 - T, lm.kv_dim())) ASSERT_EQ(v, 0.0f);
    auralith::kv_free(cache);
}

// The shapes keep the total width constant: 4 heads of 16 and 16 heads of 4 both give 64, and 2 kv
// heads of 16 and 8 of 4 both give 32. Only f32_plain_qk_norm has as many kv heads as heads. The
// names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, BlockReference,
                         ::testing::Values(RefCase{"f32_plain", false, false, false, 4, 2, 16, 1e-4},
                                           RefCase{"f32_flash", false, true, false, 4, 2, 16, 1e-4},
                                           RefCase{"f32_flash_qk_norm", false, true, true, 4, 2, 16, 1e-4},
                                           RefCase{"f32_plain_qk_norm", false, false, true, 4, 4, 16, 1e-4},
                                           RefCase{"f16_plain", true, false, false, 4, 2, 16, 1e-2},
                                           RefCase{"f16_flash_qk_norm", true, true, true, 4, 2, 16, 1e-2},
                                           RefCase{"gqa16_8_plain", false, false, false, 16, 8, 4, 1e-4},
                                           RefCase{"gqa16_8_flash", false, true, false, 16, 8, 4, 1e-4}),
                         [](const auto &info) { return std::string(info.param.name); });

// Granite-style scores and residual branches, causal over a cache and
// bidirectional with neither cache nor mask.
struct ScaledCase {
    const char *name;
    // Selects the function under test as well: true builds block_prefill with a cache and a mask,
    // false builds block_bidirectional with neither.
    bool causal;
    bool flash;
    int n_head, n_head_kv, head_dim;
};

void PrintTo(const ScaledCase &c, std::ostream *os) { *os << c.name; }

class ScaledBlockReference : public ::testing::TestWithParam<ScaledCase> {};

TEST_P(ScaledBlockReference, MatchesTheReference) {
    const ScaledCase &sc = GetParam();
    TinyConfig cfg;
    cfg.n_layers = 1;
    cfg.n_head = sc.n_head;
    cfg.n_head_kv = sc.n_head_kv;
    cfg.head_dim = sc.head_dim;
    TinyLm lm(cfg);
    ASSERT_EQ(lm.pack_status, AURALITH_STATUS_OK);
    // The scales must be set on both sides, here for the graph and below in a copy of the
    // reference parameters. 0.2f differs from 0.2 by about 3e-9, far below the tolerance of 1e-4,
    // and 0.5 is exact in both types.
    lm.params.attn_scale = 0.2f;
    lm.params.residual_scale = 0.5f;
    lmref::BlockParams rp = lm.ref_params;
    rp.attn_scale = 0.2;
    rp.residual_scale = 0.5;
    rp.causal = sc.causal;
    const int T = 6, first_pos = 2;
    const std::vector<float> x = lm.random_hidden(T);
    std::vector<int> positions;
    for (int t = 0; t < T; ++t) positions.push_back(first_pos + t);
    const lmref::BlockTrace want = lmref::run_block(rp, lm.ref[0], to_rows(x, cfg.n_embd), positions);

    KvCache cache;
    // Set up in the bidirectional cases too, though only the causal branch passes it to a block.
    ASSERT_TRUE(lm.init_cache(cache, 8));
    TinyGraph g;
    ggml_tensor *in = g.input(GGML_TYPE_F32, cfg.n_embd, T);
    // Stays null in the bidirectional cases, which is why the upload below tests it first.
    ggml_tensor *mask = sc.causal ? g.input(GGML_TYPE_F16, T, T) : nullptr;
    ggml_tensor *pos = g.input(GGML_TYPE_I32, T);
    ggml_tensor *out = nullptr;
    if (sc.causal) {
        auralith::LmPrefillOptions opts;
        opts.flash = sc.flash;
        out = auralith::block_prefill(g.ctx, g.gf, in, lm.blocks[0], lm.params, cache, 0, T, mask, pos, opts, 1);
    } else {
        out = auralith::block_bidirectional(g.ctx, g.gf, in, lm.blocks[0], lm.params, 0, T, pos, sc.flash);
    }
    ASSERT_NE(out, nullptr);
    ggml_build_forward_expand(g.gf, out);
    // A wrong attention result normally shows in both checks below, while a mistake made after it
    // shows in the block output alone.
    ggml_tensor *attn = ggml_graph_get_tensor(g.gf, "lm.attn-0");
    ASSERT_NE(attn, nullptr);
    lm.compute(g, out, 2,
               [&] {
                   upload(in, x);
                   if (mask) upload(mask, causal_mask(T, T, 0));
                   upload(pos, positions_from(first_pos, T));
               },
               {attn});
    EXPECT_LT(rel_error(download(attn), want.attn), 1e-4) << "attention";
    EXPECT_LT(rel_error(download(out), want.out), 1e-4) << "block output";
    auralith::kv_free(cache);
}

// The causal cases and two of the bidirectional ones share each kv head between two heads. The
// last case gives every head its own.
INSTANTIATE_TEST_SUITE_P(Scales, ScaledBlockReference,
                         ::testing::Values(ScaledCase{"causal_plain", true, false, 4, 2, 16},
                                           ScaledCase{"causal_flash", true, true, 4, 2, 16},
                                           ScaledCase{"bidirectional_plain", false, false, 4, 2, 16},
                                           ScaledCase{"bidirectional_flash", false, true, 4, 2, 16},
                                           ScaledCase{"bidirectional_mha_flash", false, true, 4, 4, 16}),
                         [](const auto &info) { return std::string(info.param.name); });

// tol bounds the gap between two runs of the engine, not the gap to the reference. It can
// therefore be tighter than in RefCase: 2e-5 for f32 and 3e-3 for f16.
struct PathCase {
    const char *name;
    bool f16;
    bool flash;
    double tol;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class PromptPaths : public ::testing::TestWithParam<PathCase> {};

// The whole prompt at once is the yardstick for every other way to feed it.
TEST_P(PromptPaths, AgreeWithOneWholePrefill) {
    const PathCase &pc = GetParam();
    TinyConfig cfg;
    cfg.f16 = pc.f16;
    cfg.qk_norm = true;
    TinyLm lm(cfg);
    // Ten tokens in a window of 16 leave rows that are never written. Steps and chunks below
    // attend over all 16, so their mask has to hide those rows.
    const int T = 10, n_kv = 16, W = cfg.n_embd;
    const std::vector<float> x = lm.random_hidden(T);

    KvCache whole;
    ASSERT_TRUE(lm.init_cache(whole, n_kv));
    const std::vector<float> want = lm.prefill(whole, x, T, pc.flash);
    // Keys of layer 1, the last of the two layers. They are computed from the output of layer 0,
    // so a deviation there reaches them as well.
    const std::vector<float> want_k = cache_rows(whole, whole.k, 1, 0, 0, T, lm.kv_dim());

    {  // Four tokens, then one step per token.
        KvCache c;
        ASSERT_TRUE(lm.init_cache(c, n_kv));
        // The prefill fills rows 0 to 3 and the loop adds rows 4 to 9 one at a time. got collects
        // the outputs in token order and ends with the same ten rows as want.
        std::vector<float> got = lm.prefill(c, slice(x, 0, 4, W), 4, pc.flash);
        for (int t = 4; t < T; ++t) {
            const std::vector<float> o = lm.chunk(c, slice(x, t, 1, W), 1, t, n_kv, pc.flash);
            got.insert(got.end(), o.begin(), o.end());
        }
        EXPECT_LT(rel_error(got, want), pc.tol) << "prefill then steps";
        // The cache is compared as well as the output, since whatever is stored wrongly now would
        // be read by later steps.
        EXPECT_LT(rel_error(cache_rows(c, c.k, 1, 0, 0, T, lm.kv_dim()), want_k), pc.tol);
        auralith::kv_free(c);
    }
    std::vector<float> chunked;
    {  // Chunks of 3, 3 and 4.
        KvCache c;
        ASSERT_TRUE(lm.init_cache(c, n_kv));
        // Pairs of first token and length, covering 0 to 2, 3 to 5 and 6 to 9 without gap or
        // overlap. They must run in ascending order, because each chunk attends to the rows stored
        // by the ones before it.
        for (auto [first, len] : {std::pair{0, 3}, std::pair{3, 3}, std::pair{6, 4}}) {
            const std::vector<float> o = lm.chunk(c, slice(x, first, len, W), len, first, n_kv, pc.flash);
            chunked.insert(chunked.end(), o.begin(), o.end());
        }
        EXPECT_LT(rel_error(chunked, want), pc.tol) << "chunked prefill";
        auralith::kv_free(c);
    }
    {  // The same chunks on one thread and on many: the same bits.
        KvCache c;
        ASSERT_TRUE(lm.init_cache(c, n_kv));
        std::vector<float> one;
        for (auto [first, len] : {std::pair{0, 3}, std::pair{3, 3}, std::pair{6, 4}}) {
            const std::vector<float> o = lm.chunk(c, slice(x, first, len, W), len, first, n_kv, pc.flash, 1);
            one.insert(one.end(), o.begin(), o.end());
        }
        // The second run gets a cache of its own, so it cannot read rows the first run has already
        // filled.
        KvCache c8;
        ASSERT_TRUE(lm.init_cache(c8, n_kv));
        std::vector<float> many;
        for (auto [first, len] : {std::pair{0, 3}, std::pair{3, 3}, std::pair{6, 4}}) {
            const std::vector<float> o =
                lm.chunk(c8, slice(x, first, len, W), len, first, n_kv, pc.flash, engine_test::many_threads());
            many.insert(many.end(), o.begin(), o.end());
        }
        // Compared without a tolerance: threads may divide the work but must not change the result
        // of any sum.
        EXPECT_EQ(one, many) << "1 vs " << engine_test::many_threads() << " threads";
        auralith::kv_free(c);
        auralith::kv_free(c8);
    }
    {  // A cache grown from 4 rows serves the steps like one made large at once.
        KvCache small, large;
        ASSERT_TRUE(lm.init_cache(small, 4));
        ASSERT_TRUE(lm.init_cache(large, n_kv));
        // Both caches take the first four tokens with a window of 4, although large has room for
        // 16. That way the only difference between them before the steps is the size of the cache.
        lm.chunk(small, slice(x, 0, 4, W), 4, 0, 4, pc.flash);
        lm.chunk(large, slice(x, 0, 4, W), 4, 0, 4, pc.flash);
        // The counters are set by hand before growing, so the check on used below can show that
        // kv_grow carries the 4 over.
        small.used = small.n_past = 4;
        ASSERT_TRUE(auralith::kv_grow(small, lm.backend, n_kv, cfg.n_head_kv, cfg.head_dim, cfg.n_layers));
        EXPECT_EQ(small.n_ctx, n_kv);
        EXPECT_EQ(small.used, 4);
        for (int t = 4; t < T; ++t) {
            // Exact equality again. Each call writes only to its own cache, so it does not matter
            // which of the two the macro evaluates first.
            EXPECT_EQ(lm.chunk(small, slice(x, t, 1, W), 1, t, n_kv, pc.flash),
                      lm.chunk(large, slice(x, t, 1, W), 1, t, n_kv, pc.flash))
                << "step " << t;
        }
        auralith::kv_free(small);
        auralith::kv_free(large);
    }
    {  // last_only hands on the final token alone.
        KvCache c;
        ASSERT_TRUE(lm.init_cache(c, n_kv));
        const std::vector<float> last = lm.prefill(c, x, T, pc.flash, 4, 0, true);
        // Row 9 of the full result is the yardstick. If all ten rows came back, the size check in
        // rel_error would yield infinity and fail the test.
        EXPECT_LT(rel_error(last, slice(want, T - 1, 1, W)), pc.tol);
        auralith::kv_free(c);
    }
    auralith::kv_free(whole);
}

INSTANTIATE_TEST_SUITE_P(Forms, PromptPaths,
                         ::testing::Values(PathCase{"f32_flash", false, true, 2e-5},
                                           PathCase{"f32_plain", false, false, 2e-5},
                                           PathCase{"f16_flash", true, true, 3e-3}),
                         [](const auto &info) { return std::string(info.param.name); });

// Batched steps over sequences at different lengths match each sequence
// stepped on its own cache.
TEST(BatchedBlocks, StepsMatchPerSequenceCaches) {
    TinyConfig cfg;
    TinyLm lm(cfg);
    const int W = cfg.n_embd, n_kv = 16, B = 3, steps = 3;
    // The lengths differ on purpose: the first batched step writes rows 5, 3 and 6 at once. The
    // longest sequence ends after 6 + 3 = 9 rows, within the window of 16.
    const int lengths[B] = {5, 3, 6};
    std::vector<std::vector<float>> prompts, tails;
    for (int s = 0; s < B; ++s) {
        // Prompts and tails are drawn once and kept, because both ways of stepping must see the
        // same values.
        prompts.push_back(lm.random_hidden(lengths[s]));
        tails.push_back(lm.random_hidden(steps));
    }

    std::vector<std::vector<float>> want(B);
    for (int s = 0; s < B; ++s) {
        KvCache c;
        ASSERT_TRUE(lm.init_cache(c, n_kv));
        // The prefill output is dropped. want holds the outputs of the steps only, just as got
        // does below.
        lm.prefill(c, prompts[s], lengths[s], true);
        for (int t = 0; t < steps; ++t) {
            const std::vector<float> o = lm.chunk(c, slice(tails[s], t, 1, W), 1, lengths[s] + t, n_kv, true);
            want[s].insert(want[s].end(), o.begin(), o.end());
        }
        auralith::kv_free(c);
    }

    KvCache batch;
    ASSERT_TRUE(lm.init_cache(batch, n_kv, B));
    EXPECT_STREQ(ggml_get_name(batch.k), "kv_self_k_batched");
    // The prompts go in one sequence at a time, each into its own part s of the shared cache, so
    // that only the steps are batched in this test.
    for (int s = 0; s < B; ++s) lm.prefill(batch, prompts[s], lengths[s], true, 4, s);
    std::vector<std::vector<float>> got(B);
    for (int t = 0; t < steps; ++t) {
        TinyGraph g;
        // ggml names the fastest-varying dimension first: one token of W values for each of B
        // sequences. The mask likewise has one row of n_kv entries per sequence, since each
        // sequence has its own length.
        ggml_tensor *in = g.input(GGML_TYPE_F32, W, 1, B);
        ggml_tensor *mask = g.input(GGML_TYPE_F16, n_kv, B);
        ggml_tensor *pos = g.input(GGML_TYPE_I32, B);
        ggml_tensor *idx = g.input(GGML_TYPE_I64, B);
        ggml_tensor *h = in;
        for (int l = 0; l < cfg.n_layers; ++l) {
            // The output of one layer is the input of the next, while mask, pos and idx are shared
            // by both layers.
            h = auralith::block_step_batched(g.ctx, g.gf, h, lm.blocks[size_t(l)], lm.params, batch, l, n_kv, B, mask,
                                             pos, idx, true);
            ASSERT_NE(h, nullptr);
        }
        std::vector<float> xs;
        std::vector<ggml_fp16_t> m;
        std::vector<int32_t> p;
        std::vector<int64_t> r;
        for (int s = 0; s < B; ++s) {
            const std::vector<float> row = slice(tails[s], t, 1, W);
            xs.insert(xs.end(), row.begin(), row.end());
            // One mask row per sequence, for its own current token. Sequence 1 has length 3, so at
            // t = 0 it sees rows 0 to 3, its own included, and the other 12 are hidden.
            const std::vector<ggml_fp16_t> mr = causal_mask(n_kv, 1, lengths[s] + t);
            m.insert(m.end(), mr.begin(), mr.end());
            // Position and cache row are the same number here because each sequence starts at
            // position 0 in row 0. They remain separate inputs: one drives the rotation, the other
            // the place of storage.
            p.push_back(lengths[s] + t);
            r.push_back(lengths[s] + t);
        }
        lm.compute(g, h, 4, [&] {
            upload(in, xs);
            upload(mask, m);
            upload(pos, p);
            upload(idx, r);
        });
        const std::vector<float> o = download(h);
        for (int s = 0; s < B; ++s) {
            // Row s of the output belongs to sequence s. The rows are sorted back per sequence so
            // that got lines up with want.
            const std::vector<float> os = slice(o, s, 1, W);
            got[size_t(s)].insert(got[size_t(s)].end(), os.begin(), os.end());
        }
    }
    for (int s = 0; s < B; ++s) EXPECT_LT(rel_error(got[size_t(s)], want[size_t(s)]), 2e-5) << "sequence " << s;
    auralith::kv_free(batch);
}

TEST(BatchedBlocks, PrefillMatchesPerSequencePrefill) {
    TinyConfig cfg;
    TinyLm lm(cfg);
    const int W = cfg.n_embd, T = 4, B = 3, n_ctx = 8;
    std::vector<float> xs;
    std::vector<std::vector<float>> want;
    for (int s = 0; s < B; ++s) {
        const std::vector<float> x = lm.random_hidden(T);
        // Appending whole prompts makes the sequence the outermost dimension, as the W x T x B
        // input tensor expects.
        xs.insert(xs.end(), x.begin(), x.end());
        KvCache c;
        ASSERT_TRUE(lm.init_cache(c, n_ctx));
        want.push_back(lm.prefill(c, x, T, true));
        auralith::kv_free(c);
    }
    KvCache batch;
    ASSERT_TRUE(lm.init_cache(batch, n_ctx, B));
    TinyGraph g;
    ggml_tensor *in = g.input(GGML_TYPE_F32, W, T, B);
    // The mask has no batch dimension: all sequences have the same length and start at row 0, so
    // one T x T mask serves them all.
    ggml_tensor *mask = g.input(GGML_TYPE_F16, T, T);
    ggml_tensor *pos = g.input(GGML_TYPE_I32, T, B);
    ggml_tensor *idx = g.input(GGML_TYPE_I64, T, B);
    ggml_tensor *h = in;
    for (int l = 0; l < cfg.n_layers; ++l) {
        h = auralith::block_prefill_batched(g.ctx, g.gf, h, lm.blocks[size_t(l)], lm.params, batch, l, T, B, mask, pos,
                                            idx, true);
        ASSERT_NE(h, nullptr);
    }
    std::vector<int32_t> p;
    std::vector<int64_t> r;
    for (int s = 0; s < B; ++s) {
        for (int t = 0; t < T; ++t) {
            // Positions and rows restart for each sequence, giving 0 1 2 3 three times over. The
            // index counts within a sequence and is no offset into the whole cache.
            p.push_back(t);
            r.push_back(t);
        }
    }
    lm.compute(g, h, 4, [&] {
        upload(in, xs);
        upload(mask, causal_mask(T, T, 0));
        upload(pos, p);
        upload(idx, r);
    });
    const std::vector<float> o = download(h);
    // Sequence s owns output rows s * 4 to s * 4 + 3, so sequence 2 is found in rows 8 to 11.
    for (int s = 0; s < B; ++s) EXPECT_LT(rel_error(slice(o, s * T, T, W), want[size_t(s)]), 2e-5) << "sequence " << s;
    auralith::kv_free(batch);
}

// Shapes that would trip a ggml assert are refused with a message instead.
TEST(BlockShapes, MisfitsAreRefusedBeforeGgmlSeesThem) {
    TinyConfig cfg;
    TinyLm lm(cfg);
    KvCache cache, batch;
    ASSERT_TRUE(lm.init_cache(cache, 8));
    ASSERT_TRUE(lm.init_cache(batch, 8, 2));
    // With no_alloc set, the context holds tensor headers only. That is enough here, since these
    // graphs are built but never computed.
    ggml_init_params ip = {ggml_tensor_overhead() * 16, nullptr, true};
    ggml_context *odd = ggml_init(ip);
    ggml_tensor *short_norm = ggml_new_tensor_1d(odd, GGML_TYPE_F32, cfg.n_embd - 1);

    // build must return null, and the error log must contain message. Checking the text ensures
    // that a case is refused for its own reason and not for some other misfit.
    struct Case {
        const char *name;
        std::function<ggml_tensor *(TinyGraph &)> build;
        const char *message;
    };
    // Builds a single step in which each argument a case may want to spoil is a parameter. Weights
    // and parameters are taken by value, so changing them in one case leaves the next unaffected.
    auto step = [&](TinyGraph &g, auralith::LmBlockWeights w, auralith::LmAttnParams p, KvCache &c, int layer, int n_kv,
                    int mask_width, ggml_type idx_type, bool flash) {
        ggml_tensor *in = g.input(GGML_TYPE_F32, cfg.n_embd, 1);
        ggml_tensor *mask = g.input(GGML_TYPE_F16, mask_width, 1);
        ggml_tensor *pos = g.input(GGML_TYPE_I32, 1);
        ggml_tensor *idx = g.input(idx_type, 1);
        return auralith::block_step(g.ctx, g.gf, in, w, p, c, layer, n_kv, mask, pos, idx, flash);
    };
    const auralith::LmBlockWeights w0 = lm.blocks[0];
    const auralith::LmAttnParams p0 = lm.params;
    std::vector<Case> cases = {
        {"query projection of the kv width",
         [&](TinyGraph &g) {
             auto w = w0;
             w.wq = w0.wk;
             return step(g, w, p0, cache, 0, 8, 8, GGML_TYPE_I64, true);
         },
         "attention projection shape"},
        {"norm of the wrong width",
         [&](TinyGraph &g) {
             auto w = w0;
             w.attn_norm = short_norm;
             return step(g, w, p0, cache, 0, 8, 8, GGML_TYPE_I64, true);
         },
         "norm weight shape"},
        {"heads not a multiple of kv heads",
         [&](TinyGraph &g) {
             auto p = p0;
             // The kv projections keep the width of the original head count and no longer fit
             // either, yet the message expected is the one about geometry.
             p.n_head_kv = 3;
             return step(g, w0, p, cache, 0, 8, 8, GGML_TYPE_I64, true);
         },
         "attention geometry"},
        {"negative norm epsilon",
         [&](TinyGraph &g) {
             auto p = p0;
             p.rms_eps = -1e-6f;
             return step(g, w0, p, cache, 0, 8, 8, GGML_TYPE_I64, true);
         },
         "rms_eps or rope_theta out of range"},
        {"layer beyond the cache",
         [&](TinyGraph &g) { return step(g, w0, p0, cache, cfg.n_layers, 8, 8, GGML_TYPE_I64, true); },
         "does not hold this layer"},
        {"window beyond the cache", [&](TinyGraph &g) { return step(g, w0, p0, cache, 0, 9, 9, GGML_TYPE_I64, true); },
         "rows attended exceed the cache"},
        {"mask of another width", [&](TinyGraph &g) { return step(g, w0, p0, cache, 0, 8, 6, GGML_TYPE_I64, false); },
         "mask is not contiguous F16"},
        {"32-bit cache index", [&](TinyGraph &g) { return step(g, w0, p0, cache, 0, 8, 8, GGML_TYPE_I32, true); },
         "kv index is not"},
        {"batched cache for a single step",
         [&](TinyGraph &g) { return step(g, w0, p0, batch, 0, 8, 8, GGML_TYPE_I64, true); }, "another sequence count"},
        {"batched step without flash",
         [&](TinyGraph &g) {
             // Everything here is sized for the two sequences the cache holds, which leaves flash
             // = false as the reason for refusal.
             ggml_tensor *in = g.input(GGML_TYPE_F32, cfg.n_embd, 1, 2);
             ggml_tensor *mask = g.input(GGML_TYPE_F16, 8, 2);
             ggml_tensor *pos = g.input(GGML_TYPE_I32, 2);
             ggml_tensor *idx = g.input(GGML_TYPE_I64, 2);
             return auralith::block_step_batched(g.ctx, g.gf, in, w0, p0, batch, 0, 8, 2, mask, pos, idx, false);
         },
         "causal_lm block_step_batched: non-flash path unsupported"},
        {"batched prefill without flash",
         [&](TinyGraph &g) {
             ggml_tensor *in = g.input(GGML_TYPE_F32, cfg.n_embd, 2, 2);
             ggml_tensor *mask = g.input(GGML_TYPE_F16, 2, 2);
             // Four entries stand for two tokens of each of two sequences.
             ggml_tensor *pos = g.input(GGML_TYPE_I32, 4);
             ggml_tensor *idx = g.input(GGML_TYPE_I64, 4);
             return auralith::block_prefill_batched(g.ctx, g.gf, in, w0, p0, batch, 0, 2, 2, mask, pos, idx, false);
         },
         "causal_lm block_prefill_batched: non-flash unsupported"},
        {"batched step on a cache of other width",
         [&](TinyGraph &g) {
             // The inputs agree with one another on three sequences. Only the cache, made for two,
             // disagrees.
             ggml_tensor *in = g.input(GGML_TYPE_F32, cfg.n_embd, 1, 3);
             ggml_tensor *mask = g.input(GGML_TYPE_F16, 8, 3);
             ggml_tensor *pos = g.input(GGML_TYPE_I32, 3);
             ggml_tensor *idx = g.input(GGML_TYPE_I64, 3);
             return auralith::block_step_batched(g.ctx, g.gf, in, w0, p0, batch, 0, 8, 3, mask, pos, idx, true);
         },
         "another sequence count"},
    };
    for (const Case &c : cases) {
        // A new capture for each case, so that a message logged by an earlier case cannot satisfy
        // a later one.
        LogCapture log;
        TinyGraph g;
        EXPECT_EQ(c.build(g), nullptr) << c.name;
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.message)) << c.name << "\n" << log.joined();
    }
    {  // The unmodified step builds.
        // The control for the cases above: the same helper with nothing spoiled must succeed,
        // otherwise the refusals would prove nothing.
        TinyGraph g;
        EXPECT_NE(step(g, w0, p0, cache, 0, 8, 8, GGML_TYPE_I64, true), nullptr);
    }
    // odd holds short_norm, which a case uses through a reference, so it is freed only after the
    // loop.
    ggml_free(odd);
    auralith::kv_free(cache);
    auralith::kv_free(batch);
}

// ---- gate/up packing ------------------------------------------------------

TEST(GateUpPacking, AdjacentWeightsAreAliasedWithoutABuffer) {
    // The capture must exist before TinyLm, because the packing and its log message happen while
    // the model is constructed.
    LogCapture log;
    TinyConfig cfg;
    TinyLm lm(cfg);
    ASSERT_EQ(lm.pack_status, AURALITH_STATUS_OK);
    // No buffer means that nothing was copied; the packed tensors only point into the existing
    // weights.
    EXPECT_EQ(lm.packed.buffer, nullptr);
    const std::string joined = log.joined();
    // The message is checked in two pieces, leaving out the size in MiB between them.
    EXPECT_NE(joined.find("1 tiny: gate+up aliased for 2/2 blocks ("), std::string::npos) << joined;
    EXPECT_NE(joined.find("MiB not duplicated)\n"), std::string::npos) << joined;
    // The packed tensor is the gate and up storage itself: gate rows first.
    const std::vector<float> packed = download(lm.blocks[0].ffn_gate_up);
    EXPECT_EQ(double(packed[0]), lm.ref[0].gate.data[0]);
    // The gate takes n_embd * n_ff values, so the first value at that index is the start of up.
    EXPECT_EQ(double(packed[size_t(cfg.n_embd) * cfg.n_ff]), lm.ref[0].up.data[0]);
}

TEST(GateUpPacking, SwitchedOffAliasingCopiesEveryBlock) {
    // Has to be set before the model is constructed and is removed straight after, so that later
    // tests in the same process alias again.
    setenv("AURALITH_NO_GATE_UP_ALIAS", "1", 1);
    LogCapture log;
    TinyConfig cfg;
    cfg.f16 = true;
    TinyLm lm(cfg);
    unsetenv("AURALITH_NO_GATE_UP_ALIAS");
    ASSERT_EQ(lm.pack_status, AURALITH_STATUS_OK);
    EXPECT_NE(lm.packed.buffer, nullptr);
    // The x2 counts the blocks that were copied for this reason.
    EXPECT_TRUE(log.contains(AURALITH_LOG_INFO,
                             "tiny: gate+up packed by copying (2 blocks; disabled by AURALITH_NO_GATE_UP_ALIAS x2)"))
        << log.joined();
    for (int l = 0; l < cfg.n_layers; ++l) {
        const std::vector<float> packed = download(lm.blocks[size_t(l)].ffn_gate_up);
        // Exact comparison with f16 weights requires the reference to hold the values as stored in
        // half precision, not as they were before rounding.
        const auto &gate = lm.ref[size_t(l)].gate.data, &up = lm.ref[size_t(l)].up.data;
        ASSERT_EQ(packed.size(), gate.size() + up.size());
        for (size_t i = 0; i < gate.size(); ++i) ASSERT_EQ(double(packed[i]), gate[i]);
        for (size_t i = 0; i < up.size(); ++i) ASSERT_EQ(double(packed[gate.size() + i]), up[i]);
    }
}

// Provides one gate/up pair that lies back to back and one split over two buffers, plus two
// tensors that fit neither. Each context gets its own backend buffer, so the choice of context
// decides whether a pair can be adjacent.
class PackFixture : public ::testing::Test {
protected:
    void SetUp() override {
        backend = ggml_backend_cpu_init();
        ggml_init_params ip = {ggml_tensor_overhead() * 16, nullptr, true};
        one = ggml_init(ip);
        two = ggml_init(ip);
        // Block 0: gate and up back to back; block 1: gate and up in two buffers.
        g0 = ggml_new_tensor_2d(one, GGML_TYPE_F32, 8, 4);
        // The order of creation matters, because the tensors of a context are laid out in that
        // order. g0 takes 8 * 4 * 4 = 128 bytes and u0 begins right behind it; a tensor created
        // between them would end the adjacency.
        u0 = ggml_new_tensor_2d(one, GGML_TYPE_F32, 8, 4);
        g1 = ggml_new_tensor_2d(one, GGML_TYPE_F32, 8, 4);
        u1 = ggml_new_tensor_2d(two, GGML_TYPE_F32, 8, 4);
        // f16 and wide are never filled. Only their type and shape matter, for the cases that are
        // refused.
        f16 = ggml_new_tensor_2d(two, GGML_TYPE_F16, 8, 4);
        wide = ggml_new_tensor_2d(two, GGML_TYPE_F32, 8, 8);
        b1 = ggml_backend_alloc_ctx_tensors(one, backend);
        b2 = ggml_backend_alloc_ctx_tensors(two, backend);
        std::vector<float> v(32);
        for (ggml_tensor *t : {g0, u0, g1, u1}) {
            // The address difference is the index of the element, so gates hold 0 to 31 and ups
            // 100 to 131. Any value read back thus tells which tensor and which place it came
            // from.
            for (float &e : v) e = float(&e - v.data()) + (t == u0 || t == u1 ? 100.0f : 0.0f);
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
    void TearDown() override {
        // Runs even when a test never filled packed, so it has to accept an empty PackedWeights.
        // The backend goes last, after the buffers allocated from it.
        auralith::free_packed_weights(packed);
        ggml_backend_buffer_free(b1);
        ggml_backend_buffer_free(b2);
        ggml_free(one);
        ggml_free(two);
        ggml_backend_free(backend);
    }
    ggml_backend_t backend = nullptr;
    ggml_context *one = nullptr, *two = nullptr;
    ggml_backend_buffer_t b1 = nullptr, b2 = nullptr;
    ggml_tensor *g0, *u0, *g1, *u1, *f16, *wide;
    // pack_gate_up stores the packed tensors through the addresses of these pointers.
    ggml_tensor *out0 = nullptr, *out1 = nullptr;
    // Holds the buffer that copied blocks live in, so out1 must not be read once this has been
    // freed.
    auralith::PackedWeights packed;
};

TEST_F(PackFixture, MixedBlocksAliasWhereTheyCanAndCopyTheRest) {
    LogCapture log;
    ASSERT_EQ(auralith::pack_gate_up(backend, 8, 4, {{g0, u0, &out0}, {g1, u1, &out1}}, packed, "m"),
              AURALITH_STATUS_OK);
    // The same address as the gate shows that block 0 was aliased, not copied.
    EXPECT_EQ(out0->data, g0->data);
    EXPECT_NE(packed.buffer, nullptr);
    EXPECT_EQ(out1->buffer, packed.buffer);
    const std::vector<float> copied = download(out1);
    // Indices 31 and 32 straddle the seam: the last gate value is 31 and the first up value is
    // 100, so the gate comes first and nothing lies between the two.
    EXPECT_EQ(copied[0], 0.0f);
    EXPECT_EQ(copied[31], 31.0f);
    EXPECT_EQ(copied[32], 100.0f);
    EXPECT_TRUE(log.contains(AURALITH_LOG_INFO,
                             "m: gate+up aliased for 1/2 blocks (0.0 MiB not duplicated); copied "
                             "gate/up in different buffers x1"))
        << log.joined();
}

TEST_F(PackFixture, BadArgumentsAreRefusedWithStatus4) {
    struct Case {
        const char *name;
        int hidden, inter;
        std::vector<auralith::GateUpPair> pairs;
        const char *message;
    };
    // Each case has one thing wrong. In the case with differing types the first pair is valid, so
    // the message must name entry 1 and not merely the first entry.
    const std::vector<Case> cases = {
        {"no hidden size", 0, 4, {{g0, u0, &out0}}, "m: pack_gate_up invalid args (hidden=0 intermediate=4 n=1)"},
        {"no pairs", 8, 4, {}, "m: pack_gate_up invalid args (hidden=8 intermediate=4 n=0)"},
        {"null destination", 8, 4, {{g0, u0, nullptr}}, "m: pack_gate_up entry 0 has null member"},
        {"types differ", 8, 4, {{g0, u0, &out0}, {g1, f16, &out1}}, "m: pack_gate_up entry 1 gate/up type mismatch"},
        {"gate of twice the rows", 8, 4, {{wide, u0, &out0}}, "m: pack_gate_up entry 0 gate/up are not 8 x 4"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        auralith::PackedWeights p;
        EXPECT_EQ(auralith::pack_gate_up(backend, c.hidden, c.inter, c.pairs, p, "m"), AURALITH_STATUS_GGUF_LOAD_ERROR)
            << c.name;
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.message)) << c.name << "\n" << log.joined();
        // Freeing after a refusal must work too and leave no context behind, whether or not
        // anything had been created by then.
        auralith::free_packed_weights(p);
        EXPECT_EQ(p.ctx, nullptr);
    }
}

}  // namespace
