// The step nodes against double-precision references and against ggml's own
// nodes, over the geometries steps give them, and the operands they leave to
// ggml: the attention over a cache and the weight product.
#include "blocks/step_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "test_conformer_support.h"

namespace {

using blocks_test::GraphCase;
using blocks_test::random_vec;
using blocks_test::Vec;

// Checks the step attention and the step product one node at a time. Each table row describes a
// geometry, from which random operands are built, run through the node and compared: attention
// with a double-precision softmax and ggml's flash attention, products with ggml's own nodes fed a
// single column at a time. Separate tests pass operands that the builders must refuse by returning
// null, which leaves them to ggml. Those tests also turn the global switches off and must turn
// them on again for the tests that follow.
struct Case {
    const char *name;
    int hd, n_q, heads, kv_heads, n_kv, batch;
    ggml_type type;
    bool mask;
    int threads;
    int window = 0;  // > 0: only the first keys open (a step early in its window), else all but the last few
};

// Keys past each query's limit are -inf; the last query of the last
// sequence sees none (its output is zeros, as ggml's).
Vec step_mask(const Case &c, int rows) {
    Vec m(size_t(c.n_kv) * rows * c.batch, 0.0);
    for (int b = 0; b < c.batch; ++b)
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < c.n_kv; ++j) {
                // Only with several queries is one left with no keys; with a single query, the
                // last sequence would otherwise have no real output to compare.
                const bool none = b == c.batch - 1 && i == c.n_q - 1 && c.n_q > 1;
                // Without a window the limit moves on by one per query and back by one per
                // sequence. For 20 keys and 3 queries, sequence 0 ends at keys 17, 18 and 19, and
                // sequence 1 at 16 and 17 before its blind query. With a window of 70, the limits
                // are 69 and 70 in every sequence.
                const int last = c.window > 0 ? c.window - 1 + i : c.n_kv - c.n_q + i - b;
                const bool open = !none && j <= last;
                m[j + size_t(c.n_kv) * (i + size_t(rows) * b)] = open ? 0.0 : -INFINITY;
            }
    return m;
}

// What the operands hold, widened back to float (F16 rounding included).
Vec held(const ggml_tensor *t) {
    Vec out(size_t(ggml_nelements(t)));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t *>(t->data)[i])
                                          : static_cast<const float *>(t->data)[i];
    }
    return out;
}

// Plain softmax attention in double precision. It takes the operands as stored, so that the
// rounding of an F16 cache is not counted as an error of the node.
Vec reference(const Case &c, const Vec &q, const Vec &k, const Vec &v, const Vec &mask, int rows, double scale) {
    Vec out(size_t(c.hd) * c.heads * c.n_q * c.batch, 0.0);
    for (int b = 0; b < c.batch; ++b)
        for (int i = 0; i < c.n_q; ++i)
            for (int h = 0; h < c.heads; ++h) {
                // Grouped heads share a cache head: with 4 heads over 2, heads 0 and 1 read cache
                // head 0, and heads 2 and 3 read head 1. kv_heads must divide heads.
                const int kh = h / (c.heads / c.kv_heads), kb = b;
                std::vector<double> s(size_t(c.n_kv));
                double max = -INFINITY;
                for (int j = 0; j < c.n_kv; ++j) {
                    // An empty mask means that all keys are open.
                    const double m = mask.empty() ? 0.0 : mask[j + size_t(c.n_kv) * (i + size_t(rows) * b)];
                    double d = 0;
                    for (int x = 0; x < c.hd; ++x) {
                        d += q[x + size_t(c.hd) * (i + size_t(c.n_q) * (h + size_t(c.heads) * b))] *
                             k[x + size_t(c.hd) * (j + size_t(c.n_kv) * (kh + size_t(c.kv_heads) * kb))];
                    }
                    s[j] = d * scale + m;
                    max = std::max(max, s[j]);
                }
                // With every key closed the output stays at its initial zeros; going on would
                // subtract infinity from infinity and give NaN.
                if (max == -INFINITY) continue;
                double sum = 0;
                // Taking the maximum off first makes the largest term exp(0) = 1, so nothing
                // overflows and the sum is at least 1.
                for (double &e : s) sum += (e = std::exp(e - max));
                for (int x = 0; x < c.hd; ++x) {
                    double acc = 0;
                    for (int j = 0; j < c.n_kv; ++j) {
                        acc += s[j] * v[x + size_t(c.hd) * (j + size_t(c.n_kv) * (kh + size_t(c.kv_heads) * kb))];
                    }
                    // The output has heads before queries, whereas q has queries before heads;
                    // this is the layout of ggml's flash attention.
                    out[x + size_t(c.hd) * (h + size_t(c.heads) * (i + size_t(c.n_q) * b))] = acc / sum;
                }
            }
    return out;
}

