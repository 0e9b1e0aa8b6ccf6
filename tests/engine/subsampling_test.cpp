// Convolutional subsampling against the reference, kernel variants, masks,
// sizes and the projection check.
#include "blocks/subsampling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conformer_reference.h"
#include "runtime/log.h"
#include "test_conformer_support.h"

namespace {

using blocks_test::GraphCase;
using blocks_test::random_vec;
using blocks_test::Vec;

// Compares the subsampling graph with a reference implementation on small random weights, and
// checks its sizes, masks, names and refusals. make_weights draws one set of values; the reference
// reads it directly and Weights::build turns it into tensors, so both sides work from the same
// numbers. stage gives the expected length after one halving step, and fill_valid applies it to
// mark the valid frames. StageSizes and UnusableWeightsAreRefused use contexts that allocate no
// tensor data, so they look only at shapes, names and log lines and compute nothing.
constexpr int kMels = 16, kChannels = 4, kModel = 8;

struct Weights {
    reference::SubsamplingParams ref;
    // The tensors belong to the graph case and are good only as long as it lives. The type applies
    // to the kernels and the projection matrix; biases are float32 in every case.
    auralith::SubsamplingWeights build(GraphCase &g, ggml_type type) const {
        auralith::SubsamplingWeights w;
        const int c = ref.channels;
        // The strided kernels stay float32 or half: the direct kernels cast them.
        w.conv0_w = g.tensor(ref.conv0, type, 3, 3, 1, c);
        w.conv0_b = g.f32(ref.conv0_b, c);
        w.conv2_w = g.tensor(ref.conv2, type, 3, 3, 1, c);
        w.conv2_b = g.f32(ref.conv2_b, c);
        w.conv3_w = g.tensor(ref.conv3, type, 1, 1, c, c);
        w.conv3_b = g.f32(ref.conv3_b, c);
        w.conv5_w = g.tensor(ref.conv5, type, 3, 3, 1, c);
        w.conv5_b = g.f32(ref.conv5_b, c);
        w.conv6_w = g.tensor(ref.conv6, type, 1, 1, c, c);
        w.conv6_b = g.f32(ref.conv6_b, c);
        w.out_w = g.tensor(ref.out.w, type, ref.out.in, ref.out.out);
        w.out_b = g.f32(ref.out.b, ref.out.out);
        return w;
    }
};

// Length after one stage of stride two. Plain: 37 gives 19, 10, 5. Causal: 37 gives 20, 11, 7,
// since its padding is wider. Lengths must be at least 1, because a 0 would also come out as 1.
int stage(int n, bool causal) { return causal ? (n + 1) / 2 + 1 : (n - 1) / 2 + 1; }

// The values depend on the order of the draws, so moving or adding one changes all that follow for
// the same seed.
Weights make_weights(std::mt19937 &rng, bool causal) {
    Weights w;
    auto &r = w.ref;
    r.channels = kChannels;
    r.d = kModel;
    r.causal = causal;
    r.conv0 = random_vec(rng, 9 * kChannels, 0.5);
    r.conv0_b = random_vec(rng, kChannels, 0.1);
    r.conv2 = random_vec(rng, 9 * kChannels, 0.5);
    r.conv2_b = random_vec(rng, kChannels, 0.1);
    r.conv3 = random_vec(rng, kChannels * kChannels, 0.5);
    r.conv3_b = random_vec(rng, kChannels, 0.1);
    r.conv5 = random_vec(rng, 9 * kChannels, 0.5);
    r.conv5_b = random_vec(rng, kChannels, 0.1);
    r.conv6 = random_vec(rng, kChannels * kChannels, 0.5);
    r.conv6_b = random_vec(rng, kChannels, 0.1);
    int f = kMels;
    for (int s = 0; s < 3; ++s) f = stage(f, causal);
    // The causal projection sees fewer bins than the stage sizes give: 16 goes 9, 5, 3 here,
    // against 9, 6, 4 from the loop. The projection therefore takes 3 * 4 = 12 inputs when causal
    // and 2 * 4 = 8 otherwise. StageSizes shows the same gap with 18 and 17 bins.
    if (causal) f = ((kMels / 2 + 1) / 2 + 1) / 2 + 1;
    r.out.in = f * kChannels;
    r.out.out = kModel;
    r.out.w = random_vec(rng, static_cast<size_t>(r.out.in) * kModel, 0.3);
    r.out.b = random_vec(rng, kModel, 0.1);
    return w;
}

// Frames valid per batch item after each stage, as the caller would fill them.
void fill_valid(reference::SubsamplingParams &r, int t, const std::vector<int> &lengths, bool causal) {
    // The padded length and each item's own length go through the same stages. For 37 frames with
    // items of 37 and 21, the padded lengths are 19, 10, 5 and the second item keeps 11, 6, 3.
    int len_t = t;
    std::vector<int> lens = lengths;
    for (int s = 0; s < 3; ++s) {
        len_t = stage(len_t, causal);
        r.valid[s].assign(static_cast<size_t>(len_t) * lens.size(), 0.0);
        for (size_t b = 0; b < lens.size(); ++b) {
            lens[b] = stage(lens[b], causal);
            // Time runs fastest and the batch item next, which is the order upload_mask copies
            // into the tensor. The bound by len_t keeps an item from writing into the next one's
            // frames.
            for (int i = 0; i < std::min(lens[b], len_t); ++i) r.valid[s][i + len_t * b] = 1.0;
        }
    }
}

// Writes straight into the tensor's memory, so the mask must have its data allocated and be filled
// before the graph is computed. A failed ASSERT leaves only this helper; the calling test goes on.
void upload_mask(ggml_tensor *m, const Vec &values) {
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ggml_nelements(m), static_cast<int64_t>(values.size()));
    float *d = static_cast<float *>(m->data);
    for (size_t i = 0; i < values.size(); ++i) d[i] = static_cast<float>(values[i]);
}

