// The FastConformer binder: the 41 slots, the batch-norm fold, the F16
// pointwise promotion and the relative-position table.
#include "blocks/fastconformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "fastconformer_reference.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "log_capture.h"

namespace {

using auralith::FastConformerLayer;

// F differs from D so that a feed-forward weight with its two widths swapped has another shape. H
// divides D, giving heads of width 4.
constexpr int64_t D = 8, F = 16, H = 2, K = 3;

// What the binder is told to expect. The tests set this apart from what the directory holds, to
// make the two disagree.
auralith::FastConformerDims dims(bool bias = true, bool bn = true) {
    auralith::FastConformerDims d;
    d.d_model = D, d.d_ff = F, d.n_heads = H, d.conv_kernel = K, d.use_bias = bias, d.batch_norm = bn;
    return d;
}

// A tensor directory holding what a file of n layers would, minus skip and
// with one tensor of another shape.
struct Directory {
    ggml_context *ctx = nullptr;
    Directory(int layers, bool biases, bool stats, const std::string &skip = "", const std::string &reshape = "") {
        // Headers only, no data. 64 a layer leaves room for the 39 named slots and for the extra
        // tensor that a reshape makes.
        ggml_init_params ip = {ggml_tensor_overhead() * 64 * size_t(layers), nullptr, true};
        ctx = ggml_init(ip);
        for (int i = 0; i < layers; ++i) {
            for (int s = 0; s < auralith::FC_SLOT_COUNT; ++s) {
                const std::string suffix = auralith::fastconformer_slot_name(s);
                // The folded scale and shift have no name because no file stores them.
                if (suffix.empty()) continue;
                // Picks out the biases that a file may leave out as a group, such as
                // "ff1.linear1.bias". The attention's "attn.pos_bias_u", the norms'
                // "norm_ff1.bias" and "conv.bn.bias" also contain the word but are there in either
                // case, so they are excluded.
                const bool is_bias = suffix.find("bias") != std::string::npos &&
                                     suffix.find("pos_bias") == std::string::npos && suffix.rfind("norm", 0) != 0 &&
                                     suffix != "conv.bn.bias";
                if (is_bias && !biases) continue;
                // Matches both running_mean and running_var.
                if (suffix.find("running") != std::string::npos && !stats) continue;
                const std::string name = "enc.blocks." + std::to_string(i) + "." + suffix;
                if (name == skip) continue;
                ggml_tensor *t = make(suffix);
                // A positional bias keeps its shape but turns F16, which provokes the type error.
                // Any other name gets D + 1 = 9 values in one dimension, which provokes the shape
                // error. The tensor made first stays in the context unnamed, so a lookup by name
                // finds only the replacement.
                if (name == reshape) {
                    t = suffix.find("pos_bias") != std::string::npos ? ggml_new_tensor_2d(ctx, GGML_TYPE_F16, D / H, H)
                                                                     : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D + 1);
                }
                ggml_set_name(t, name.c_str());
            }
        }
    }
    ~Directory() { ggml_free(ctx); }
    // Gives the right shape for a slot name, with ggml's input width first: linear1 is {D, F} and
    // linear2 {F, D}. The tests run in order and whatever matches none of them is a vector of D
    // values, which covers the norms, the batch-norm tensors and the remaining biases.
    ggml_tensor *make(const std::string &s) {
        if (s.find("linear1.weight") != std::string::npos) return ggml_new_tensor_2d(ctx, GGML_TYPE_F16, D, F);
        if (s.find("linear2.weight") != std::string::npos) return ggml_new_tensor_2d(ctx, GGML_TYPE_F16, F, D);
        if (s.find("linear1.bias") != std::string::npos) return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, F);
        if (s.rfind("attn.linear", 0) == 0 && s.find("weight") != std::string::npos)
            return ggml_new_tensor_2d(ctx, GGML_TYPE_F16, D, D);
        if (s.find("pos_bias") != std::string::npos) return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D / H, H);
        // The first pointwise convolution puts out 2 * D = 16 channels, and the second takes in D
        // = 8, because a gate between them halves the count. One is F16 and the other F32 here, so
        // a successful bind also shows that both types are accepted.
        if (s == "conv.pointwise1.weight") return ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 1, D, 2 * D);
        if (s == "conv.pointwise1.bias") return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2 * D);
        // One filter of K taps per channel, hence a single input channel.
        if (s == "conv.depthwise.weight") return ggml_new_tensor_3d(ctx, GGML_TYPE_F32, K, 1, D);
        if (s == "conv.pointwise2.weight") return ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, D, D);
        return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
    }
};

