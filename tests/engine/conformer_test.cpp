// One conformer layer against the reference, its kernel paths against each
// other, the streaming caches, the weight check and the switches.
#include "blocks/conformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "test_conformer_support.h"

namespace {

using blocks_test::GraphCase;
using blocks_test::random_vec;
using blocks_test::Vec;

// Checks one conformer layer built as a ggml graph against a double-precision reference and
// against itself under other settings. Random parameters are drawn once as plain vectors, and the
// same values go to the reference and, as tensors in a GraphCase, to the engine's block. Both
// outputs come back as flat vectors and are compared by worst error. Later tests reuse that path
// for streaming caches, masks, stage hooks and rotary positions, while the refusal, tensor lookup
// and environment tests compute no graph. Each option must be set on both sides, since the
// reference reads it from its parameters and the block from its options.
constexpr int kD = 32, kH = 4, kFF = 64, kK = 5;

// The draws come from the caller's generator in a fixed order, so adding, removing or moving one
// changes every later parameter and also the inputs that the tests draw afterwards. Padding, cache
// and the choice of conv norm are left at their defaults for the caller to set.
reference::LayerParams random_layer(std::mt19937 &rng) {
    reference::LayerParams l;
    l.d = kD;
    l.ff = kFF;
    // Gains are random offsets around 1, so a norm scales its input a little instead of shrinking
    // it towards zero.
    auto gain = [&] {
        Vec g = random_vec(rng, kD, 0.2);
        for (double &v : g) v += 1.0;
        return g;
    };
    l.ff1_norm_w = gain();
    l.ff1_norm_b = random_vec(rng, kD, 0.1);
    l.ff1_1 = blocks_test::random_linear(rng, kD, kFF);
    l.ff1_2 = blocks_test::random_linear(rng, kFF, kD);
    l.attn_norm_w = gain();
    l.attn_norm_b = random_vec(rng, kD, 0.1);
    l.attn = blocks_test::random_attention(rng, kD, kH);
    l.conv_norm_w = gain();
    l.conv_norm_b = random_vec(rng, kD, 0.1);
    auto &c = l.conv;
    c.d = kD;
    c.kernel = kK;
    // The first pointwise layer has 2 * kD outputs because the GLU after it uses one half as
    // values and the other as gates: 32 * 64 = 2048 weights here.
    c.pw1 = random_vec(rng, static_cast<size_t>(kD) * 2 * kD, 0.2);
    c.pw1_b = random_vec(rng, 2 * kD, 0.1);
    // Depthwise means one filter of kK taps per channel, so 5 * 32 = 160 weights and no mixing
    // between channels.
    c.dw = random_vec(rng, static_cast<size_t>(kK) * kD, 0.4);
    c.dw_b = random_vec(rng, kD, 0.1);
    c.pw2 = random_vec(rng, static_cast<size_t>(kD) * kD, 0.2);
    c.pw2_b = random_vec(rng, kD, 0.1);
    // Parameters for both conv norms are always filled in, so a case can switch between them
    // without changing the random sequence.
    c.bn_scale = gain();
    c.bn_shift = random_vec(rng, kD, 0.1);
    c.ln_w = gain();
    c.ln_b = random_vec(rng, kD, 0.1);
    l.ff2_norm_w = gain();
    l.ff2_norm_b = random_vec(rng, kD, 0.1);
    l.ff2_1 = blocks_test::random_linear(rng, kD, kFF);
    l.ff2_2 = blocks_test::random_linear(rng, kFF, kD);
    l.out_norm_w = gain();
    l.out_norm_b = random_vec(rng, kD, 0.1);
    return l;
}

// Matrices in `type`, the depthwise kernel in `dw_type`, vectors in float32.
auralith::ConformerLayerWeights build_layer(GraphCase &g, const reference::LayerParams &l, ggml_type type,
                                            ggml_type dw_type = GGML_TYPE_F32) {
    // The struct holds pointers to tensors made through `g`, so `g` has to outlive every use of
    // the returned weights.
    auralith::ConformerLayerWeights w;
    auto vec = [&](const Vec &v) { return g.f32(v, static_cast<int64_t>(v.size())); };
    w.ff1_norm_w = vec(l.ff1_norm_w);
    w.ff1_norm_b = vec(l.ff1_norm_b);
    // ggml puts the input width first, so a matrix from kD to kFF has ne = [32, 64], which is what
    // ggml_mul_mat expects. Both widths are multiples of 32, the Q8_0 block size, so the rows can
    // be quantised.
    w.ff1_w1 = g.tensor(l.ff1_1.w, type, kD, kFF);
    w.ff1_b1 = vec(l.ff1_1.b);
    w.ff1_w2 = g.tensor(l.ff1_2.w, type, kFF, kD);
    w.ff1_b2 = vec(l.ff1_2.b);
    w.attn_norm_w = vec(l.attn_norm_w);
    w.attn_norm_b = vec(l.attn_norm_b);
    blocks_test::build_attention(g, l.attn, type, w);
    w.conv_norm_w = vec(l.conv_norm_w);
    w.conv_norm_b = vec(l.conv_norm_b);
    // Pointwise kernels follow `type` only for F16; anything else becomes F32. With Q8_0 matrices
    // they must not follow, because their first extent is 1 and a quantised row has to be a whole
    // number of blocks.
    const ggml_type conv_type = type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    w.conv_pw1_w = g.tensor(l.conv.pw1, conv_type, 1, kD, 2 * kD);
    w.conv_pw1_b = vec(l.conv.pw1_b);
    // The middle extent is 1 because each depthwise filter sees a single input channel; ggml's
    // conv kernel order is [taps, inputs, outputs].
    w.conv_dw_w = g.tensor(l.conv.dw, dw_type, kK, 1, kD);
    w.conv_dw_b = vec(l.conv.dw_b);
    w.conv_pw2_w = g.tensor(l.conv.pw2, conv_type, 1, kD, kD);
    w.conv_pw2_b = vec(l.conv.pw2_b);
    w.conv_bn_scale = vec(l.conv.bn_scale);
    w.conv_bn_shift = vec(l.conv.bn_shift);
    w.conv_ln_w = vec(l.conv.ln_w);
    w.conv_ln_b = vec(l.conv.ln_b);
    w.ff2_norm_w = vec(l.ff2_norm_w);
    w.ff2_norm_b = vec(l.ff2_norm_b);
    w.ff2_w1 = g.tensor(l.ff2_1.w, type, kD, kFF);
    w.ff2_b1 = vec(l.ff2_1.b);
    w.ff2_w2 = g.tensor(l.ff2_2.w, type, kFF, kD);
    w.ff2_b2 = vec(l.ff2_2.b);
    w.out_norm_w = vec(l.out_norm_w);
    w.out_norm_b = vec(l.out_norm_b);
    return w;
}

// Every test starts from these options and changes only what it is about. They must agree with the
// constants random_layer uses, or the block would refuse the weights.
auralith::ConformerBlockOptions base_options() {
    auralith::ConformerBlockOptions opt;
    opt.d_model = kD;
    opt.n_heads = kH;
    opt.conv_kernel = kK;
    opt.flash_kv_type = auralith::kFlashKvAuto;
    return opt;
}

// The case tables fill this struct by position, so a new field belongs at the end; inserted
// earlier, it would shift the meaning of the values in existing rows. Fields a row leaves out take
// the defaults here.
struct LayerCase {
    const char *name;
    int t = 11, batch = 1;
    ggml_type type = GGML_TYPE_F32;
    bool direct_pw = false, direct_dw = false, flash = false, layer_norm_conv = false;
    // Both values go unchanged to the reference and to the block. The causal rows use kK - 1 = 4
    // on the left and 0 on the right, so an output frame depends on no later one.
    int pad_left = -1, pad_right = -1;
    // Lossy storage needs a wider bound: the tables allow 1e-2 for half precision and 2e-2 for
    // Q8_0.
    double tolerance = 1e-4;
    ggml_type dw_type = GGML_TYPE_F32;
    bool one_node_ops = false;
};

// Each call builds its own context and weights, so runs with different switches share nothing but
// the plain input vectors.
Vec run_layer(const LayerCase &c, const reference::LayerParams &l, const Vec &x, const Vec &pos, int threads = 2) {
    GraphCase g;
    auralith::ConformerLayerWeights w = build_layer(g, l, c.type, c.dw_type);
    auralith::ConformerBlockOptions opt = base_options();
    opt.switches.direct_pw = c.direct_pw;
    opt.switches.direct_dw = c.direct_dw;
    opt.switches.one_node_ops = c.one_node_ops;
    opt.flash_attn = c.flash;
    // Kind 1 selects the layer norm weights, and must match the reference's `layer_norm` flag.
    opt.conv_norm_kind = c.layer_norm_conv ? 1 : 0;
    opt.conv_pad_left = c.pad_left;
    opt.conv_pad_right = c.pad_right;
    // Relative positions between t frames run from t - 1 down to -(t - 1), hence 2 * t - 1 rows:
    // 21 for t = 11. The table has no batch extent; the whole batch shares it.
    ggml_tensor *y =
        auralith::conformer_block(g.ctx(), g.f32(x, kD, c.t, c.batch), g.f32(pos, kD, 2 * c.t - 1), w, opt, nullptr);
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // Vec. The failure is recorded here and the early return avoids computing a null tensor.
    EXPECT_NE(y, nullptr);
    if (!y) return {};
    return g.compute(y, threads);
}

TEST(Conformer, LayerMatchesReference) {
    const LayerCase cases[] = {
        {"unfolded_single"},
        {"direct_single", 11, 1, GGML_TYPE_F32, true, true},
        {"batch_of_two", 9, 2},
        {"conv_layer_norm", 11, 1, GGML_TYPE_F32, false, false, false, true},
        {"causal_conv", 11, 1, GGML_TYPE_F32, false, false, false, false, kK - 1, 0},
        {"causal_conv_batch", 8, 2, GGML_TYPE_F32, true, true, false, false, kK - 1, 0},
        {"half_weights", 11, 1, GGML_TYPE_F16, false, false, false, false, -1, -1, 1e-2},
        {"half_weights_batch_flash", 9, 2, GGML_TYPE_F16, false, false, true, false, -1, -1, 1e-2},
        // Float32 weights keep their precision when flash attention is asked for.
        {"float_weights_flash", 11, 1, GGML_TYPE_F32, false, false, true, false, -1, -1, 1e-5},
        {"float_weights_batch_flash", 9, 2, GGML_TYPE_F32, false, false, true, false, -1, -1, 1e-5},
        {"q8_matrices", 11, 2, GGML_TYPE_Q8_0, false, false, false, false, -1, -1, 2e-2},
        {"half_depthwise_unfolded", 11, 1, GGML_TYPE_F32, false, false, false, false, -1, -1, 1e-2, GGML_TYPE_F16},
        {"half_depthwise_direct", 11, 1, GGML_TYPE_F32, false, true, false, false, -1, -1, 1e-2, GGML_TYPE_F16},
        {"half_depthwise_batch", 9, 2, GGML_TYPE_F32, false, false, false, false, -1, -1, 1e-2, GGML_TYPE_F16},
        {"one_node_ops", 11, 1, GGML_TYPE_F32, true, true, false, false, -1, -1, 1e-4, GGML_TYPE_F32, true},
        {"one_node_ops_causal_batch", 8, 2, GGML_TYPE_F32, true, true, false, false, kK - 1, 0, 1e-4, GGML_TYPE_F32,
         true},
        {"one_node_ops_conv_layer_norm_batch", 9, 2, GGML_TYPE_F32, false, false, false, true, -1, -1, 1e-4,
         GGML_TYPE_F32, true},
    };
    for (const LayerCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Reseeding inside the loop gives every case the same layer, so a case behaves the same
        // whether it runs alone or after the others.
        std::mt19937 rng(31);
        reference::LayerParams l = random_layer(rng);
        // These three settings have to mirror what run_layer takes from `c`; a mismatch would
        // compare two different layers.
        l.conv.layer_norm = c.layer_norm_conv;
        l.conv.pad_left = c.pad_left;
        l.conv.pad_right = c.pad_right;
        const Vec x = random_vec(rng, static_cast<size_t>(kD) * c.t * c.batch, 1.0);
        const Vec pos = random_vec(rng, static_cast<size_t>(kD) * (2 * c.t - 1), 1.0);
        const Vec got = run_layer(c, l, x, pos);
        const Vec want = reference::conformer_layer(l, x, c.t, c.batch, pos, 2 * c.t - 1);
        EXPECT_LT(blocks_test::worst_error(got, want), c.tolerance);
    }
}

// Compares engine runs with each other instead of with the reference, which allows tighter bounds
// for the conv paths. One layer and one input serve every run, and 13 frames need 2 * 13 - 1 = 25
// position rows.
TEST(Conformer, KernelPathsAgree) {
    std::mt19937 rng(5);
    const reference::LayerParams l = random_layer(rng);
    const Vec x = random_vec(rng, static_cast<size_t>(kD) * 13, 1.0);
    const Vec pos = random_vec(rng, static_cast<size_t>(kD) * 25, 1.0);
    LayerCase c{"unfolded", 13};
    const Vec unfolded = run_layer(c, l, x, pos);
    c.direct_pw = true;
    const Vec direct_pw = run_layer(c, l, x, pos);
    // The switches add up: direct_pw is still on here, and one_node_ops below is added to both
    // direct paths. That is why the one-node result is compared with `direct_both`, so that a
    // single switch separates the two.
    c.direct_dw = true;
    const Vec direct_both = run_layer(c, l, x, pos);
    c.one_node_ops = true;
    const Vec one_node = run_layer(c, l, x, pos);
    // Everything is turned off again so that the flash run differs from `unfolded` by flash
    // attention alone.
    c.one_node_ops = false;
    c.direct_pw = c.direct_dw = false;
    c.flash = true;
    const Vec flash = run_layer(c, l, x, pos);
    EXPECT_LT(blocks_test::worst_error(one_node, direct_both), 1e-5);
    EXPECT_LT(blocks_test::worst_error(direct_pw, unfolded), 1e-5);
    EXPECT_LT(blocks_test::worst_error(direct_both, unfolded), 1e-5);
    EXPECT_LT(blocks_test::worst_error(flash, unfolded), 1e-2);
    c.flash = false;
    // With flash off this is the unfolded setup again, now split over one and over eight threads;
    // how the work is divided must not show in the result.
    const Vec one = run_layer(c, l, x, pos, 1);
    const Vec eight = run_layer(c, l, x, pos, 8);
    EXPECT_LT(blocks_test::worst_error(one, eight), 1e-6);
}

// Half-precision pointwise kernels widened in the graph give what float32
// copies of their values give (the copies made at load elsewhere), on both
// pointwise paths.
TEST(Conformer, WidenedPointwiseKernelsEqualFloat32Copies) {
    std::mt19937 rng(17);
    const reference::LayerParams l = random_layer(rng);
    const Vec x = random_vec(rng, static_cast<size_t>(kD) * 13, 1.0);
    const Vec pos = random_vec(rng, static_cast<size_t>(kD) * 25, 1.0);
    // A trip to half precision and back leaves the rounded values in float32. The vector is taken
    // by value, so the layer's own parameters stay unrounded for the other runs.
    const auto halved = [](Vec v) {
        for (double &e : v) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(e)));
        return v;
    };
    for (const bool direct_pw : {false, true}) {
        SCOPED_TRACE(direct_pw ? "direct pointwise" : "unfolded pointwise");
        auto run = [&](bool widen) {
            GraphCase g;
            auralith::ConformerLayerWeights w = build_layer(g, l, GGML_TYPE_F16);
            // Only the two pointwise kernels are replaced. The other matrices stay F16 in both
            // runs, so any difference can come only from how those kernels are widened.
            if (!widen) {
                w.conv_pw1_w = g.tensor(halved(l.conv.pw1), GGML_TYPE_F32, 1, kD, 2 * kD);
                w.conv_pw2_w = g.tensor(halved(l.conv.pw2), GGML_TYPE_F32, 1, kD, kD);
            }
            auralith::ConformerBlockOptions opt = base_options();
            opt.switches.direct_pw = direct_pw;
            opt.switches.pw_cast_f32 = widen;
            ggml_tensor *y =
                auralith::conformer_block(g.ctx(), g.f32(x, kD, 13, 1), g.f32(pos, kD, 25), w, opt, nullptr);
            EXPECT_NE(y, nullptr);
            return y ? g.compute(y, 2) : Vec{};
        };
        const Vec widened = run(true), copies = run(false);
        ASSERT_EQ(widened.size(), copies.size());
        // Exact equality is intended: widening a half to float32 loses nothing, so both runs
        // multiply the same numbers in the same way.
        EXPECT_EQ(blocks_test::worst_error(widened, copies), 0.0);
    }
}