// Runs a padded batch of two through each variant, so that the masks matter as well as the
// kernels. The half-precision cases get a wider tolerance because their weights are rounded when
// stored, while the reference keeps the values as drawn.
TEST(Subsampling, MatchesReferenceForEveryKernelVariant) {
    struct Case {
        const char *name;
        auralith::ConvKernelSwitches sw;
        ggml_type type;
        double tolerance;
    };
    auralith::ConvKernelSwitches plain{}, direct{}, f32cols{}, causal{};
    direct.direct_conv0 = direct.direct_dw_sub = 1;
    f32cols.pw_im2col_f32 = 1;
    causal.causal_sub = 1;
    const Case cases[] = {
        {"unfolded", plain, GGML_TYPE_F32, 1e-4},
        {"direct", direct, GGML_TYPE_F32, 1e-4},
        {"pointwise_f32_columns", f32cols, GGML_TYPE_F32, 1e-4},
        {"causal", causal, GGML_TYPE_F32, 1e-4},
        {"half_weights", plain, GGML_TYPE_F16, 1e-2},
        {"half_weights_direct", direct, GGML_TYPE_F16, 1e-2},
    };
    const int t = 37, batch = 2;
    const std::vector<int> lengths = {37, 21};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded afresh for each case, so variants with the same sizes are tried on the same
        // weights and features.
        std::mt19937 rng(11);
        Weights w = make_weights(rng, c.sw.causal_sub);
        fill_valid(w.ref, t, lengths, c.sw.causal_sub);
        const Vec feats = random_vec(rng, static_cast<size_t>(t) * kMels * batch, 1.0);
        GraphCase g;
        ggml_tensor *in = g.f32(feats, t, kMels, 1, batch);
        ggml_tensor *masks[auralith::kSubsamplingMaskSlots] = {};
        ggml_tensor *out =
            auralith::conformer_subsampling(g.ctx(), w.build(g, c.type), in, c.sw, "enc.pre_encode", "test", masks);
        ASSERT_NE(out, nullptr);
        // The masks come back as tensors for the caller to fill, so this has to happen before the
        // compute below.
        for (int s = 0; s < 3; ++s) upload_mask(masks[s], w.ref.valid[s]);
        // The slots for extent masks stay null unless the switch for them is set.
        EXPECT_EQ(masks[auralith::kMaskExtentS2], nullptr);
        int t_out = 0, f_out = 0;
        const Vec want = reference::subsampling(w.ref, feats, t, kMels, batch, t_out, f_out);
        ASSERT_EQ(out->ne[0], kModel);
        ASSERT_EQ(out->ne[1], t_out);
        ASSERT_EQ(out->ne[2], batch);
        EXPECT_LT(blocks_test::worst_error(g.compute(out), want), c.tolerance);
    }
}