// Two layers are bound so that a slot filled from the wrong layer shows up in its tensor's name.
TEST(FastConformerBinder, SlotsFollowTheLayout) {
    Directory dir(2, true, true);
    std::vector<FastConformerLayer> layers;
    ASSERT_EQ(auralith::bind_fastconformer_layers(dir.ctx, "enc.blocks.", 2, dims(), "fam", layers), 0);
    ASSERT_EQ(layers.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        for (int s = 0; s < auralith::FC_SLOT_COUNT; ++s) {
            const std::string suffix = auralith::fastconformer_slot_name(s);
            // Binding leaves these two null; the fold fills them later.
            if (s == auralith::FC_CONV_BN_SCALE || s == auralith::FC_CONV_BN_SHIFT) {
                EXPECT_TRUE(suffix.empty());
                EXPECT_EQ(layers[size_t(i)].slot[s], nullptr);
                continue;
            }
            ASSERT_NE(layers[size_t(i)].slot[s], nullptr) << suffix;
            EXPECT_EQ(std::string(ggml_get_name(layers[size_t(i)].slot[s])),
                      "enc.blocks." + std::to_string(i) + "." + suffix);
        }
    }
    // The file's layer table in its order, the folded pair after the running
    // variance, the biases last.
    EXPECT_EQ(std::string(auralith::fastconformer_slot_name(0)), "norm_ff1.weight");
    EXPECT_EQ(std::string(auralith::fastconformer_slot_name(21)), "conv.bn.running_var");
    EXPECT_EQ(std::string(auralith::fastconformer_slot_name(24)), "norm_ff2.weight");
    EXPECT_EQ(std::string(auralith::fastconformer_slot_name(29)), "norm_out.bias");
    EXPECT_EQ(std::string(auralith::fastconformer_slot_name(30)), "ff1.linear1.bias");
    EXPECT_EQ(std::string(auralith::fastconformer_slot_name(40)), "ff2.linear2.bias");
    // With the variance at 21, the scale is 22 and the shift 23, which is why the next stored name
    // sits at 24.
    EXPECT_EQ(auralith::FC_CONV_BN_SCALE, auralith::FC_CONV_BN_VAR + 1);
    EXPECT_EQ(auralith::FC_CONV_BN_SHIFT, auralith::FC_CONV_BN_VAR + 2);
    // Each named slot holds the tensor its name says.
    const std::pair<int, const char *> named[] = {
        {auralith::FC_FF1_W2, "ff1.linear2.weight"},         {auralith::FC_ATTN_POS_W, "attn.linear_pos.weight"},
        {auralith::FC_ATTN_POS_BIAS_V, "attn.pos_bias_v"},   {auralith::FC_CONV_DW_W, "conv.depthwise.weight"},
        {auralith::FC_CONV_BN_MEAN, "conv.bn.running_mean"}, {auralith::FC_FF2_W1, "ff2.linear1.weight"},
        {auralith::FC_FF1_B1, "ff1.linear1.bias"},           {auralith::FC_ATTN_OUT_B, "attn.linear_out.bias"},
        {auralith::FC_CONV_PW1_B, "conv.pointwise1.bias"},   {auralith::FC_CONV_DW_B, "conv.depthwise.bias"},
        {auralith::FC_FF2_B2, "ff2.linear2.bias"},
    };
    // The loop above compares by slot number and would still pass if a constant stood for the
    // wrong number. These literals tie the constants themselves to names.
    for (const auto &[slot, suffix] : named) {
        EXPECT_EQ(std::string(ggml_get_name(layers[1].slot[slot])), std::string("enc.blocks.1.") + suffix);
    }
    // With true, the layer is viewed as batch-normalised, so the layer-norm weight of the
    // convolution stays null.
    const auralith::ConformerLayerWeights w = auralith::fastconformer_layer_weights(layers[1], true);
    EXPECT_EQ(w.conv_dw_w, layers[1].slot[auralith::FC_CONV_DW_W]);
    EXPECT_EQ(w.attn_pos_bias_v, layers[1].slot[auralith::FC_ATTN_POS_BIAS_V]);
    EXPECT_EQ(w.ff2_w2, layers[1].slot[auralith::FC_FF2_W2]);
    EXPECT_EQ(w.conv_ln_w, nullptr);
}