// b must have at least as many elements as a.
double max_diff(const Vec &a, const Vec &b) {
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

TEST(StepAttention, MatchesReferenceAndFlash) {
    const Case cases[] = {
        {"one query, F32 cache", 32, 1, 4, 4, 40, 1, GGML_TYPE_F32, false, 1},
        {"one query, F16 cache, masked window", 32, 1, 4, 4, 64, 1, GGML_TYPE_F16, true, 3},
        {"batched step, F16, masked", 8, 1, 2, 2, 24, 3, GGML_TYPE_F16, true, 2},
        {"few queries, grouped heads, F32, masked", 16, 3, 4, 2, 20, 2, GGML_TYPE_F32, true, 3},
        {"odd width, one cache head, F16", 12, 2, 3, 1, 17, 2, GGML_TYPE_F16, false, 4},
        {"long cache in chunks, F16, masked", 32, 1, 4, 4, 1100, 1, GGML_TYPE_F16, true, 3},
        {"chunks past the open window, F32", 16, 2, 4, 2, 300, 2, GGML_TYPE_F32, true, 4, 70},
        {"chunks, more threads than chunks", 8, 1, 2, 2, 200, 1, GGML_TYPE_F16, true, 8, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The usual 1 / sqrt(width): a head width of 16 gives 0.25.
        const float scale = 1.0f / std::sqrt(float(c.hd));
        const int rows = c.n_q;
        std::mt19937 rng(11);
        const Vec qv = random_vec(rng, size_t(c.hd) * c.n_q * c.heads * c.batch, 1.0);
        const Vec kv = random_vec(rng, size_t(c.hd) * c.n_kv * c.kv_heads * c.batch, 1.0);
        const Vec vv = random_vec(rng, size_t(c.hd) * c.n_kv * c.kv_heads * c.batch, 1.0);
        const Vec mv = c.mask ? step_mask(c, rows) : Vec{};
        Vec ours, flash;
        Vec ref;
        // Each pass builds its own graph from the same vectors, so the two results differ only by
        // the node used.
        for (bool node : {true, false}) {
            GraphCase gc;
            ggml_tensor *q = gc.f32(qv, c.hd, c.n_q, c.heads, c.batch);
            ggml_tensor *k = gc.tensor(kv, c.type, c.hd, c.n_kv, c.kv_heads, c.batch);
            ggml_tensor *v = gc.tensor(vv, c.type, c.hd, c.n_kv, c.kv_heads, c.batch);
            // The mask is F16 even over a float32 cache. Its values are only 0 and minus infinity,
            // which F16 holds exactly, so the reference can use mv directly.
            ggml_tensor *m = c.mask ? gc.tensor(mv, GGML_TYPE_F16, c.n_kv, rows, 1, c.batch) : nullptr;
            ggml_tensor *o = node ? auralith::step_attention(gc.ctx(), q, k, v, m, scale)
                                  : ggml_flash_attn_ext(gc.ctx(), q, k, v, m, scale, 0.0f, 0.0f);
            // A null here means that the builder declined the operands, so it must be ruled out
            // before o->op is read.
            ASSERT_NE(o, nullptr);
            ASSERT_EQ(o->op, node ? GGML_OP_CUSTOM : GGML_OP_FLASH_ATTN_EXT);
            // The flash attention shape, with heads second and queries third, is required of both
            // nodes so that one can stand in for the other in a graph.
            ASSERT_TRUE(
                ggml_are_same_shape(o, ggml_new_tensor_4d(gc.ctx(), GGML_TYPE_F32, c.hd, c.heads, c.n_q, c.batch)));
            (node ? ours : flash) = gc.compute(o, c.threads);
            // The reference is needed once only, and is made while this pass's operands still
            // exist.
            if (node) ref = reference(c, held(q), held(k), held(v), mv, rows, scale);
        }
        // Float32 sums throughout: within float32 rounding of the reference.
        EXPECT_LT(max_diff(ours, ref), 1e-6);
        // ggml rounds the query to F16 against an F16 cache and sums the
        // values in F16: equal within that rounding.
        EXPECT_LT(max_diff(ours, flash), c.type == GGML_TYPE_F32 ? 1e-5 : 2e-3);
    }
}

TEST(StepAttention, LeavesOtherOperandsToGgml) {
    GraphCase gc;
    const auto t = [&](ggml_type type, int64_t a, int64_t b, int64_t c = 1, int64_t d = 1) {
        return ggml_new_tensor_4d(gc.ctx(), type, a, b, c, d);
    };
    // The accepted baseline: one query of width 16 over 4 heads, with 10 keys. The calls after the
    // first change operands from this set and must be refused.
    ggml_tensor *q = t(GGML_TYPE_F32, 16, 1, 4), *k = t(GGML_TYPE_F16, 16, 10, 4), *v = t(GGML_TYPE_F16, 16, 10, 4);
    EXPECT_NE(auralith::step_attention(gc.ctx(), q, k, v, nullptr, 0.25f), nullptr);
    // One query more than the node's limit.
    EXPECT_EQ(auralith::step_attention(gc.ctx(), t(GGML_TYPE_F32, 16, auralith::kStepAttentionQueries + 1, 4), k, v,
                                       nullptr, 0.25f),
              nullptr);
    // A quantised cache. Q8_0 rows come in blocks of 32, so these are 32 wide and differ from q in
    // width as well.
    EXPECT_EQ(auralith::step_attention(gc.ctx(), q, t(GGML_TYPE_Q8_0, 32, 10, 4), t(GGML_TYPE_Q8_0, 32, 10, 4), nullptr,
                                       0.25f),
              nullptr);
    // Keys and values must share a type; here they are F16 and float32.
    EXPECT_EQ(auralith::step_attention(gc.ctx(), q, k, t(GGML_TYPE_F32, 16, 10, 4), nullptr, 0.25f), nullptr);
    // Values half as wide as the keys.
    EXPECT_EQ(auralith::step_attention(gc.ctx(), q, k, t(GGML_TYPE_F16, 8, 10, 4), nullptr, 0.25f), nullptr);
    // Three cache heads cannot be shared evenly among four query heads.
    EXPECT_EQ(
        auralith::step_attention(gc.ctx(), q, t(GGML_TYPE_F16, 16, 10, 3), t(GGML_TYPE_F16, 16, 10, 3), nullptr, 0.25f),
        nullptr);
    // The mask covers 9 keys where the cache has 10.
    EXPECT_EQ(auralith::step_attention(gc.ctx(), q, k, v, t(GGML_TYPE_F16, 9, 1), 0.25f), nullptr);
    // The mask has the right length, but is float32 instead of F16.
    EXPECT_EQ(auralith::step_attention(gc.ctx(), q, k, v, t(GGML_TYPE_F32, 10, 1), 0.25f), nullptr);
    auralith::use_step_attention(false);
    // The operands accepted at the start are now refused, which shows that the switch is read when
    // the node is built.
    EXPECT_EQ(auralith::step_attention(gc.ctx(), q, k, v, nullptr, 0.25f), nullptr);
    auralith::use_step_attention(true);
}

// residual + w x + b through ggml's nodes: its mul_mat and add nodes.
ggml_tensor *ggml_product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, ggml_tensor *b, ggml_tensor *residual) {
    ggml_tensor *o = ggml_mul_mat(ctx, w, x);
    // The bias goes in before the residual. Float sums depend on their order and the results are
    // compared exactly, so changing this order could break the match.
    if (b) o = ggml_add(ctx, o, b);
    return residual ? ggml_add(ctx, residual, o) : o;
}

// Compares values narrowed back to float, with no tolerance. Zeros of either sign count as equal,
// and a NaN never matches.
bool same_bits(const Vec &a, const Vec &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (float(a[i]) != float(b[i])) return false;
    }
    return true;
}