// The conv cache supplies the causal left context and receives the input's
// last frames for the next chunk.
TEST(Conformer, ConvModuleCacheCarriesTheLeftContext) {
    std::mt19937 rng(9);
    reference::LayerParams l = random_layer(rng);
    // The chunk of 6 frames is longer than the left context of 4, so the outgoing cache is filled
    // entirely from this chunk and keeps nothing of the incoming one.
    const int t = 6, left = kK - 1;
    l.conv.pad_left = left;
    l.conv.pad_right = 0;
    l.conv.cache = random_vec(rng, static_cast<size_t>(left) * kD, 1.0);
    const Vec x = random_vec(rng, static_cast<size_t>(kD) * t, 1.0);
    const Vec want = reference::conv_module(l.conv, x, t, 1);

    GraphCase g;
    auralith::ConformerLayerWeights w = build_layer(g, l, GGML_TYPE_F32);
    auralith::ConformerBlockOptions opt = base_options();
    opt.conv_pad_left = left;
    opt.conv_pad_right = 0;
    opt.conv_cache = g.f32(l.conv.cache, left, kD, 1);
    // The outgoing cache starts as zeros, so the check below can pass only if the module really
    // wrote to it.
    opt.conv_cache_out = g.f32(Vec(static_cast<size_t>(left) * kD, 0.0), left, kD, 1);
    // ggml runs only nodes that were added to a graph, and the output does not depend on the write
    // to the outgoing cache. The module therefore needs the graph to add that write itself.
    opt.graph = g.graph();
    ggml_tensor *y = auralith::conformer_conv_module(g.ctx(), g.f32(x, kD, t, 1), w, opt);
    g.run(y);
    EXPECT_LT(blocks_test::worst_error(blocks_test::values_of(y), want), 1e-4);
    // The cache now holds the module's last `left` GLU frames: [left, D].
    const Vec cache = blocks_test::values_of(opt.conv_cache_out);
    // A pointwise convolution has one tap, so it is a matrix applied to each frame; the
    // reference's linear layer can recompute it with 32 inputs and 64 outputs.
    reference::Linear pw1{l.conv.pw1, l.conv.pw1_b, kD, 2 * kD};
    const Vec a = reference::linear(pw1, x, t, 1);
    for (int f = 0; f < left; ++f)
        for (int ch = 0; ch < kD; ++ch) {
            // Cache frame f is chunk frame t - left + f. With t = 6 and left = 4, f = 0 is frame 2
            // and starts at 64 * 2 = 128, while f = 3 is the last frame, 5.
            const size_t at = static_cast<size_t>(2 * kD) * (t - left + f);
            // GLU: the first kD outputs times the sigmoid of the second kD.
            const double glu = a[at + ch] / (1 + std::exp(-a[at + kD + ch]));
            // The cache tensor has time as its first extent, so the frames of one channel lie
            // together, unlike the frame-by-frame layout of `a`.
            EXPECT_NEAR(cache[f + left * ch], glu, 1e-4);
        }
}