// biases and stats decide what the directory holds, and dims decides what the binder demands.
// Without biases the bind succeeds if use_bias is off; if it is on, it fails on the first slot of
// that group, layer 0's "ff1.linear1.bias". In the same way missing running statistics matter only
// when batch norm is on.
TEST(FastConformerBinder, WhatTheFileMayLackAndWhatItMayNot) {
    struct Case {
        const char *what;
        bool biases, stats;
        auralith::FastConformerDims dims;
        std::string skip, reshape;
        auralith_status want;
        const char *message;
    } cases[] = {
        {"no biases", false, true, dims(false), "", "", 0, nullptr},
        {"a bias missing", false, true, dims(true), "", "", 4, "missing tensor \"enc.blocks.0.ff1.linear1.bias\""},
        {"layer norm needs no statistics", true, false, dims(true, false), "", "", 0, nullptr},
        {"batch norm needs them", true, false, dims(), "", "", 4, "conv.bn.running_mean"},
        {"a weight missing", true, true, dims(), "enc.blocks.1.norm_out.bias", "", 4, "enc.blocks.1.norm_out.bias"},
        {"a wrong shape", true, true, dims(), "", "enc.blocks.1.norm_conv.weight", 4, "shape mismatch"},
        {"a wrong type", true, true, dims(), "", "enc.blocks.0.attn.pos_bias_u", 4, "type mismatch"},
    };
    for (const Case &c : cases) {
        Directory dir(2, c.biases, c.stats, c.skip, c.reshape);
        // Has to exist before the bind, so that it catches the message logged there.
        LogCapture log;
        std::vector<FastConformerLayer> layers;
        EXPECT_EQ(auralith::bind_fastconformer_layers(dir.ctx, "enc.blocks.", 2, c.dims, "fam", layers), c.want)
            << c.what;
        if (c.message) EXPECT_TRUE(log.contains(3, c.message)) << c.what << "\n" << log.joined();
        if (c.want == 0 && !c.dims.use_bias) EXPECT_EQ(layers[0].slot[auralith::FC_ATTN_Q_B], nullptr);
        // For a layer-norm model the tensor stored under the batch-norm weight's name serves as
        // the layer norm's weight. There is nothing to fold, so the scale stays null.
        if (c.want == 0 && !c.dims.batch_norm) {
            const auralith::ConformerLayerWeights w = auralith::fastconformer_layer_weights(layers[0], false);
            EXPECT_EQ(w.conv_ln_w, layers[0].slot[auralith::FC_CONV_BN_W]) << c.what;
            EXPECT_EQ(w.conv_bn_scale, nullptr) << c.what;
        }
    }
    Directory dir(1, true, true);
    std::vector<FastConformerLayer> layers;
    auralith::FastConformerDims odd = dims();
    odd.n_heads = 3;  // does not divide the width
    EXPECT_EQ(auralith::bind_fastconformer_layers(dir.ctx, "enc.blocks.", 1, odd, "fam", layers), 4);
}