// Passes over windows of the features give the single pass's frames, for
// windows that divide the frames evenly or not and clips ending on a
// window's edge or one frame past it.
TEST(Subsampling, WindowedPassesEqualTheSinglePass) {
    auralith::ConvKernelSwitches plain{}, direct{};
    direct.direct_conv0 = direct.direct_dw_sub = 1;
    struct Case {
        const char *name;
        auralith::ConvKernelSwitches sw;
        ggml_type type;
    };
    const Case cases[] = {{"unfolded", plain, GGML_TYPE_F32},
                          {"direct", direct, GGML_TYPE_F32},
                          {"half_weights_direct", direct, GGML_TYPE_F16}};
    for (const Case &c : cases) {
        // These give 2, 5, 5, 6 and 8 output frames. Windows of 2 divide 8 evenly and windows of 3
        // leave a last one of 2; 40 and 41 input frames lie on either side of a step from 5 to 6.
        for (const int t : {9, 37, 40, 41, 64}) {
            for (const int frames : {1, 2, 3}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << t << " frames in, windows of " << frames);
                std::mt19937 rng(5);
                Weights w = make_weights(rng, false);
                const Vec feats = random_vec(rng, static_cast<size_t>(t) * kMels, 1.0);
                // Each call builds a new graph from the same weights and features, so the window
                // size is all that differs. A size of 0 stands for the single pass.
                auto run = [&](int32_t chunk) {
                    GraphCase g;
                    auralith::ConvKernelSwitches sw = c.sw;
                    sw.sub_chunk_frames = chunk;
                    ggml_tensor *in = g.f32(feats, t, kMels, 1, 1);
                    ggml_tensor *out =
                        auralith::conformer_subsampling(g.ctx(), w.build(g, c.type), in, sw, "enc", "test", nullptr);
                    EXPECT_NE(out, nullptr);
                    return out ? g.compute(out) : Vec{};
                };
                const Vec whole = run(0), windowed = run(frames);
                ASSERT_EQ(windowed.size(), whole.size());
                // Windowing must not change a value at all, so the difference has to be exactly
                // zero; the tolerance below is only for the comparison with the reference.
                EXPECT_EQ(blocks_test::worst_error(windowed, whole), 0.0);
                // The graph runs without masks, but the reference still reads its valid frames, so
                // one item of full length marks them all as valid.
                fill_valid(w.ref, t, {t}, false);
                int t_out = 0, f_out = 0;
                const Vec want = reference::subsampling(w.ref, feats, t, kMels, 1, t_out, f_out);
                EXPECT_LT(blocks_test::worst_error(windowed, want), c.type == GGML_TYPE_F16 ? 1e-2 : 1e-4);
            }
        }
    }
}

TEST(Subsampling, StageSizes) {
    struct Case {
        bool causal;
        int64_t conv0[2], conv3[2], conv6[2], out_f;
    };
    // Sizes are bins, then frames, for 128 bins and 1000 frames. The causal frames go 501, 252,
    // 127, yet the output has 126, and the 18 bins of the last stage become 17 in the flattened
    // tensor.
    const Case cases[] = {
        {false, {64, 500}, {32, 250}, {16, 125}, 16},
        {true, {65, 501}, {34, 252}, {18, 127}, 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.causal);
        // The last field turns off data allocation: the context holds only tensor records, which
        // is enough to read shapes and names.
        ggml_init_params params{64 * 1024 * 1024, nullptr, true};
        ggml_context *ctx = ggml_init(params);
        auralith::SubsamplingWeights w;
        w.conv0_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 2);
        w.conv2_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 2);
        w.conv3_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, 2, 2);
        w.conv5_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 2);
        w.conv6_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, 2, 2);
        w.out_w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.out_f * 2, 8);
        ggml_tensor *in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1000, 128, 1, 1);
        auralith::ConvKernelSwitches sw{};
        sw.causal_sub = c.causal;
        // No masks array is passed, so the graph must not contain a mask tensor, as the lookup by
        // name below confirms.
        ggml_tensor *out = auralith::conformer_subsampling(ctx, w, in, sw, "enc.pre_encode", nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        auto sizes = [&](const char *name) {
            ggml_tensor *t = ggml_get_tensor(ctx, name);
            EXPECT_NE(t, nullptr) << name;
            return t ? std::vector<int64_t>{t->ne[0], t->ne[1]} : std::vector<int64_t>{};
        };
        EXPECT_EQ(sizes("enc.pre_encode.conv0"), (std::vector<int64_t>{c.conv0[0], c.conv0[1]}));
        EXPECT_EQ(sizes("enc.pre_encode.relu3"), (std::vector<int64_t>{c.conv3[0], c.conv3[1]}));
        EXPECT_EQ(sizes("enc.pre_encode.relu6"), (std::vector<int64_t>{c.conv6[0], c.conv6[1]}));
        EXPECT_EQ(out->ne[1], c.causal ? 126 : 125);
        EXPECT_EQ(sizes("enc.pre_encode.flat")[0], c.out_f * 2);
        EXPECT_EQ(ggml_get_tensor(ctx, "pre_encode.valid_mask.s1"), nullptr);
        ggml_free(ctx);
    }
}

// The user pointer must be a vector of strings that outlives the registration, so the tests unset
// the callback before their vector goes away.
struct LogLines {
    static void capture(int, const char *text, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(text);
    }
};