// Attention over an input cache equals attention over cached keys and values
// projected from it, and both caches move forward by the chunk.
TEST(Conformer, InputCacheAndKeyValueCachesAgree) {
    std::mt19937 rng(13);
    const reference::LayerParams l = random_layer(rng);
    // The t queries meet m + t keys, so offsets run from m + t - 1 = 8 down to -(t - 1) = -3,
    // which makes p = 12 rows.
    const int t = 4, m = 5, batch = 2, p = t - 1 + t + m;
    const Vec x = random_vec(rng, static_cast<size_t>(kD) * t * batch, 1.0);
    const Vec pos = random_vec(rng, static_cast<size_t>(kD) * p, 1.0);
    const Vec cache = random_vec(rng, static_cast<size_t>(kD) * m * batch, 1.0);

    GraphCase g(128);
    auralith::ConformerLayerWeights w = build_layer(g, l, GGML_TYPE_F32);
    ggml_tensor *xt = g.f32(x, kD, t, batch);
    ggml_tensor *pt = g.f32(pos, kD, p);

    auralith::ConformerBlockOptions in_cache = base_options();
    in_cache.attn_cache = g.f32(cache, kD, m, batch);
    in_cache.attn_cache_out = g.f32(Vec(cache.size(), 0.0), kD, m, batch);
    in_cache.graph = g.graph();
    ggml_tensor *y1 = auralith::conformer_block(g.ctx(), xt, pt, w, in_cache, nullptr);
    ASSERT_NE(y1, nullptr);

    auralith::ConformerBlockOptions kv = base_options();
    kv.attn_cache = in_cache.attn_cache;
    ggml_tensor *ct = in_cache.attn_cache;
    // The caches hold keys and values after projection and bias but still at full width kD, before
    // any split into heads, so they have the same shape as the input cache.
    kv.k_cache = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w.attn_k_w, ct), w.attn_k_b);
    kv.v_cache = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w.attn_v_w, ct), w.attn_v_b);
    kv.k_cache_out = g.f32(Vec(cache.size(), 0.0), kD, m, batch);
    kv.v_cache_out = g.f32(Vec(cache.size(), 0.0), kD, m, batch);
    kv.graph = g.graph();
    ggml_tensor *y2 = auralith::conformer_block(g.ctx(), xt, pt, w, kv, nullptr);
    ASSERT_NE(y2, nullptr);
    // Keys of the moved input cache, for comparison with the moved key cache.
    ggml_tensor *k_of_moved = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w.attn_k_w, in_cache.attn_cache_out), w.attn_k_b);
    g.run(y1);
    g.run(y2);
    EXPECT_LT(blocks_test::worst_error(blocks_test::values_of(y2), blocks_test::values_of(y1)), 1e-5);
    // The first m - t frames of the moved cache are the old cache's last frames.
    const Vec moved = blocks_test::values_of(in_cache.attn_cache_out);
    // With m = 5 and t = 4 one old frame survives: frame 0 of the moved cache is frame 4 of the
    // old one, in each batch entry. Frames are copied without arithmetic, so the match is exact
    // once the double is narrowed to float.
    for (int b = 0; b < batch; ++b)
        for (int f = 0; f < m - t; ++f)
            for (int ch = 0; ch < kD; ++ch)
                EXPECT_EQ(moved[ch + kD * (f + m * b)], static_cast<float>(cache[ch + kD * (f + t + m * b)]));
    // A new graph after both runs guarantees that the moved cache is complete when its keys are
    // computed. Nothing in ggml's dependencies would otherwise order this read after the write.
    ggml_cgraph *graph = ggml_new_graph(g.ctx());
    ggml_build_forward_expand(graph, k_of_moved);
    ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx(), graph, 2), GGML_STATUS_SUCCESS);
    // Moving the keys must give the same result as moving the inputs and projecting them
    // afterwards.
    EXPECT_LT(blocks_test::worst_error(blocks_test::values_of(kv.k_cache_out), blocks_test::values_of(k_of_moved)),
              1e-5);
}