TEST(FastConformerBinder, PreEncodeTensorsAndTheSubsampledMels) {
    // Three halvings of the mel count, as the file's projection width needs.
    struct Mels {
        int64_t mels;
        bool causal;
        int64_t want;
    } mels[] = {{80, false, 10}, {80, true, 11}, {128, false, 16}, {128, true, 17}, {1, false, 1}, {1, true, 1}};
    // The plain stages round up when halving: 80, 40, 20, 10. The causal ones give n / 2 + 1: 80,
    // 41, 21, 11, and likewise 128, 65, 33, 17. A single bin stays 1 both ways, so the width never
    // reaches 0.
    for (const Mels &m : mels) EXPECT_EQ(auralith::fastconformer_subsampled_mels(m.mels, m.causal), m.want) << m.mels;

    constexpr int64_t C = 4, M = 80;
    // Builds the stage's tensor headers with one name left out if skip is set. The caller frees
    // the returned context.
    auto directory = [&](int64_t out_width, ggml_type conv_type, const std::string &skip) {
        ggml_init_params ip = {ggml_tensor_overhead() * 16, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        auto add = [&](const char *suffix, ggml_type type, std::vector<int64_t> ne) {
            if (skip == suffix) return;
            ggml_set_name(ggml_new_tensor(ctx, type, int(ne.size()), ne.data()),
                          (std::string("sf.enc.pre_encode.") + suffix).c_str());
        };
        // 3 by 3 kernels with one input channel: the first stage reads the single feature plane,
        // and the other two filter each channel by itself.
        for (const char *k : {"0", "2", "5"}) {
            add((std::string("conv.") + k + ".weight").c_str(), conv_type, {3, 3, 1, C});
            add((std::string("conv.") + k + ".bias").c_str(), GGML_TYPE_F32, {C});
        }
        // 1 by 1 kernels that mix the C channels with each other.
        for (const char *k : {"3", "6"}) {
            add((std::string("conv.") + k + ".weight").c_str(), conv_type, {1, 1, C, C});
            add((std::string("conv.") + k + ".bias").c_str(), GGML_TYPE_F32, {C});
        }
        add("out.weight", GGML_TYPE_BF16, {out_width, 32});  // a matrix type, not a conv one
        add("out.bias", GGML_TYPE_F32, {32});
        return ctx;
    };
    auralith::FastConformerDims d = dims();
    // The width of 32 matches the output side of the projection made above. Its input side has to
    // be C times the remaining bins: 4 * 10 = 40, or 4 * 11 = 44 for causal stages. That is why 40
    // with causal stages is a shape mismatch.
    d.d_model = 32, d.subsampling_channels = C, d.num_mels = M;
    struct Case {
        const char *what;
        int64_t out_width;
        bool causal;
        ggml_type conv_type;
        std::string skip;
        const char *message;  // null: bound
    } cases[] = {
        {"bound", C * 10, false, GGML_TYPE_F16, "", nullptr},
        {"causal stages leave one bin more", C * 11, true, GGML_TYPE_F32, "", nullptr},
        {"width of the other stages", C * 10, true, GGML_TYPE_F32, "", "shape mismatch"},
        {"a quantised convolution", C * 10, false, GGML_TYPE_Q8_0, "", "type mismatch"},
        {"a bias missing", C * 10, false, GGML_TYPE_F32, "conv.5.bias",
         "missing tensor \"sf.enc.pre_encode.conv.5.bias\""},
    };
    for (const Case &c : cases) {
        ggml_context *ctx = directory(c.out_width, c.conv_type, c.skip);
        // d is shared by all the cases, so the flag is set anew before each bind.
        d.causal_subsampling = c.causal;
        LogCapture log;
        auralith::SubsamplingWeights w;
        const auralith_status st = auralith::bind_fastconformer_pre_encode(ctx, "sf.enc.pre_encode.", d, "fam", w);
        if (!c.message) {
            EXPECT_EQ(st, 0) << c.what << "\n" << log.joined();
            EXPECT_STREQ(ggml_get_name(w.conv0_w), "sf.enc.pre_encode.conv.0.weight");
            EXPECT_STREQ(ggml_get_name(w.conv6_b), "sf.enc.pre_encode.conv.6.bias");
            EXPECT_STREQ(ggml_get_name(w.out_w), "sf.enc.pre_encode.out.weight");
        } else {
            EXPECT_EQ(st, 4) << c.what;
            EXPECT_TRUE(log.contains(3, c.message)) << c.what << "\n" << log.joined();
        }
        ggml_free(ctx);
    }
    d.subsampling_channels = 0;
    auralith::SubsamplingWeights w;
    // The context is null, so the refusal of zero channels has to come before any tensor is looked
    // up.
    EXPECT_EQ(auralith::bind_fastconformer_pre_encode(nullptr, "x.", d, "fam", w), 4);
}

// Host tensors on a CPU backend.
struct Placed {
    // Declared first, so the backend exists before anything is allocated on it.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor *> tensors;
    explicit Placed(size_t n) {
        ggml_init_params ip = {ggml_tensor_overhead() * (n + 4), nullptr, true};
        ctx = ggml_init(ip);
    }
    // The returned tensor has a shape but no memory until place has run, so put must not be called
    // on it before that.
    ggml_tensor *add(ggml_type type, std::vector<int64_t> ne) {
        tensors.push_back(ggml_new_tensor(ctx, type, int(ne.size()), ne.data()));
        return tensors.back();
    }
    // Allocates every tensor of the context in one buffer, so it is called once, after the last
    // add.
    void place() { buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu); }
    // The buffer is released before the backend it was allocated on.
    ~Placed() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
        ggml_backend_free(cpu);
    }
};