TEST(StepProduct, EqualsGgmlColumnByColumnForEveryWeightType) {
    struct Product {
        const char *name;
        ggml_type type;
        // k is the input width, rows the output width and cols the number of input columns. For
        // quantised weights k must be a multiple of the block length: 32 for Q8_0, 256 for Q4_K.
        int k, rows, cols;
        bool bias, residual;
        int threads;
        // The column's first block of 256 all zeros and, in its second, the
        // largest magnitude twice with both signs: the quantiser's edges.
        bool edges = false;
    };
    const Product cases[] = {
        {"F32, one column, bias and residual", GGML_TYPE_F32, 32, 24, 1, true, true, 1},
        {"F16, one column, bias", GGML_TYPE_F16, 40, 13, 1, true, false, 3},
        {"F16, batched step, residual", GGML_TYPE_F16, 16, 9, 3, false, true, 4},
        {"Q8_0, most columns, bias and residual", GGML_TYPE_Q8_0, 64, 10, 8, true, true, 2},
        {"Q4_K, one column, more threads than rows", GGML_TYPE_Q4_K, 256, 5, 1, true, true, 8},
        {"Q4_K, two columns", GGML_TYPE_Q4_K, 512, 7, 2, false, false, 3},
        {"Q4_K, a zero block and a tie of magnitudes", GGML_TYPE_Q4_K, 768, 6, 1, true, false, 2, true},
    };
    for (const Product &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(21);
        const Vec wv = random_vec(rng, size_t(c.k) * c.rows, 1.0);
        Vec xv = random_vec(rng, size_t(c.k) * c.cols, 1.0);
        // The input is 768 long, three blocks: elements 0 to 255 become zero, 259 and 263 become
        // -1.5 and 1.5, and the third block keeps its random values.
        if (c.edges) {
            std::fill(xv.begin(), xv.begin() + 256, 0.0);
            xv[256 + 3] = -1.5;
            xv[256 + 7] = 1.5;
        }
        const Vec bv = c.bias ? random_vec(rng, size_t(c.rows), 1.0) : Vec{};
        const Vec rv = c.residual ? random_vec(rng, size_t(c.rows) * c.cols, 1.0) : Vec{};
        GraphCase gc;
        ggml_tensor *w = gc.tensor(wv, c.type, c.k, c.rows);
        ggml_tensor *x = gc.f32(xv, c.k, c.cols);
        ggml_tensor *b = c.bias ? gc.f32(bv, c.rows) : nullptr;
        ggml_tensor *r = c.residual ? gc.f32(rv, c.rows, c.cols) : nullptr;
        // All columns go through one node here, with bias and residual added inside it where the
        // case has them.
        ggml_tensor *o = auralith::step_product(gc.ctx(), w, x, b, r);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(o->op, GGML_OP_CUSTOM);
        ASSERT_EQ(o->ne[0], c.rows);
        ASSERT_EQ(o->ne[1], c.cols);
        const Vec ours = gc.compute(o, c.threads);
        // ggml takes one column with its dot kernel (tinyBLAS only from two):
        // each column alone through its nodes, bit for bit.
        const auto part = [](const Vec &v, int j, int n) { return Vec(v.begin() + j * n, v.begin() + (j + 1) * n); };
        Vec theirs;
        // The weight is rebuilt from the same floats for each column, so it is stored identically.
        // part() cuts out column j: with 9 rows, column 2 is elements 18 to 26.
        for (int j = 0; j < c.cols; ++j) {
            GraphCase one;
            ggml_tensor *wj = one.tensor(wv, c.type, c.k, c.rows);
            ggml_tensor *bj = c.bias ? one.f32(bv, c.rows) : nullptr;
            ggml_tensor *rj = c.residual ? one.f32(part(rv, j, c.rows), c.rows) : nullptr;
            const Vec col = one.compute(ggml_product(one.ctx(), wj, one.f32(part(xv, j, c.k), c.k), bj, rj), c.threads);
            // Columns lie one after another in memory, so appending them in order reproduces the
            // layout of the node's output.
            theirs.insert(theirs.end(), col.begin(), col.end());
        }
        EXPECT_TRUE(same_bits(ours, theirs)) << "largest difference " << max_diff(ours, theirs);
    }
}