// The layer norm in one node equals ggml's three within float32 rounding,
// with and without a bias, over rows of several extents; a gain it cannot
// read directly takes the three nodes.
TEST(Conformer, OneNodeLayerNormEqualsTheThreeNodes) {
    std::mt19937 rng(29);
    const Vec x = random_vec(rng, static_cast<size_t>(kD) * 7 * 3, 2.0);
    const Vec gain = random_vec(rng, kD, 1.0), bias = random_vec(rng, kD, 0.5);
    for (const bool with_bias : {true, false}) {
        SCOPED_TRACE(with_bias ? "bias" : "no bias");
        GraphCase g;
        ggml_tensor *xt = g.f32(x, kD, 7, 3);
        ggml_tensor *gt = g.f32(gain, kD), *bt = with_bias ? g.f32(bias, kD) : nullptr;
        ggml_tensor *one = auralith::layer_norm_one_node(g.ctx(), xt, gt, bt);
        // The op reveals which path was taken: a custom node with three sources for input, gain
        // and bias, or with two when there is no bias. Without this check a silent fallback would
        // still pass the value comparison.
        EXPECT_EQ(one->op, with_bias ? GGML_OP_MAP_CUSTOM3 : GGML_OP_MAP_CUSTOM2);
        const Vec got = g.compute(one), want = g.compute(auralith::layer_norm(g.ctx(), xt, gt, bt));
        EXPECT_LT(blocks_test::worst_error(got, want), 1e-5);
    }
    GraphCase g;
    ggml_tensor *half =
        auralith::layer_norm_one_node(g.ctx(), g.f32(x, kD, 7, 3), g.tensor(gain, GGML_TYPE_F16, kD), nullptr);
    // An F16 gain makes the function fall back. Without a bias the last of ggml's nodes is the
    // multiplication by the gain, so the op shows the fallback without computing anything.
    EXPECT_EQ(half->op, GGML_OP_MUL);
}