// Takes one value per element. F16 tensors get converted values; any other type is written as raw
// float32, so the tensor must be F16 or F32.
void put(ggml_tensor *t, const std::vector<float> &v) {
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), int64_t(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}
// Reads four bytes per element, so the tensor has to be F32.
std::vector<float> get(const ggml_tensor *t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The channels cover a negative weight, a zero mean and a large variance. In channel 1 the
// variance of 1e-6 is smaller than the 1e-5 added to it, so the scale is -1 / sqrt(1.1e-5), about
// -301.5, and leaving out that term would change it greatly.
TEST(FastConformerBinder, FoldsTheBatchNormAgainstTheReference) {
    Placed p(8);
    FastConformerLayer l;
    l.slot[auralith::FC_CONV_BN_W] = p.add(GGML_TYPE_F32, {4});
    l.slot[auralith::FC_CONV_BN_B] = p.add(GGML_TYPE_F32, {4});
    l.slot[auralith::FC_CONV_BN_MEAN] = p.add(GGML_TYPE_F32, {4});
    l.slot[auralith::FC_CONV_BN_VAR] = p.add(GGML_TYPE_F32, {4});
    p.place();
    const std::vector<float> gamma = {2, -1, 0.5f, 3}, beta = {0.5f, 0, -2, 1}, mean = {1, 0.25f, -3, 0},
                             var = {3, 1e-6f, 0.5f, 100};
    put(l.slot[auralith::FC_CONV_BN_W], gamma);
    put(l.slot[auralith::FC_CONV_BN_B], beta);
    put(l.slot[auralith::FC_CONV_BN_MEAN], mean);
    put(l.slot[auralith::FC_CONV_BN_VAR], var);
    // The vector holds a copy of l, and the fold fills in the copy's slots.
    std::vector<FastConformerLayer> layers = {l};
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    // On success the new context and buffer belong to the caller, which frees them below.
    ASSERT_EQ(auralith::fold_fastconformer_batch_norm(layers, 4, p.cpu, &ctx, &buffer), 0);
    std::vector<double> scale, shift;
    reference::fold_batch_norm({gamma.begin(), gamma.end()}, {beta.begin(), beta.end()}, {mean.begin(), mean.end()},
                               {var.begin(), var.end()}, scale, shift);
    const std::vector<float> s = get(layers[0].slot[auralith::FC_CONV_BN_SCALE]),
                             h = get(layers[0].slot[auralith::FC_CONV_BN_SHIFT]);
    for (size_t c = 0; c < 4; ++c) {
        // The tolerance is relative for large values such as channel 1's, with an absolute part
        // for values near zero.
        EXPECT_NEAR(s[c], scale[c], 1e-6 * std::fabs(scale[c]) + 1e-6) << c;
        EXPECT_NEAR(h[c], shift[c], 1e-6 * std::fabs(shift[c]) + 1e-6) << c;
    }
    // Checks channel 0 without the reference, so an error common to both folds would still show:
    // weight 2, variance 3, and 1e-5 added under the root, about 1.1547. With bias 0.5 and mean 1
    // its shift is 0.5 - 1.1547 = -0.6547.
    EXPECT_NEAR(s[0], 2.0 / std::sqrt(3.00001), 1e-6);
    EXPECT_STREQ(ggml_get_name(layers[0].slot[auralith::FC_CONV_BN_SHIFT]), "enc.blocks.0.conv.bn.shift");
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);

    // A statistic that is not d float32 values is refused before anything is made.
    layers[0].slot[auralith::FC_CONV_BN_VAR] = layers[0].slot[auralith::FC_CONV_BN_SCALE];
    // Cleared so that the null check after the call tells whether the refused fold made a context.
    ctx = nullptr;
    EXPECT_EQ(auralith::fold_fastconformer_batch_norm(layers, 5, p.cpu, &ctx, &buffer), 1);
    EXPECT_EQ(ctx, nullptr);
}