TEST(Subsampling, ProjectionSizeMismatchIsRefused) {
    std::mt19937 rng(3);
    Weights w = make_weights(rng, false);
    GraphCase g;
    auralith::SubsamplingWeights built = w.build(g, GGML_TYPE_F32);
    // The features flatten to 2 * 4 = 8 values and this matrix takes 9, so the projection alone
    // does not fit.
    built.out_w = g.f32(Vec(static_cast<size_t>(w.ref.out.in + 1) * kModel, 0.0), w.ref.out.in + 1, kModel);
    std::vector<std::string> lines;
    auralith::set_log_callback(&LogLines::capture, &lines);
    ggml_tensor *in = g.f32(Vec(20 * kMels, 0.0), 20, kMels, 1, 1);
    ggml_tensor *out = auralith::conformer_subsampling(g.ctx(), built, in, {}, nullptr, nullptr, nullptr);
    // Unset before the checks, because a failed ASSERT returns at once and would leave the
    // callback pointing at a dead vector.
    auralith::set_log_callback(nullptr, nullptr);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "conformer encoder: pre_encode_in mismatch: F'*C=" + std::to_string(w.ref.out.in) +
                            " but out_w expects " + std::to_string(w.ref.out.in + 1));
}

TEST(Subsampling, UnusableWeightsAreRefused) {
    // A null message means the weights must be accepted. Each other row changes one thing from the
    // usable row, which shows that the change is what causes the refusal.
    struct Case {
        const char *name;
        int pointwise_in, depthwise_out, frames;
        ggml_type conv2_type;
        const char *message;
    };
    const Case cases[] = {
        {"usable", 4, 4, 20, GGML_TYPE_F32, nullptr},
        {"pointwise_channels", 3, 4, 20, GGML_TYPE_F32, "test encoder: pre_encode weights do not fit the features"},
        {"depthwise_channels", 4, 5, 20, GGML_TYPE_F32, "test encoder: pre_encode weights do not fit the features"},
        {"integer_kernel", 4, 4, 20, GGML_TYPE_I32, "test encoder: pre_encode kernels must be f32 or f16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ggml_init_params params{1024 * 1024, nullptr, true};
        ggml_context *ctx = ggml_init(params);
        auralith::SubsamplingWeights w;
        w.conv0_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 4);
        w.conv2_w = ggml_new_tensor_4d(ctx, c.conv2_type, 3, 3, 1, c.depthwise_out);
        w.conv3_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, c.pointwise_in, 4);
        w.conv5_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 4);
        w.conv6_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, 4, 4);
        // Sixteen bins become 2 after three plain stages, times 4 channels.
        w.out_w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * 4, 8);
        ggml_tensor *in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.frames, kMels, 1, 1);
        std::vector<std::string> lines;
        auralith::set_log_callback(&LogLines::capture, &lines);
        ggml_tensor *out = auralith::conformer_subsampling(ctx, w, in, {}, nullptr, "test", nullptr);
        auralith::set_log_callback(nullptr, nullptr);
        // The graph must be refused exactly when a message is expected; the log lines are compared
        // only for refusals.
        EXPECT_EQ(out == nullptr, c.message != nullptr);
        if (c.message) EXPECT_EQ(lines, std::vector<std::string>{c.message});
        ggml_free(ctx);
    }
}

TEST(Subsampling, ExtentMasksAndNames) {
    std::mt19937 rng(5);
    Weights w = make_weights(rng, false);
    GraphCase g;
    auralith::ConvKernelSwitches sw{};
    sw.extent_masks = 1;
    ggml_tensor *masks[auralith::kSubsamplingMaskSlots] = {};
    ggml_tensor *in = g.f32(random_vec(rng, 30 * kMels * 2, 1.0), 30, kMels, 1, 2);
    ggml_tensor *out =
        auralith::conformer_subsampling(g.ctx(), w.build(g, GGML_TYPE_F32), in, sw, nullptr, nullptr, masks);
    ASSERT_NE(out, nullptr);
    // The slot order is fixed: valid masks of the three stages first, then the extent masks of
    // stages two and three. These names carry no prefix, and both arrays need an entry for each
    // slot.
    const char *names[] = {"pre_encode.valid_mask.s1", "pre_encode.valid_mask.s2", "pre_encode.valid_mask.s3",
                           "pre_encode.extent_mask.s2", "pre_encode.extent_mask.s3"};
    // Thirty frames go 15, 8, 4; an extent mask is as long as the valid mask of its stage.
    const int64_t frames[] = {15, 8, 4, 8, 4};
    for (int i = 0; i < auralith::kSubsamplingMaskSlots; ++i) {
        ASSERT_NE(masks[i], nullptr) << i;
        EXPECT_STREQ(ggml_get_name(masks[i]), names[i]);
        EXPECT_EQ(masks[i]->ne[1], frames[i]);
        EXPECT_EQ(masks[i]->ne[3], 2);
        // Marked as an input because its values are to be supplied from outside the graph.
        EXPECT_TRUE(masks[i]->flags & GGML_TENSOR_FLAG_INPUT);
    }
    // Without a prefix nothing but the masks carries a name.
    EXPECT_STREQ(ggml_get_name(out), "");
}

}  // namespace