// A mask of 0 and -inf over the scores of cached attention joins the
// softmax; a bias beside it keeps the separate additions: the same values.
TEST(Conformer, MaskJoinedToTheSoftmaxEqualsItsAddition) {
    std::mt19937 rng(23);
    const reference::LayerParams l = random_layer(rng);
    const int t = 4, m = 5, p = t - 1 + t + m;
    const Vec x = random_vec(rng, static_cast<size_t>(kD) * t, 1.0);
    const Vec pos = random_vec(rng, static_cast<size_t>(kD) * p, 1.0);
    const Vec cache = random_vec(rng, static_cast<size_t>(kD) * m, 1.0);
    // One row per query and one column per key, the m cached keys first.
    Vec mask(static_cast<size_t>(m + t) * t, 0.0);
    // Query q is itself key m + q, so later keys are closed, and so are the two oldest cached
    // ones. Query 0 sees keys 2 to 5 and query 3 sees keys 2 to 8. Every row keeps at least its
    // own frame open; a row of nothing but -inf would make the softmax return NaN.
    for (int q = 0; q < t; ++q)
        for (int k = 0; k < m + t; ++k)
            if (k < 2 || k > m + q) mask[static_cast<size_t>(q) * (m + t) + k] = -INFINITY;
    auto run = [&](bool with_bias) {
        GraphCase g;
        auralith::ConformerLayerWeights w = build_layer(g, l, GGML_TYPE_F32);
        auralith::ConformerBlockOptions opt = base_options();
        opt.att_style = 1;
        opt.attn_mask = g.f32(mask, m + t, t);
        // A bias of zeros changes no score; it is there only to make the block take the path with
        // separate additions.
        if (with_bias) opt.attn_bias = g.f32(Vec(static_cast<size_t>(m + t), 0.0), m + t);
        opt.attn_cache = g.f32(cache, kD, m);
        ggml_tensor *y = auralith::conformer_block(g.ctx(), g.f32(x, kD, t), g.f32(pos, kD, p), w, opt, nullptr);
        EXPECT_NE(y, nullptr);
        return y ? g.compute(y, 2) : Vec{};
    };
    const Vec joined = run(false), added = run(true);
    // The size check stops the test if a run returned an empty vector, before the comparison of
    // values.
    ASSERT_EQ(joined.size(), static_cast<size_t>(kD) * t);
    EXPECT_EQ(blocks_test::worst_error(joined, added), 0.0);
}