TEST(StepProduct, LeavesOtherOperandsToGgml) {
    GraphCase gc;
    const auto t = [&](ggml_type type, int64_t a, int64_t b, int64_t c = 1) {
        return ggml_new_tensor_3d(gc.ctx(), type, a, b, c);
    };
    // The accepted baseline: a weight from width 32 to width 8 and two float32 columns, so the
    // output is 8 by 2.
    ggml_tensor *w = t(GGML_TYPE_F16, 32, 8), *x = t(GGML_TYPE_F32, 32, 2);
    EXPECT_NE(auralith::step_product(gc.ctx(), w, x, nullptr), nullptr);
    // Also accepted: a batched step, with its four columns in the third dimension and one bias for
    // all of them.
    EXPECT_NE(auralith::step_product(gc.ctx(), w, t(GGML_TYPE_F32, 32, 1, 4), t(GGML_TYPE_F32, 8, 1)), nullptr);
    EXPECT_NE(auralith::step_product(gc.ctx(), t(GGML_TYPE_Q8_0, 32, 8), x, nullptr, t(GGML_TYPE_F32, 8, 2)), nullptr);
    // One column more than the node's limit.
    EXPECT_EQ(auralith::step_product(gc.ctx(), w, t(GGML_TYPE_F32, 32, auralith::kStepProductColumns + 1), nullptr),
              nullptr);
    // The input width of 16 does not match the weight's 32.
    EXPECT_EQ(auralith::step_product(gc.ctx(), w, t(GGML_TYPE_F32, 16, 2), nullptr), nullptr);
    // The input must be float32, even when the weight is F16.
    EXPECT_EQ(auralith::step_product(gc.ctx(), w, t(GGML_TYPE_F16, 32, 2), nullptr), nullptr);
    // A weight with a third dimension is a stack of matrices, which the node does not take.
    EXPECT_EQ(auralith::step_product(gc.ctx(), t(GGML_TYPE_F16, 32, 8, 2), x, nullptr), nullptr);
    // The bias needs one entry per output row, 8 and not 7; the next call has the right length but
    // the wrong type.
    EXPECT_EQ(auralith::step_product(gc.ctx(), w, x, t(GGML_TYPE_F32, 7, 1)), nullptr);
    EXPECT_EQ(auralith::step_product(gc.ctx(), w, x, t(GGML_TYPE_F16, 8, 1)), nullptr);
    // The residual must have the output's full shape, so a single column is not spread over two.
    EXPECT_EQ(auralith::step_product(gc.ctx(), w, x, nullptr, t(GGML_TYPE_F32, 8, 1)), nullptr);
    // 16 elements are as many as the 8 by 2 output has, but the shape differs, so matching the
    // count is not enough.
    EXPECT_EQ(auralith::step_product(gc.ctx(), w, x, nullptr, t(GGML_TYPE_F32, 16, 1)), nullptr);
    // Columns a permutation apart are not contiguous.
    ggml_tensor *spread = ggml_permute(gc.ctx(), t(GGML_TYPE_F32, 32, 2, 2), 0, 2, 1, 3);
    // The permuted tensor still measures 32 by 2 by 2, but neighbouring columns are now 256 bytes
    // apart instead of 128, so they cannot be read as one run.
    EXPECT_EQ(auralith::step_product(gc.ctx(), w, spread, nullptr), nullptr);
    auralith::use_step_products(false);
    EXPECT_EQ(auralith::step_product(gc.ctx(), w, x, nullptr), nullptr);
    // Back on, because the switch outlives this test.
    auralith::use_step_products(true);
}

}  // namespace
