// The filterbank, the SANM layer and the SenseVoice encoder against their
// double-precision references, and the paths that must agree: threads,
// padded batches and single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/frame_stack.h"
#include "audio/kaldi_fbank.h"
#include "blocks/sanm.h"
#include "engine_handles.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph_compare.h"
#include "kaldi_fbank_reference.h"
#include "runtime/threads.h"
#include "sanm_reference.h"
#include "sensevoice.h"
#include "sensevoice_fixture.h"

namespace {

using graph_compare::Vec;
using graph_compare::worst_error;
using reference::Frames;

// The generator is seeded, so a given size, seed and amplitude give the same values on each run
// with the same standard library. Another library may map the generator to other floats. That does
// no harm here, as the tests compare two computations on one input and store no expected output
// for noise.
std::vector<float> noise(size_t n, uint32_t seed, float amplitude = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

// Widening a float to a double is exact, so the reference starts from the very values the code
// under test was given.
std::vector<double> doubles(const std::vector<float> &v) { return {v.begin(), v.end()}; }

// One front end set-up with its clip length. Lengths and shifts are in samples, so at 16 kHz a
// length of 400 is 25 ms and a shift of 160 is 10 ms. m is the number of frames stacked into a row
// and n the number of frames from one row to the next.
struct FbankCase {
    const char *name;
    int mels, length, shift, m, n;
    bool upscale, cmvn;
    size_t samples;
};

// The CMVN vectors come back through the two reference parameters as well as in the config, so
// that a caller can give the reference the same numbers. They are filled even when c.cmvn is
// false.
auralith::KaldiFbankConfig config_of(const FbankCase &c, std::vector<float> &shift, std::vector<float> &scale) {
    auralith::KaldiFbankConfig cfg;
    cfg.num_mels = c.mels;
    cfg.sample_rate = 16000;
    cfg.frame_length = c.length;
    cfg.frame_shift = c.shift;
    cfg.lfr_m = c.m;
    cfg.lfr_n = c.n;
    // A stacked row holds m frames of mels values each. With 8 mels and m of 7 the width is 56,
    // and both CMVN vectors must have that length.
    cfg.feature_dim = c.mels * c.m;
    cfg.upscale_samples = c.upscale;
    cfg.apply_cmvn = c.cmvn;
    shift = noise(size_t(cfg.feature_dim), 7, 3.0f);
    scale = noise(size_t(cfg.feature_dim), 8, 0.5f);
    // The noise lies within 0.5 of zero, so the scales end up between 0.5 and 1.5. No feature is
    // scaled to nothing, which would hide an error in it.
    for (float &s : scale) s += 1.0f;
    cfg.cmvn_shift = shift;
    cfg.cmvn_scale = scale;
    return cfg;
}

TEST(KaldiFbank, MatchesThePlainDftReference) {
    // The clip lengths reach the edges of the framing. 3200 samples give 1 + 2800 / 160 = 18 whole
    // frames, 256 samples fill one window and no more, and 1999 samples leave a tail too short for
    // another frame.
    const FbankCase cases[] = {
        {"SenseVoice's stacking with CMVN", 8, 400, 160, 7, 6, true, true, 3200},
        {"no stacking, no upscale", 16, 400, 160, 1, 1, false, false, 2000},
        {"one frame exactly", 10, 256, 100, 3, 2, true, false, 256},
        {"a frame that is no power of two", 12, 300, 128, 5, 3, true, true, 1999},
    };
    for (const FbankCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> shift, scale;
        auralith::KaldiFbank fe(config_of(c, shift, scale));
        const std::vector<float> x = noise(c.samples, 3);
        std::vector<float> got;
        const int32_t rows = fe.compute(x.data(), x.size(), got);
        reference::KaldiParams p;
        p.num_mels = c.mels;
        p.frame_length = c.length;
        p.frame_shift = c.shift;
        p.lfr_m = c.m;
        p.lfr_n = c.n;
        p.upscale = c.upscale;
        p.apply_cmvn = c.cmvn;
        p.cmvn_shift = doubles(shift);
        p.cmvn_scale = doubles(scale);
        int want_rows = 0;
        const std::vector<double> want = reference::kaldi_features(p, x, want_rows);
        // The row count must agree before the values are compared, because the comparison pairs
        // the two flat arrays element by element.
        ASSERT_EQ(rows, want_rows);
        EXPECT_LT(worst_error(Vec(got.begin(), got.end()), want), 1e-4);
    }
}

TEST(KaldiFbank, FramesStackingAndFloorFollowTheRecipe) {
    // CMVN is off, so stacking only copies filterbank frames and the rows can be compared with
    // them byte for byte.
    const FbankCase c = {"", 80, 400, 160, 7, 6, true, false, 16000};
    std::vector<float> shift, scale;
    auralith::KaldiFbank fe(config_of(c, shift, scale));
    // 512 is the next power of two above the 400-sample window.
    EXPECT_EQ(fe.fft_size(), 512);
    const std::vector<float> x = noise(c.samples, 4);
    std::vector<float> fb, out;
    // 1 + (16000 - 400) / 160 gives 98 whole frames. The last 80 samples do not fill another shift
    // and are dropped.
    ASSERT_EQ(fe.filterbank(x.data(), x.size(), fb), 98);
    // Rows start six frames apart and a last, partly filled row still counts, so 98 / 6 rounds up
    // to 17.
    ASSERT_EQ(fe.compute(x.data(), x.size(), out), 17);
    // The first row stacks frames 0, 0, 0, 0, 1, 2, 3; the last repeats frame 97.
    const int sources[7] = {0, 0, 0, 0, 1, 2, 3};
    // Row 0 is centred on frame 0 and asks for frames -3 to 3. The three before the clip are
    // replaced by frame 0, which with frame 0 itself makes four copies.
    for (int r = 0; r < 7; ++r)
        EXPECT_EQ(0, std::memcmp(&out[size_t(r) * 80], &fb[size_t(sources[r]) * 80], 80 * sizeof(float))) << r;
    // Row 16 is centred on frame 16 × 6 = 96 and asks for frames 93 to 99. Slot 6 would be frame
    // 99, past the end, and so holds frame 97. A row is 7 × 80 = 560 values wide.
    EXPECT_EQ(0, std::memcmp(&out[16 * 560 + 6 * 80], &fb[97 * 80], 80 * sizeof(float)));

    // Silence has no energy in any band, and the logarithm of zero is minus infinity. The
    // filterbank must put a floor under the energy first, so each of the 80 bands gives the same
    // finite value.
    const std::vector<float> silence(400, 0.0f);
    ASSERT_EQ(fe.filterbank(silence.data(), silence.size(), fb), 1);
    for (float v : fb) EXPECT_NEAR(v, -15.942385f, 1e-5f);
    // The old contents show that compute empties its output when there is no row to give. 399
    // samples are one short of a window.
    out.assign(5, 1.0f);
    EXPECT_EQ(fe.compute(silence.data(), 399, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(KaldiFbank, ParallelCallsOnOneInstanceEqualSerialOnes) {
    const FbankCase c = {"", 16, 400, 160, 7, 6, true, true, 8000};
    std::vector<float> shift, scale;
    // The instance is const and shared by the threads below, so compute may keep no per-call
    // scratch in it that another call could overwrite.
    const auralith::KaldiFbank fe(config_of(c, shift, scale));
    constexpr int kClips = 8;
    // serial and parallel get their full size here. Each thread then writes to its own element,
    // and the outer vectors never grow while the threads run.
    std::vector<std::vector<float>> clips, serial(kClips), parallel(kClips);
    // The clips differ in length as well as content, from 8000 up to 8000 + 7 × 331 = 10317
    // samples. A buffer shared by mistake would then show in the row counts or in the values.
    for (int i = 0; i < kClips; ++i) clips.push_back(noise(c.samples + size_t(i) * 331, uint32_t(10 + i)));
    for (int i = 0; i < kClips; ++i) fe.compute(clips[size_t(i)].data(), clips[size_t(i)].size(), serial[size_t(i)]);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClips; ++i)
        threads.emplace_back(
            [&, i] { fe.compute(clips[size_t(i)].data(), clips[size_t(i)].size(), parallel[size_t(i)]); });
    // The joins must come before the comparison, as the results may be read only once the writers
    // have finished.
    for (std::thread &t : threads) t.join();
    // Equality is exact, with no tolerance: running in parallel must not change a single value.
    for (int i = 0; i < kClips; ++i) EXPECT_EQ(serial[size_t(i)], parallel[size_t(i)]) << i;
}

TEST(FrameStack, RepeatsTheEdgeFramesOfTheCentredWindow) {
    const std::vector<float> frames = {0, 1, 2, 3, 4};
    std::vector<float> out;
    // Five one-value frames are stacked by 3 with a step of 2. The windows are -1..1, 1..3 and
    // 3..5, and the indices -1 and 5 fall back to frames 0 and 4.
    ASSERT_EQ(auralith::stack_frames_centred(frames.data(), 5, 1, 3, 2, out), 3);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 1, 2, 3, 3, 4, 4}));
    // With no frames of left padding the windows start at their own row: 0..1, 2..3 and 4..5. Only
    // the last one runs past the end and repeats frame 4.
    ASSERT_EQ(auralith::stack_frames(frames.data(), 5, 1, 2, 2, 0, out), 3);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4, 4}));
    // No frames give no rows, and the values of the call before must be gone from out.
    EXPECT_EQ(auralith::stack_frames(frames.data(), 0, 1, 2, 2, 0, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(SanmPositions, TableRowsStartAtPositionOne) {
    std::vector<float> t;
    auralith::sinusoidal_position_table(t, 560, 3);
    ASSERT_EQ(t.size(), 1680u);
    // A row holds sines in its first half and cosines from column 280 on. The first pair is sin(1)
    // and cos(1). A table that started at position zero would have 0 and 1 here.
    EXPECT_NEAR(t[0], 0.841471f, 1e-6f);
    EXPECT_NEAR(t[280], 0.540302f, 1e-6f);
    const Frames want = reference::sinusoid_table(560, 3);
    for (size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], want[i / 560][i % 560], 1e-6) << i;
    // A width of 3 still gives a table of full size, 3 × 4 values, but all of them are zero.
    // Asking for no rows then empties the vector that held it.
    auralith::sinusoidal_position_table(t, 3, 4);
    EXPECT_EQ(t, std::vector<float>(12, 0.0f));
    auralith::sinusoidal_position_table(t, 8, 0);
    EXPECT_TRUE(t.empty());
}

// One SANM layer's weights in CPU memory, with the values the reference reads.
struct LayerFixture {
    // Owns the storage of all the tensors that layer points to. The destructor frees it, so a
    // graph built on layer must be computed while the fixture is alive.
    ggml_context *ctx = nullptr;
    auralith::SanmLayer layer;
    reference::SanmLayerRef ref;
    // One generator feeds all the add calls in turn. Moving, adding or resizing a tensor changes
    // the values of each one after it.
    std::mt19937 rng{21};

    // Fills a new tensor with values within scale of centre and hands back in ref_values what the
    // tensor really holds. Only F16 gets a conversion; the other branch copies floats as they are,
    // so it fits F32 alone.
    ggml_tensor *add(std::vector<int64_t> shape, float scale, float centre, ggml_type type,
                     std::vector<double> &ref_values) {
        ggml_tensor *t = ggml_new_tensor(ctx, type, int(shape.size()), shape.data());
        std::uniform_real_distribution<float> d(-scale, scale);
        std::vector<float> v(size_t(ggml_nelements(t)));
        for (float &x : v) x = centre + d(rng);
        ref_values.clear();
        if (type == GGML_TYPE_F16) {
            auto *h = static_cast<ggml_fp16_t *>(t->data);
            for (size_t i = 0; i < v.size(); ++i) {
                h[i] = ggml_fp32_to_fp16(v[i]);
                // The reference gets the value after rounding to half precision, not the one
                // drawn. The comparison then measures the layer's arithmetic and not the loss in
                // storing the weight.
                ref_values.push_back(ggml_fp16_to_fp32(h[i]));
            }
        } else {
            std::memcpy(t->data, v.data(), v.size() * sizeof(float));
            ref_values.assign(v.begin(), v.end());
        }
        return t;
    }

    LayerFixture(int d_in, int D, int F, int K, ggml_type memory) {
        // The last field is no_alloc. It is false here, so each tensor has memory as soon as it is
        // created and add can write through t->data.
        ggml_init_params ip = {size_t(8) << 20, nullptr, false};
        ctx = ggml_init(ip);
        const ggml_type f32 = GGML_TYPE_F32;
        // A sum over d_in products of order one grows with the square root of d_in. This scale
        // cancels that growth and keeps activations near one. The other matrices use their own
        // input widths in the same way.
        const float sd = 1.0f / std::sqrt(float(d_in));
        layer.norm_attn_w = add({d_in}, 0.2f, 1.0f, f32, ref.norm_attn_w);
        layer.norm_attn_b = add({d_in}, 0.1f, 0.0f, f32, ref.norm_attn_b);
        // ggml lists the input width first. One matrix makes query, key and value together, so it
        // has 3 × D outputs: 12 inputs to 48 in the first-layer cases.
        layer.qkv_w = add({d_in, 3 * D}, sd, 0.0f, f32, ref.qkv_w);
        layer.qkv_b = add({3 * D}, 0.1f, 0.0f, f32, ref.qkv_b);
        layer.out_w = add({D, D}, 1.0f / std::sqrt(float(D)), 0.0f, f32, ref.out_w);
        layer.out_b = add({D}, 0.1f, 0.0f, f32, ref.out_b);
        // The shape is one K-tap filter for each of the D channels, with no mixing between
        // channels. This is the one weight whose type the cases vary.
        layer.fsmn_w = add({K, 1, D}, 0.3f, 0.0f, memory, ref.fsmn_w);
        layer.norm_ffn_w = add({D}, 0.2f, 1.0f, f32, ref.norm_ffn_w);
        layer.norm_ffn_b = add({D}, 0.1f, 0.0f, f32, ref.norm_ffn_b);
        layer.fc1_w = add({D, F}, 1.0f / std::sqrt(float(D)), 0.0f, f32, ref.fc1_w);
        layer.fc1_b = add({F}, 0.1f, 0.0f, f32, ref.fc1_b);
        layer.fc2_w = add({F, D}, 1.0f / std::sqrt(float(F)), 0.0f, f32, ref.fc2_w);
        layer.fc2_b = add({D}, 0.1f, 0.0f, f32, ref.fc2_b);
    }
    ~LayerFixture() { ggml_free(ctx); }
};

struct SanmCase {
    const char *name;
    std::vector<int> lengths;  // one per utterance; unequal lengths take the masks
    bool first;                // the first layer: another input width, no residual
    ggml_type memory;
    // A single utterance's F16 memory kernel takes its input through a
    // half-precision im2col.
    double bound = 1e-4;
};

TEST(SanmLayer, MatchesTheReferenceForSingleAndPaddedBatches) {
    const SanmCase cases[] = {
        {"one utterance", {9}, false, GGML_TYPE_F32},
        {"one utterance, F16 memory", {9}, false, GGML_TYPE_F16, 1e-3},
        {"the first layer", {7}, true, GGML_TYPE_F32},
        {"three of equal length", {6, 6, 6}, false, GGML_TYPE_F32},
        {"three of mixed length, F16 memory", {7, 4, 2}, false, GGML_TYPE_F16},
        {"three of mixed length, first layer", {7, 5, 3}, true, GGML_TYPE_F32},
    };
    const int D = 16, H = 4, F = 24, K = 5;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    for (const SanmCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The first-layer cases go from 12 inputs to 16 outputs. With unlike widths the input
        // cannot be added to the output, which is why that layer has no residual.
        const int d_in = c.first ? 12 : D, B = int(c.lengths.size());
        int T = 0;
        for (int l : c.lengths) T = std::max(T, l);
        // Lengths 7, 4, 2 give T = 7 and need masks, while 6, 6, 6 fill the batch and run without
        // them.
        const bool padded = std::any_of(c.lengths.begin(), c.lengths.end(), [&](int l) { return l != T; });
        LayerFixture w(d_in, D, F, K, c.memory);
        // no_alloc is true here, so this context holds only descriptions of tensors. The input and
        // the masks have no memory until compute has placed the graph, and they are therefore
        // filled in its callback.
        ggml_init_params ip = {size_t(16) << 20, nullptr, true};
        ggml_context *gctx = ggml_init(ip);
        ggml_tensor *x = ggml_new_tensor_3d(gctx, GGML_TYPE_F32, d_in, T, B);
        auralith::SanmParams p;
        p.n_heads = H;
        p.d_model = D;
        p.kernel_size = K;
        ggml_tensor *am = nullptr, *mm = nullptr;
        if (padded) {
            // The attention mask has one value per frame and utterance, with two axes of size one
            // left to broadcast. The memory mask holds one value per frame, laid out to match the
            // features.
            am = p.attn_mask = ggml_new_tensor_4d(gctx, GGML_TYPE_F32, T, 1, 1, B);
            mm = p.memory_mask = ggml_new_tensor_3d(gctx, GGML_TYPE_F32, 1, T, B);
            p.allow_flash = false;
        }
        ggml_tensor *y = c.first ? auralith::sanm_encoder_layer_no_residual(gctx, x, w.layer, p)
                                 : auralith::sanm_encoder_layer(gctx, x, w.layer, p);
        ggml_cgraph *g = ggml_new_graph(gctx);
        ggml_build_forward_expand(g, y);
        // The noise covers the padding frames too. If a mask let them through, they would change
        // the real frames and the comparison would fail; zeros there could hide it.
        const std::vector<float> in = noise(size_t(d_in) * T * B, 5, 1.0f);
        const Vec got = graph_compare::compute(cpu, g, y, [&] {
            ggml_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
            if (padded) {
                auralith::fill_pad_attn_mask(am, c.lengths, T, B);
                auralith::fill_pad_valid_mask(mm, c.lengths, T, B);
            }
        });
        const reference::SanmDims dims{D, H, F, K};
        // The reference has no notion of padding. It gets each utterance alone with its real
        // frames, and the batch must give the same rows.
        for (int b = 0; b < B; ++b) {
            Frames u;
            for (int t = 0; t < c.lengths[size_t(b)]; ++t) {
                // Utterances lie T frames apart, whatever their own length. With T = 7 and a width
                // of 16, frame 2 of utterance 1 starts at (7 + 2) × 16 = 144.
                const float *f = in.data() + (size_t(b) * T + t) * d_in;
                u.emplace_back(f, f + d_in);
            }
            const Frames want = reference::sanm_layer(u, w.ref, dims, !c.first);
            Vec flat_want, flat_got;
            for (size_t t = 0; t < want.size(); ++t) {
                flat_want.insert(flat_want.end(), want[t].begin(), want[t].end());
                // The output is D wide, not d_in, so the first layer reads its input in steps of
                // 12 and its result in steps of 16. Padding rows are never copied out and may hold
                // anything.
                const double *r = got.data() + (size_t(b) * T + t) * D;
                flat_got.insert(flat_got.end(), r, r + D);
            }
            EXPECT_LT(worst_error(flat_got, flat_want), c.bound) << "utterance " << b;
        }
        ggml_free(gctx);
    }
    ggml_backend_free(cpu);
}

// The loaded model's values as the reference reads them.
reference::SanmLayerRef layer_ref(sensevoice_test::File &f, const std::string &p) {
    auto v = [&](const char *suffix) { return doubles(f.values(p + suffix)); };
    // The values are matched to the struct's fields by position alone. They all have the same
    // type, so two swapped entries would still compile and only the numbers would be wrong.
    return {v(".norm_attn.weight"), v(".norm_attn.bias"), v(".attn.qkv.weight"),  v(".attn.qkv.bias"),
            v(".attn.out.weight"),  v(".attn.out.bias"),  v(".attn.fsmn.weight"), v(".norm_ffn.weight"),
            v(".norm_ffn.bias"),    v(".ffn.fc1.weight"), v(".ffn.fc1.bias"),     v(".ffn.fc2.weight"),
            v(".ffn.fc2.bias")};
}

reference::SenseVoiceRef model_ref(sensevoice_test::File &f, const sensevoice_test::Dims &d) {
    reference::SenseVoiceRef m;
    m.dims = {d.d_model, d.n_heads, d.d_ff, d.kernel};
    m.d_input = d.d_input();
    m.embed = doubles(f.values("enc.embed.weight"));
    m.first = layer_ref(f, "enc.encoders0.0");
    // n_blocks counts the first layer, which is stored under encoders0, so this stack has one
    // layer fewer. Three blocks give encoders.0 and encoders.1. tp_blocks has no such layer and is
    // used whole.
    for (int i = 0; i + 1 < d.n_blocks; ++i) m.layers.push_back(layer_ref(f, "enc.encoders." + std::to_string(i)));
    for (int i = 0; i < d.tp_blocks; ++i) m.tp_layers.push_back(layer_ref(f, "enc.tp_encoders." + std::to_string(i)));
    m.after_norm_w = doubles(f.values("enc.after_norm.weight"));
    m.after_norm_b = doubles(f.values("enc.after_norm.bias"));
    m.tp_norm_w = doubles(f.values("enc.tp_norm.weight"));
    m.tp_norm_b = doubles(f.values("enc.tp_norm.bias"));
    m.ctc_w = doubles(f.values("ctc.head.weight"));
    m.ctc_b = doubles(f.values("ctc.head.bias"));
    return m;
}

struct EncoderCase {
    ggml_type matrix, memory;
    double bound;
};

TEST(SenseVoiceEncoder, MatchesTheReferenceForEveryWeightType) {
    // The bound grows as the weights get coarser, from 1e-4 for F32 to 3e-2 for Q8_0. The Q8_0
    // case leaves the memory kernel in F32, as only the matrices are quantised.
    const EncoderCase cases[] = {
        {GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
        {GGML_TYPE_F16, GGML_TYPE_F16, 2e-3},
        {GGML_TYPE_Q8_0, GGML_TYPE_F32, 3e-2},
    };
    // Q8_0 packs a row in blocks of 32 values, so row lengths must be multiples of 32. The default
    // fixture's widths of 16 and 24 would not fit.
    const sensevoice_test::Dims d = sensevoice_test::wide();
    const int T = 7;
    for (const EncoderCase &c : cases) {
        SCOPED_TRACE(ggml_type_name(c.matrix));
        sensevoice_test::File f;
        sensevoice_test::fill_model(f, d, c.matrix, c.memory, 31);
        TempDir dir;
        engine_test::ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "m.gguf"), AURALITH_STATUS_OK);
        const auto &m = *static_cast<const auralith::sensevoice::SenseVoiceModel *>(model.get());
        ggml_init_params ip = {size_t(16) << 20, nullptr, true};
        ggml_context *gctx = ggml_init(ip);
        auralith::sensevoice::SenseVoiceEncoderGraph g;
        auralith::sensevoice::sensevoice_encoder_graph(g, gctx, m.weights, m.hparams, T, 1, false);
        ASSERT_TRUE(g.graph);
        const std::vector<float> feats = noise(size_t(d.d_input()) * T, 9, 1.0f);
        std::vector<float> pos;
        // Four prefix rows go in front of the seven feature rows and take positions too, so the
        // table needs eleven rows.
        auralith::sinusoidal_position_table(pos, d.d_input(), T + 4);
        // These are row numbers in the prefix table. The reference is told only lid and tn; rows 1
        // and 2 are the pair that prefix_rows gives for each run.
        const int32_t lid = 4, rows12[2] = {1, 2}, tn = 15;
        const Vec got = graph_compare::compute(m.backends.primary, g.graph, g.log_probs, [&] {
            ggml_backend_tensor_set(g.features, feats.data(), 0, feats.size() * sizeof(float));
            ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(float));
            ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
            ggml_backend_tensor_set(g.event_emo_idx, rows12, 0, sizeof rows12);
            ggml_backend_tensor_set(g.textnorm_idx, &tn, 0, sizeof tn);
        });
        Frames in;
        for (int t = 0; t < T; ++t)
            in.emplace_back(feats.begin() + t * d.d_input(), feats.begin() + (t + 1) * d.d_input());
        const Frames want = reference::sensevoice_encoder(model_ref(f, d), in, lid, tn);
        Vec flat;
        for (const auto &r : want) flat.insert(flat.end(), r.begin(), r.end());
        EXPECT_LT(worst_error(got, flat), c.bound);
        ggml_free(gctx);
    }
}