// Stages are reported while the graph is being built, so nothing is computed here. One hooks
// object serves three callbacks in turn, and each callback finds its state through `user_data`,
// which must be changed together with it.
TEST(Conformer, HooksSeeEveryStageInOrder) {
    std::mt19937 rng(2);
    const reference::LayerParams l = random_layer(rng);
    GraphCase g;
    auralith::ConformerLayerWeights w = build_layer(g, l, GGML_TYPE_F32);
    std::vector<std::string> stages;
    auralith::BlockHooks hooks;
    hooks.user_data = &stages;
    // A lambda without captures converts to a plain function pointer, which is why the list
    // travels through the user pointer.
    hooks.callback = [](void *user, const char *stage, ggml_tensor *) {
        static_cast<std::vector<std::string> *>(user)->push_back(stage);
    };
    ggml_tensor *y = auralith::conformer_block(g.ctx(), g.f32(random_vec(rng, kD * 5, 1.0), kD, 5, 1),
                                               g.f32(random_vec(rng, kD * 9, 1.0), kD, 9), w, base_options(), &hooks);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));

    std::vector<std::pair<std::string, ggml_tensor *>> named;
    auralith::BlockCollect collect;
    collect.layer = 3;
    collect.tensors = &named;
    hooks.callback = auralith::dump_block_stage;
    hooks.user_data = &collect;
    ASSERT_NE(auralith::conformer_block(g.ctx(), g.f32(random_vec(rng, kD * 5, 1.0), kD, 5, 1),
                                        g.f32(random_vec(rng, kD * 9, 1.0), kD, 9), w, base_options(), &hooks),
              nullptr);
    std::vector<std::string> names;
    for (auto &n : named) names.push_back(n.first);
    // The collected names carry the layer number set above, and the final "out" stage is not
    // collected: four entries for five stages.
    EXPECT_EQ(names,
              (std::vector<std::string>{"enc.block.3.ff1", "enc.block.3.attn", "enc.block.3.conv", "enc.block.3.ff2"}));

    auralith::BlockCapture capture;
    hooks.callback = auralith::record_block0_stage;
    hooks.user_data = &capture;
    ggml_tensor *out = auralith::conformer_block(g.ctx(), g.f32(random_vec(rng, kD * 5, 1.0), kD, 5, 1),
                                                 g.f32(random_vec(rng, kD * 9, 1.0), kD, 9), w, base_options(), &hooks);
    // Slots follow the stage order from 1, so after_attn is slot 2 and out is slot 5, the very
    // tensor the block returns. No stage fills slot 0. The recorder also names the tensors it
    // stores.
    EXPECT_EQ(capture.slots[0], nullptr);
    EXPECT_EQ(capture.slots[5], out);
    EXPECT_STREQ(ggml_get_name(capture.slots[2]), "enc.block.0.after_attn");
}

// Weights the block cannot use are refused with a line, never a ggml abort.
TEST(Conformer, UnusableWeightsAreRefused) {
    // Each case damages one thing in an otherwise valid layer, so the refusal can only be due to
    // that. The weights are rebuilt for every case, and damage does not carry over.
    struct Case {
        const char *name;
        void (*spoil)(GraphCase &, auralith::ConformerLayerWeights &, auralith::ConformerBlockOptions &);
    };
    const Case cases[] = {
        {"missing_depthwise", [](GraphCase &, auralith::ConformerLayerWeights &w,
                                 auralith::ConformerBlockOptions &) { w.conv_dw_w = nullptr; }},
        {"missing_norm_gain", [](GraphCase &, auralith::ConformerLayerWeights &w,
                                 auralith::ConformerBlockOptions &) { w.ff2_norm_w = nullptr; }},
        {"ffn_inner_width_disagrees",
         [](GraphCase &g, auralith::ConformerLayerWeights &w, auralith::ConformerBlockOptions &) {
             // The second matrix takes 66 inputs while the first still produces 64.
             w.ff1_w2 = g.f32(Vec(static_cast<size_t>(kFF + 2) * kD, 0.0), kFF + 2, kD);
         }},
        {"pointwise_too_small",
         [](GraphCase &g, auralith::ConformerLayerWeights &w, auralith::ConformerBlockOptions &) {
             // With 32 outputs instead of 64 there are not two halves of width kD for the GLU.
             w.conv_pw1_w = g.f32(Vec(static_cast<size_t>(kD) * kD, 0.0), 1, kD, kD);
         }},
        {"bias_wrong_length", [](GraphCase &g, auralith::ConformerLayerWeights &w,
                                 auralith::ConformerBlockOptions &) { w.attn_q_b = g.f32(Vec(kD - 1, 0.0), kD - 1); }},
        {"layer_norm_asked_without_weights",
         [](GraphCase &, auralith::ConformerLayerWeights &w, auralith::ConformerBlockOptions &opt) {
             // Missing layer norm weights matter only when that norm is selected, so the case
             // needs both changes.
             opt.conv_norm_kind = 1;
             w.conv_ln_w = nullptr;
         }},
        {"width_disagrees", [](GraphCase &, auralith::ConformerLayerWeights &,
                               auralith::ConformerBlockOptions &opt) { opt.d_model = kD / 2; }},
        {"cache_of_other_width",
         [](GraphCase &g, auralith::ConformerLayerWeights &, auralith::ConformerBlockOptions &opt) {
             opt.attn_cache = g.f32(Vec(static_cast<size_t>(kD / 2) * 3, 0.0), kD / 2, 3, 1);
         }},
    };
    std::mt19937 rng(17);
    const reference::LayerParams l = random_layer(rng);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GraphCase g;
        auralith::ConformerLayerWeights w = build_layer(g, l, GGML_TYPE_F32);
        auralith::ConformerBlockOptions opt = base_options();
        c.spoil(g, w, opt);
        // Stderr is captured around the block call alone, so the text checked below comes from
        // building the block.
        testing::internal::CaptureStderr();
        ggml_tensor *y = auralith::conformer_block(g.ctx(), g.f32(random_vec(rng, kD * 5, 1.0), kD, 5, 1),
                                                   g.f32(random_vec(rng, kD * 9, 1.0), kD, 9), w, opt, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(y, nullptr);
        // rfind with position 0 tests for a prefix: it returns 0 only if the captured text starts
        // with these words.
        EXPECT_EQ(err.rfind("conformer block: ", 0), 0u) << err;
    }
}