TEST(FastConformerBinder, PromotesOnlyHalfPrecisionPointwiseWeights) {
    Placed p(4);
    FastConformerLayer l;
    l.slot[auralith::FC_CONV_PW1_W] = p.add(GGML_TYPE_F16, {1, 4, 8});
    l.slot[auralith::FC_CONV_PW2_W] = p.add(GGML_TYPE_F32, {1, 4, 4});
    p.place();
    std::vector<float> v1(32), v2(16);
    // Most of these values have no exact half-precision form, so the stored weights differ visibly
    // from v1: -1.3 becomes -1331/1024, about -1.2998.
    for (size_t i = 0; i < v1.size(); ++i) v1[i] = 0.1f * float(i) - 1.3f;
    for (size_t i = 0; i < v2.size(); ++i) v2[i] = float(i);
    put(l.slot[auralith::FC_CONV_PW1_W], v1);
    put(l.slot[auralith::FC_CONV_PW2_W], v2);
    std::vector<FastConformerLayer> layers = {l};
    auralith::BackendSet set;
    set.primary = p.cpu;
    set.kind = auralith::BACKEND_KIND_CPU;
    set.backends = {p.cpu};
    auralith::load_common::WeightStorage storage;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    LogCapture log;
    // The slots handed over refer to the entries in layers, so promotion replaces the tensor
    // pointers there, while l keeps the old ones for the comparisons below.
    ASSERT_EQ(auralith::promote_f16_pointwise(set, auralith::fastconformer_pointwise_slots(layers), storage, "fam",
                                              &ctx, &buffer),
              0);
    ggml_tensor *pw1 = layers[0].slot[auralith::FC_CONV_PW1_W];
    EXPECT_EQ(pw1->type, GGML_TYPE_F32);
    EXPECT_NE(pw1, l.slot[auralith::FC_CONV_PW1_W]);
    // A weight that is F32 already keeps its tensor, so the log counts one promotion and not two.
    EXPECT_EQ(layers[0].slot[auralith::FC_CONV_PW2_W], l.slot[auralith::FC_CONV_PW2_W]);
    const std::vector<float> back = get(pw1);
    // Widening half precision to float32 is exact, so the result must equal the rounded value bit
    // for bit, and no tolerance is needed. Comparing with v1 itself would fail.
    for (size_t i = 0; i < v1.size(); ++i) EXPECT_EQ(back[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(v1[i])));
    EXPECT_TRUE(log.contains(1, "fam: promoted 1 conv pointwise weights")) << log.joined();
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

// The first two cases are whole tables, with 2t - 1 rows for t = 5 and t = 11. The third is
// lopsided: 7 rows from 5 down to -1. Widths 7 and 1 are odd, so the last sine column has no
// cosine beside it.
TEST(FastConformerBinder, RelativePositionTableMatchesTheReference) {
    struct Case {
        int d, rows, top;
    } cases[] = {{8, 9, 4}, {16, 2 * 11 - 1, 10}, {8, 7, 5}, {7, 3, 1}, {1, 3, 1}};
    for (const Case &c : cases) {
        std::vector<float> inv, got;
        auralith::rel_pos_table(c.d, c.rows, c.top, inv, got);
        const std::vector<double> want = reference::rel_pos_table(c.d, c.rows, c.top);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << c.d << " " << i;
    }
    // Row k stands for top - k: the middle row of a whole-utterance table is 0.
    std::vector<float> inv, table;
    // Five rows from 2 stand for 2, 1, 0, -1, -2, so row 2 is offset 0. Sines are in the even
    // columns and cosines in the odd ones, which gives sin 0 = 0 at index 8 and cos 0 = 1 at index
    // 9.
    auralith::rel_pos_table(4, 5, 2, inv, table);
    EXPECT_EQ(table[2 * 4 + 0], 0.0f);
    EXPECT_EQ(table[2 * 4 + 1], 1.0f);
}

}  // namespace