TEST(SenseVoiceBatch, APaddedBatchGivesEachUtteranceItsSingleRunRows) {
    // The single run's F16 memory kernel reads its input in half precision.
    for (const auto &[memory, bound] : {std::pair{GGML_TYPE_F32, 1e-4}, std::pair{GGML_TYPE_F16, 1e-3}}) {
        SCOPED_TRACE(ggml_type_name(memory));
        sensevoice_test::File f;
        sensevoice_test::fill_model(f, {}, GGML_TYPE_F32, memory, 5);
        TempDir dir;
        engine_test::ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "m.gguf"), AURALITH_STATUS_OK);
        engine_test::SessionPtr session = engine_test::open_session(model.get());
        auto &s = static_cast<auralith::sensevoice::SenseVoiceSession &>(*session);
        const int V = static_cast<const auralith::sensevoice::SenseVoiceModel &>(*model).hparams.vocab_size;
        // The first batch mixes lengths and so needs padding. The second has two equal clips and
        // needs none.
        for (const std::vector<size_t> &sizes :
             {std::vector<size_t>{16000, 9600, 4000}, std::vector<size_t>{6400, 6400}}) {
            std::vector<std::vector<float>> clips;
            for (size_t i = 0; i < sizes.size(); ++i) clips.push_back(noise(sizes[i], uint32_t(40 + i), 0.3f));
            std::vector<const float *> ptrs;
            std::vector<int> counts;
            for (const auto &c : clips) ptrs.push_back(c.data()), counts.push_back(int(c.size()));
            ASSERT_EQ(auralith::sensevoice::run_batch(&s, ptrs.data(), counts.data(), int(clips.size()), nullptr),
                      AURALITH_STATUS_OK);
            // This must be a copy. Each single run below writes its own result into the same
            // session buffer.
            const std::vector<float> batched = s.log_prob_buffer;
            const std::vector<auralith::UtteranceResult> results = s.batch_results;
            ASSERT_EQ(results.size(), clips.size());
            // Each utterance takes an equal share of the batch buffer, sized for the longest one.
            // A shorter clip fills only the start of its share, so just the first one.size()
            // values are compared.
            const size_t stride = batched.size() / clips.size();
            for (size_t i = 0; i < clips.size(); ++i) {
                SCOPED_TRACE(i);
                ASSERT_EQ(auralith::sensevoice::run(&s, clips[i].data(), int(clips[i].size()), nullptr),
                          AURALITH_STATUS_OK);
                // A reference is enough here, as it is read before the next run replaces the
                // contents.
                const std::vector<float> &one = s.log_prob_buffer;
                ASSERT_LE(one.size(), stride);
                EXPECT_LT(worst_error(Vec(batched.begin() + ptrdiff_t(i * stride),
                                          batched.begin() + ptrdiff_t(i * stride + one.size())),
                                      Vec(one.begin(), one.end())),
                          bound);
                EXPECT_EQ(results[i].raw_text, s.raw_text);
                EXPECT_EQ(results[i].tokens.size(), s.tokens.size());
                // The buffer must hold whole rows of V values. A length cut in the middle of a row
                // would still pass the size check above.
                EXPECT_EQ(one.size() % size_t(V), 0u);
            }
        }
    }
}

}  // namespace