// Matches the log callback's plain function signature; the level is ignored. Each text is copied
// into a string, so the list does not depend on the logger's buffer.
struct LogLines {
    static void capture(int, const char *text, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(text);
    }
};

TEST(Conformer, TensorCheckRefusesWhatTheModelGotWrong) {
    // The last field is no_alloc: the context holds tensor descriptions without data, which is
    // enough for checks of name, type and shape.
    ggml_init_params params{1024 * 1024, nullptr, true};
    ggml_context *ctx = ggml_init(params);
    auto add = [&](const char *name, ggml_type type, int64_t a, int64_t b) {
        ggml_set_name(ggml_new_tensor_4d(ctx, type, a, b, 1, 1), name);
    };
    add("vec", GGML_TYPE_F32, 80, 1);
    add("mat", GGML_TYPE_F32, 80, 2);
    add("half", GGML_TYPE_F16, 80, 2);
    const ggml_type f32[] = {GGML_TYPE_F32};
    // Cases pass a prefix of this list through `n_types`: the first 3 entries give
    // {f32,q8_0,q4_0}. The full 40 are kept for the length check at the end.
    std::vector<ggml_type> many(40, GGML_TYPE_Q4_0);
    many[0] = GGML_TYPE_F32;
    many[1] = GGML_TYPE_Q8_0;
    // Extents left out of an expected shape must be 1, so {80} refuses a tensor of [80, 2]. Five
    // extents are one more than a ggml tensor has.
    const int64_t ne80[] = {80}, ne80_2[] = {80, 2}, ne81_2[] = {81, 2}, ne5[] = {80, 2, 1, 1, 1};
    struct Case {
        const char *name;
        const ggml_type *types;
        size_t n_types;
        const int64_t *ne;
        size_t n_ne;
        bool found;
        std::string message;
    };
    const Case cases[] = {
        {"vec", f32, 1, ne80, 1, true, ""},
        {"mat", f32, 1, ne80, 1, false, "fam: tensor \"mat\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"mat", f32, 1, ne80_2, 2, true, ""},
        {"mat", f32, 1, ne81_2, 2, false, "fam: tensor \"mat\" shape mismatch: expected ne[0]=81, got 80"},
        {"absent", f32, 1, ne80, 1, false, "fam: missing tensor \"absent\""},
        {"half", many.data(), 3, ne80_2, 2, false,
         "fam: tensor \"half\" type mismatch: expected one of {f32,q8_0,q4_0}, got f16"},
        {"mat", f32, 1, ne5, 5, false, "fam: bad expected_ne size 5 for \"mat\""},
        {"mat", f32, 1, ne80, 0, false, "fam: bad expected_ne size 0 for \"mat\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> lines;
        auralith::set_log_callback(&LogLines::capture, &lines);
        // GGML_TYPE_COUNT is no real type, so finding F32 afterwards proves that the lookup wrote
        // the output.
        ggml_type type = GGML_TYPE_COUNT;
        ggml_tensor *t = auralith::get_tensor_checked(ctx, c.name, c.types, c.n_types, c.ne, c.n_ne, "fam", &type);
        // The callback holds a pointer to `lines`, which dies at the end of this iteration, so it
        // is removed right after the call.
        auralith::set_log_callback(nullptr, nullptr);
        EXPECT_EQ(t != nullptr, c.found);
        if (c.found) {
            EXPECT_EQ(type, GGML_TYPE_F32);
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.message});
        }
    }
    // A long allowed list is cut before it passes 191 characters.
    std::vector<std::string> lines;
    auralith::set_log_callback(&LogLines::capture, &lines);
    EXPECT_EQ(auralith::get_tensor_checked(ctx, "half", many.data(), many.size(), ne80_2, 2, "fam"), nullptr);
    auralith::set_log_callback(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // Written out in full, the list would take 3 + 39 * 5 = 198 characters between the braces, so
    // it has to be cut. The lower bound makes sure that the cut does not drop much more than
    // needed.
    const size_t open = lines[0].find('{'), close = lines[0].find('}');
    EXPECT_LE(close - open - 1, 191u);
    EXPECT_GT(close - open - 1, 180u);
    ggml_free(ctx);
}

TEST(Conformer, EnvironmentSwitches) {
    struct Case {
        const char *force;
        const char *forbid;
        bool def, want;
    };
    // Columns are force, forbid, default and expected result. A force value of "1" wins even over
    // a forbid of "1", while "0" and "00" do not force, so the forbid value or the default
    // decides.
    const Case cases[] = {
        {nullptr, nullptr, true, true}, {nullptr, "1", true, false}, {"1", "1", false, true},
        {"0", nullptr, false, false},   {"00", "yes", true, false},  {"", nullptr, false, false},
    };
    for (const Case &c : cases) {
        // A null value removes the variable, so neither the previous row nor the environment the
        // tests were started in can leak into a case.
        auto set = [](const char *name, const char *value) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        set("AURALITH_CONV_DIRECT_PW", c.force);
        set("AURALITH_CONV_NO_DIRECT_PW", c.forbid);
        EXPECT_EQ(auralith::env_switch("AURALITH_CONV_DIRECT_PW", "AURALITH_CONV_NO_DIRECT_PW", c.def), c.want);
    }
    unsetenv("AURALITH_CONV_DIRECT_PW");
    unsetenv("AURALITH_CONV_NO_DIRECT_PW");
    EXPECT_TRUE(auralith::direct_pw_conv_enabled(nullptr));
    EXPECT_TRUE(auralith::direct_pw_conv_enabled("CPU"));
    EXPECT_FALSE(auralith::direct_pw_conv_enabled("Vulkan0 (AMD)"));

    // The flags start out different, so the first call has to clear one and the second has to set
    // both.
    bool a = true, b = false;
    setenv("AURALITH_NO_FLASH", "1", 1);
    auralith::apply_flash_attn_env(a, b);
    EXPECT_FALSE(a || b);
    setenv("AURALITH_FORCE_FLASH", "1", 1);
    auralith::apply_flash_attn_env(a, b);
    EXPECT_TRUE(a && b);  // forcing wins when both are set
    // The environment belongs to the whole process, so variables left set could change tests that
    // run later.
    unsetenv("AURALITH_NO_FLASH");
    unsetenv("AURALITH_FORCE_FLASH");
}

}  // namespace

