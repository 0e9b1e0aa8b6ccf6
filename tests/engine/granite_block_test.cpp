// The Granite block: its position rows, shift and masks as goldens, and the
// block attention and the layer against the double-precision reference.
#include "blocks/granite_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "blocks/graph_ops.h"
#include "granite_reference.h"
#include "test_conformer_support.h"

namespace {

using blocks_test::GraphCase;
using blocks_test::random_vec;
using blocks_test::Vec;

// Checks the helpers that prepare block attention against small results written out by hand, then
// compares the attention and the full layer with a double-precision reference. Random parameters
// are drawn once as doubles; the build functions copy them into graph tensors, and the reference
// reads the same values directly. The inputs must be made for the same context, length and batch
// as the call that uses them, because masks, padding and position rows depend on all of these
// sizes together.
TEST(GraniteBlock, PositionRowsRunFromTheLargestDistanceDown) {
    // A block of 4 has distances from 3 down to -3, and adding max_pos 10 turns them into table
    // rows 13 to 7: 2 x 4 - 1 = 7 rows. A block of 1 has distance 0 alone, so row 6.
    EXPECT_EQ(auralith::make_shaw_position_rows(4, 10), (std::vector<int32_t>{13, 12, 11, 10, 9, 8, 7}));
    EXPECT_EQ(auralith::make_shaw_position_rows(1, 6), (std::vector<int32_t>{6}));
}

TEST(GraniteBlock, RelShiftAlignsEachQueryRowToItsKeys) {
    GraphCase g;
    // Seven columns for the seven distances of a block of 4, and one row per query. Each cell
    // holds its own index, so the output shows which cells were picked: row 1 starts at 7 + 2 = 9.
    Vec arange(7 * 4);
    std::iota(arange.begin(), arange.end(), 0.0);
    const Vec out = g.compute(auralith::rel_shift(g.ctx(), g.f32(arange, 7, 4)));
    // Row i starts at column 3 - i of row i: 3, 2, 1, 0.
    EXPECT_EQ(out, (Vec{3, 4, 5, 6, 9, 10, 11, 12, 15, 16, 17, 18, 21, 22, 23, 24}));
}

TEST(GraniteBlock, MasksSilenceOnlyKeysPastTheEnd) {
    const float inf = INFINITY;
    // Three frames per block with one real frame: each of the three queries may look at key 0 and
    // no other.
    EXPECT_EQ(auralith::make_last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
    // A full last block masks nothing.
    EXPECT_EQ(auralith::make_last_block_mask(2, 2), (std::vector<float>(4, 0.0f)));
    // Two items of 3 frames in blocks of 2: the second block of each keeps one key.
    EXPECT_EQ(auralith::make_block_masks(2, 3, 2),
              (std::vector<float>{0, 0, 0, 0, 0, -inf, 0, -inf, 0, 0, 0, 0, 0, -inf, 0, -inf}));
    // Lengths 3 and 1 over 4 frames: the first item's last key, and the whole
    // second block of the second item.
    const float pad = -1e30f;
    // These masks use a large finite value, not infinity. The second item's last block has no real
    // key at all, and softmax over a row of minus infinities gives NaN, which would spread into
    // the output; equal finite values still give finite weights.
    EXPECT_EQ(auralith::make_block_pad_masks(2, 4, {3, 1}),
              (std::vector<float>{0, 0, 0, 0, 0, pad, 0, pad, 0, pad, 0, pad, pad, pad, pad, pad}));
}

// The inner width 24 and feed-forward width 32 differ from the model width 16, so mixing them up
// would break a shape. Heads times head size, 2 x 8, equals the model width.
constexpr int kD = 16, kHeads = 2, kHd = 8, kInner = 24, kFF = 32, kK = 3;

// Normalisation scales spread around one, so that they neither wipe out the signal nor blow it up.
Vec gain(std::mt19937 &rng, int n) {
    Vec g = random_vec(rng, size_t(n), 0.2);
    for (double &v : g) v += 1.0;
    return g;
}

// Keys and values share one matrix of twice the query's width, and neither it nor the query has a
// bias. The order of the draws is part of the test data: moving one changes all parameters after
// it.
reference::ShawParams random_shaw(std::mt19937 &rng, int context, int max_pos) {
    reference::ShawParams a;
    a.d = kD;
    a.heads = kHeads;
    a.head_dim = kHd;
    a.context = context;
    a.max_pos = max_pos;
    a.norm_w = gain(rng, kD);
    a.norm_b = random_vec(rng, kD, 0.1);
    a.q = blocks_test::random_linear(rng, kD, kHeads * kHd, false);
    a.kv = blocks_test::random_linear(rng, kD, 2 * kHeads * kHd, false);
    a.out = blocks_test::random_linear(rng, kHeads * kHd, kD);
    // Rows 0 to 2 x max_pos, with distance 0 in the middle at row max_pos. The largest distance in
    // a block is context - 1, so max_pos must be at least that for the lookups to stay inside the
    // table.
    a.pos_table = random_vec(rng, size_t(kHd) * (2 * max_pos + 1), 0.5);
    return a;
}

// Graph tensors list the input width first, so a matrix from kD to kHeads * kHd is created in that
// order from the reference's data as it stands.
auralith::ShawAttnWeights build_shaw(GraphCase &g, const reference::ShawParams &a) {
    auralith::ShawAttnWeights w;
    w.norm_w = g.f32(a.norm_w, kD);
    w.norm_b = g.f32(a.norm_b, kD);
    w.q_w = g.f32(a.q.w, kD, kHeads * kHd);
    w.kv_w = g.f32(a.kv.w, kD, 2 * kHeads * kHd);
    w.pos_table = g.f32(a.pos_table, kHd, 2 * a.max_pos + 1);
    w.out_w = g.f32(a.out.w, kHeads * kHd, kD);
    w.out_b = g.f32(a.out.b, kD);
    return w;
}

// The block's inputs as the graph's own tensors, filled at once.
struct Inputs {
    ggml_tensor *pos_rows = nullptr;
    auralith::ShawBlockInputs blocks;
};

// Creates the inputs in the graph's context and writes them straight through their data pointers,
// so the context must already have given them memory. All must be filled before the graph is
// computed.
Inputs make_inputs(GraphCase &g, int context, int max_pos, int t, int batch) {
    Inputs in;
    const std::vector<int32_t> rows = auralith::make_shaw_position_rows(context, max_pos);
    in.pos_rows = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, int64_t(rows.size()));
    std::memcpy(in.pos_rows->data, rows.data(), rows.size() * sizeof(int32_t));
    in.blocks = auralith::shaw_block_inputs(g.ctx(), kD, context, t, batch, "mask", "pad");
    const std::vector<float> masks = auralith::make_block_masks(context, t, batch);
    std::memcpy(in.blocks.mask->data, masks.data(), masks.size() * sizeof(float));
    // zero_pad may be null, as when the frames already fill their blocks. When present it has to
    // be cleared, because its values are joined to the real frames.
    if (in.blocks.zero_pad) std::memset(in.blocks.zero_pad->data, 0, ggml_nbytes(in.blocks.zero_pad));
    return in;
}

// Frames per block, frames in an item, and items in the batch.
struct BlockCase {
    int context, t, batch;
};
// T a multiple of c, T < c, a last block of one frame, c = 1, two items.
const BlockCase kCases[] = {{4, 8, 1}, {4, 3, 1}, {3, 7, 1}, {1, 5, 1}, {3, 8, 2}};

TEST(GraniteBlock, ShawAttentionMatchesTheReference) {
    for (const BlockCase &c : kCases) {
        SCOPED_TRACE(testing::Message() << "c=" << c.context << " T=" << c.t << " B=" << c.batch);
        std::mt19937 rng(7 + c.context * 31 + c.t);
        // One more than the context, so the table has unused rows at both ends and a wrong centre
        // picks wrong rows. For a context of 4 it has 11 rows, of which 2 to 8 are used.
        const int max_pos = c.context + 1;
        const reference::ShawParams a = random_shaw(rng, c.context, max_pos);
        const Vec x = random_vec(rng, size_t(kD) * c.t * c.batch, 1.0);
        GraphCase g;
        const Inputs in = make_inputs(g, c.context, max_pos, c.t, c.batch);
        ggml_tensor *out = auralith::granite_conformer::shaw_block_attn(
            g.ctx(), g.f32(x, kD, c.t, c.batch), in.blocks.zero_pad, in.blocks.mask, build_shaw(g, a), 1e-5f, kHeads,
            kHd, c.context, in.blocks.n_blocks, c.t, in.pos_rows);
        ASSERT_NE(out, nullptr);
        EXPECT_LT(blocks_test::worst_error(g.compute(out), reference::shaw_attention(a, x, c.t, c.batch)), 1e-4);
    }
}

TEST(GraniteBlock, ShawAttentionRefusesBlocksWithoutTheirPad) {
    std::mt19937 rng(3);
    const reference::ShawParams a = random_shaw(rng, 4, 4);
    GraphCase g;
    const Inputs in = make_inputs(g, 4, 4, 6, 1);
    // Six frames in blocks of 4 need two blocks and thus two frames of padding. The check makes
    // sure the case really needs a pad before leaving it out, so the null result below can be put
    // down to that.
    ASSERT_NE(in.blocks.zero_pad, nullptr);
    EXPECT_EQ(auralith::granite_conformer::shaw_block_attn(g.ctx(), g.f32(random_vec(rng, kD * 6, 1.0), kD, 6), nullptr,
                                                           in.blocks.mask, build_shaw(g, a), 1e-5f, kHeads, kHd, 4, 2,
                                                           6, in.pos_rows),
              nullptr);
}

// The first pointwise layer gives 2 x 24 = 48 channels, and the depthwise kernel has 24, so the
// channels are halved between them. The depthwise weights are 3 values per channel, and the batch
// norm is given as one scale and one shift per channel.
reference::GraniteLayerParams random_layer(std::mt19937 &rng, int context, int max_pos) {
    reference::GraniteLayerParams l;
    l.d = kD;
    l.inner = kInner;
    l.kernel = kK;
    l.ff1_norm_w = gain(rng, kD);
    l.ff1_norm_b = random_vec(rng, kD, 0.1);
    l.ff1_up = blocks_test::random_linear(rng, kD, kFF);
    l.ff1_down = blocks_test::random_linear(rng, kFF, kD);
    l.attn = random_shaw(rng, context, max_pos);
    l.conv_norm_w = gain(rng, kD);
    l.conv_norm_b = random_vec(rng, kD, 0.1);
    l.pw1 = blocks_test::random_linear(rng, kD, 2 * kInner);
    l.dw = random_vec(rng, size_t(kK) * kInner, 0.5);
    l.bn_scale = gain(rng, kInner);
    l.bn_shift = random_vec(rng, kInner, 0.1);
    l.pw2 = blocks_test::random_linear(rng, kInner, kD);
    l.ff2_norm_w = gain(rng, kD);
    l.ff2_norm_b = random_vec(rng, kD, 0.1);
    l.ff2_up = blocks_test::random_linear(rng, kD, kFF);
    l.ff2_down = blocks_test::random_linear(rng, kFF, kD);
    l.post_norm_w = gain(rng, kD);
    l.post_norm_b = random_vec(rng, kD, 0.1);
    return l;
}

auralith::GraniteConformerLayerWeights build_layer(GraphCase &g, const reference::GraniteLayerParams &l,
                                                   ggml_type dw_type) {
    auralith::GraniteConformerLayerWeights w;
    auto vec = [&](const Vec &v) { return g.f32(v, int64_t(v.size())); };
    // Takes the destination pointers by reference, so one call sets a weight and its bias
    // together.
    auto mat = [&](const reference::Linear &m, ggml_tensor *&wt, ggml_tensor *&bt) {
        wt = g.f32(m.w, m.in, m.out);
        bt = vec(m.b);
    };
    w.norm_ff1_w = vec(l.ff1_norm_w);
    w.norm_ff1_b = vec(l.ff1_norm_b);
    mat(l.ff1_up, w.ff1_up_w, w.ff1_up_b);
    mat(l.ff1_down, w.ff1_down_w, w.ff1_down_b);
    // Reuses the attention builder and passes its tensors on under the layer's names, so both
    // tests lay out these weights alike.
    const auralith::ShawAttnWeights a = build_shaw(g, l.attn);
    w.norm_attn_w = a.norm_w;
    w.norm_attn_b = a.norm_b;
    w.attn_q_w = a.q_w;
    w.attn_kv_w = a.kv_w;
    w.attn_rel_pos = a.pos_table;
    w.attn_out_w = a.out_w;
    w.attn_out_b = a.out_b;
    w.norm_conv_w = vec(l.conv_norm_w);
    w.norm_conv_b = vec(l.conv_norm_b);
    mat(l.pw1, w.conv_pw1_w, w.conv_pw1_b);
    // The middle dimension of 1 makes the kernel depthwise: each of the 24 channels has its own 3
    // taps. The caller chooses the type, half precision for the direct path.
    w.conv_dw_w = g.tensor(l.dw, dw_type, kK, 1, kInner);
    w.conv_bn_scale = vec(l.bn_scale);
    w.conv_bn_shift = vec(l.bn_shift);
    mat(l.pw2, w.conv_pw2_w, w.conv_pw2_b);
    w.norm_ff2_w = vec(l.ff2_norm_w);
    w.norm_ff2_b = vec(l.ff2_norm_b);
    mat(l.ff2_up, w.ff2_up_w, w.ff2_up_b);
    mat(l.ff2_down, w.ff2_down_w, w.ff2_down_b);
    w.norm_post_w = vec(l.post_norm_w);
    w.norm_post_b = vec(l.post_norm_b);
    return w;
}

TEST(GraniteBlock, LayerMatchesTheReferenceOnEveryConvolutionPath) {
    struct Path {
        bool subsample, direct;
    };
    for (const Path p : {Path{false, false}, Path{false, true}, Path{true, false}})
        for (const BlockCase &c : kCases) {
            SCOPED_TRACE(testing::Message() << "c=" << c.context << " T=" << c.t << " B=" << c.batch
                                            << " subsample=" << p.subsample << " direct=" << p.direct);
            if (p.subsample && c.t < 2) continue;
            std::mt19937 rng(11 + c.context * 17 + c.t * 5 + c.batch);
            // Here the table is one step tighter than in the attention test: a context of 4 gives
            // 9 rows, of which 1 to 7 are used.
            const int max_pos = c.context;
            const reference::GraniteLayerParams l = random_layer(rng, c.context, max_pos);
            const Vec x = random_vec(rng, size_t(kD) * c.t * c.batch, 1.0);
            GraphCase g;
            const Inputs in = make_inputs(g, c.context, max_pos, c.t, c.batch);
            auralith::GraniteLayerOptions opt;
            opt.n_heads = kHeads;
            opt.head_dim = kHd;
            opt.context = c.context;
            opt.pos_rows = in.pos_rows;
            opt.blocks = in.blocks;
            opt.subsample = p.subsample;
            opt.direct_conv = p.direct;
            ggml_tensor *out = auralith::granite_conformer_layer(
                g.ctx(), g.f32(x, kD, c.t, c.batch), build_layer(g, l, p.direct ? GGML_TYPE_F16 : GGML_TYPE_F32), opt);
            ASSERT_NE(out, nullptr);
            // The half-precision kernel is rounded alike in the reference.
            reference::GraniteLayerParams lr = l;
            // Converting to half precision and back gives the reference the values the graph
            // really uses; otherwise the rounding of the kernel would count against the 1e-4
            // bound. Only the copy changes.
            if (p.direct)
                for (double &v : lr.dw) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v)));
            EXPECT_LT(
                blocks_test::worst_error(g.compute(out), reference::granite_layer(lr, x, c.t, c.batch, p.subsample)),
                1e-4);
        }
}

}  // namespace