namespace rotary {

// Filled by position like LayerCase, so the order of the fields matters to the table below.
struct RotaryCase {
    const char *name;
    reference::RotarySite site = reference::RotarySite::input;
    int t = 11, batch = 1;
    ggml_type type = GGML_TYPE_F32;
    bool flash = false;
    std::vector<int> lengths;  // padding mask when given
    double tolerance = 1e-4;
};

Vec run_rotary(const RotaryCase &c, const reference::LayerParams &l, const Vec &x, double base) {
    GraphCase g;
    auralith::ConformerLayerWeights w = build_layer(g, l, c.type);
    // Rotary attention uses no relative position table, so its projection and the two biases are
    // removed and the block gets a null position tensor. The layer has to build without them.
    w.attn_pos_w = w.attn_pos_bias_u = w.attn_pos_bias_v = nullptr;
    auralith::ConformerBlockOptions opt = base_options();
    // The layer norm is always used here, so callers must set `layer_norm` on the reference
    // parameters as well.
    opt.conv_norm_kind = 1;
    opt.flash_attn = c.flash;
    opt.flash_kv_type = auralith::kFlashKvKeep;
    opt.rotary = c.site == reference::RotarySite::input ? auralith::RotarySite::input : auralith::RotarySite::qk;
    opt.rope_base = float(base);
    std::vector<int32_t> positions(size_t(c.t));
    for (int i = 0; i < c.t; ++i) positions[size_t(i)] = i;
    opt.rope_positions = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, c.t);
    // Copying straight into the tensor works because this context allocates data along with its
    // tensors.
    std::memcpy(opt.rope_positions->data, positions.data(), positions.size() * sizeof(int32_t));
    if (!c.lengths.empty()) {
        // Real frames get 0 and padding gets -1e30, which leaves a softmax weight of zero yet is
        // finite in float32. With t = 9 and length 5, frames 5 to 8 are closed. The extents of 1
        // in the mask's shape let one row per batch entry serve all heads and queries.
        Vec mask(size_t(c.t) * c.batch, 0.0);
        for (int b = 0; b < c.batch; ++b)
            for (int i = c.lengths[size_t(b)]; i < c.t; ++i) mask[size_t(b) * c.t + i] = -1e30;
        opt.score_pad_mask = g.f32(mask, c.t, 1, 1, c.batch);
    }
    ggml_tensor *y = auralith::conformer_block(g.ctx(), g.f32(x, kD, c.t, c.batch), nullptr, w, opt, nullptr);
    EXPECT_NE(y, nullptr);
    if (!y) return {};
    return g.compute(y);
}

TEST(Conformer, RotaryLayerMatchesReference) {
    using reference::RotarySite;
    const RotaryCase cases[] = {
        {"input_site", RotarySite::input},
        {"input_site_batch", RotarySite::input, 9, 2},
        {"input_site_half", RotarySite::input, 11, 1, GGML_TYPE_F16, false, {}, 1e-2},
        {"input_site_q8", RotarySite::input, 11, 2, GGML_TYPE_Q8_0, false, {}, 2e-2},
        {"input_site_flash", RotarySite::input, 9, 2, GGML_TYPE_F32, true, {}, 1e-3},
        {"input_site_padded", RotarySite::input, 9, 3, GGML_TYPE_F32, false, {9, 5, 1}},
        {"qk_site", RotarySite::qk},
        {"qk_site_batch_flash", RotarySite::qk, 9, 2, GGML_TYPE_F32, true, {}, 1e-3},
    };
    for (const RotaryCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(47);
        reference::LayerParams l = random_layer(rng);
        l.conv.layer_norm = true;
        const Vec x = random_vec(rng, static_cast<size_t>(kD) * c.t * c.batch, 1.0);
        reference::RotaryParams r;
        r.site = c.site;
        r.base = 5000.0;
        r.lengths = c.lengths;
        // The base is handed over from the reference parameters, so both sides rotate by the same
        // angles.
        const Vec got = run_rotary(c, l, x, r.base);
        const Vec want = reference::rotary_conformer_layer(l, x, c.t, c.batch, r);
        EXPECT_LT(blocks_test::worst_error(got, want), c.tolerance);
    }
}

// The rotation must reach the queries and keys only: a layer that rotated the
// values too, or rotated after the projections, differs from the reference.
TEST(Conformer, RotarySitesDiffer) {
    std::mt19937 rng(5);
    reference::LayerParams l = random_layer(rng);
    l.conv.layer_norm = true;
    const Vec x = random_vec(rng, static_cast<size_t>(kD) * 11, 1.0);
    reference::RotaryParams input_site, qk_site;
    input_site.base = qk_site.base = 5000.0;
    qk_site.site = reference::RotarySite::qk;
    const Vec got = run_rotary({"input"}, l, x, 5000.0);
    EXPECT_LT(blocks_test::worst_error(got, reference::rotary_conformer_layer(l, x, 11, 1, input_site)), 1e-4);
    // The gap has to be a hundred times the tolerance of the match above. This shows that the two
    // sites give clearly different outputs, so the comparison with the reference can tell them
    // apart.
    EXPECT_GT(blocks_test::worst_error(got, reference::rotary_conformer_layer(l, x, 11, 1, qk_site)), 1e-2);
}

}  // namespace rotary
