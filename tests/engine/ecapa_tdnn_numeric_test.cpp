// ECAPA-TDNN's network against the double-precision reference for each weight
// type, the attention bias that the softmax cancels, and the pooling of a
// constant aggregation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ecapa_tdnn_reference.h"
#include "ecapa_tdnn_support.h"
#include "mel_reference.h"

namespace {

using namespace ecapa_tdnn_test;
using engine_test::ModelPtr;

// Copies the fixture's sizes into the reference's own struct. Stage 0 is the first layer, 1 to 3
// are the blocks and 4 is the aggregation. The label count has no field of its own and comes from
// the codes.
reference::EcapaDims ref_dims(const Dims &d) {
    reference::EcapaDims r;
    r.num_mels = d.num_mels;
    r.channels = d.channels;
    for (int i = 0; i < 5; ++i) {
        r.kernels[i] = d.kernels[i];
        r.dilations[i] = d.dilations[i];
    }
    r.se = d.se;
    r.attention = d.attention;
    r.embedding = d.embedding;
    r.hidden = d.hidden;
    r.labels = int(d.codes.size());
    r.asp_eps = d.asp_eps;
    r.slope = d.slope;
    return r;
}

// The reference front end's features, frame-major.
std::vector<double> ref_features(File &f, const Dims &d, const std::vector<float> &audio, int &T) {
    // The sizes come from the fixture, but the window, padding, normalisation and clamps are
    // restated here. They must agree with the front-end keys of the model file, or the two sides
    // compute different features.
    reference::MelParams p;
    p.n_mels = d.num_mels;
    p.n_fft = d.n_fft;
    p.win_length = d.win_length;
    p.hop_length = d.hop_length;
    p.pad_mode = "constant";
    p.window = "hamming_periodic";
    p.normalize = "sentence_mean";
    p.log_clamp_min = 1e-10f;
    p.top_db = 80.0;
    // The filterbank is the model file's own, widened to double, so a difference in the logits
    // cannot come from different mel bands.
    for (float v : f.values("frontend.mel_filterbank")) p.filterbank.push_back(v);
    std::vector<double> band_major;
    // Sets T to the frame count, which sizes the output below. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    EXPECT_TRUE(reference::log_mel(p, audio, band_major, T));
    std::vector<double> out(size_t(T) * size_t(d.num_mels));
    // Transposes from one row per band to one row per frame. With 16 bands, frame 2 of band 3
    // moves from index 3 x T + 2 to 2 x 16 + 3 = 35.
    for (int t = 0; t < T; ++t)
        for (int m = 0; m < d.num_mels; ++m) out[size_t(t * d.num_mels + m)] = band_major[size_t(m * T + t)];
    return out;
}

// Runs the reference on the same File the engine loads, looking weights up by tensor name. The
// lambda spells out its reference return type, since a deduced one would copy each tensor.
reference::EcapaTrace ref_run(File &f, const Dims &d, const std::vector<float> &audio) {
    int T = 0;
    const std::vector<double> feats = ref_features(f, d, audio, T);
    return reference::ecapa_forward(
        ref_dims(d), [&f](const std::string &n) -> const std::vector<float> & { return f.values(n); }, feats, T);
}

// Gives 0 for an empty vector. A NaN is passed over, because std::max keeps m when the comparison
// is false.
double max_abs(const std::vector<double> &v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

struct TypeCase {
    const char *name;
    Dims dims;
    // The convolution has a type of its own because the loader takes only F32 or F16 for the first
    // layer, even when the matrices are Q8_0 or Q4_0.
    ggml_type matrix, conv;
    double bound;  // relative to the largest logit
};

TEST(EcapaNumeric, LogitsMatchTheReferenceForEveryWeightType) {
    // The quantised rows use wide(), since ggml packs Q8_0 and Q4_0 in blocks of 32 values and a
    // row of the default 8 channels does not fill one. The bounds grow as the weight types get
    // coarser.
    const std::vector<TypeCase> cases = {
        {"f32", Dims{}, GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
        {"f16", Dims{}, GGML_TYPE_F16, GGML_TYPE_F16, 5e-3},
        {"q8_0 widened", wide(), GGML_TYPE_Q8_0, GGML_TYPE_F16, 5e-3},
        {"q4_0", wide(), GGML_TYPE_Q4_0, GGML_TYPE_F32, 2e-2},
    };
    const std::vector<float> audio = noise(24000, 11);
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        File f;
        fill_model(f, c.dims, c.matrix, c.conv, 21);
        // A large attention bias: the reference puts it inside the softmax.
        std::mt19937 rng(5);
        // One bias for each aggregated channel, 3 x 8 = 24 at the default sizes. It has to be set
        // before the file is written, and the reference later reads the same values.
        f.add_random("asp.attn.bias", {3 * c.dims.channels}, GGML_TYPE_F32, 4.0f, rng);
        ModelPtr m;
        ASSERT_EQ(write_and_load(f, dir, m), AURALITH_STATUS_OK);
        LangidPtr s = open_langid(m.get());
        std::vector<float> logits;
        ASSERT_EQ(langid(m.get()).run(s.get(), audio.data(), int32_t(audio.size()), logits), AURALITH_STATUS_OK);
        const reference::EcapaTrace ref = ref_run(f, c.dims, audio);
        ASSERT_EQ(logits.size(), ref.logits.size());
        // The tolerance follows the largest reference logit but never drops below the bound
        // itself. With a largest logit of 0.2 and a bound of 1e-4 it stays 1e-4 rather than
        // shrinking to 2e-5.
        const double scale = std::max(1.0, max_abs(ref.logits));
        for (size_t i = 0; i < logits.size(); ++i)
            EXPECT_NEAR(logits[i], ref.logits[i], c.bound * scale) << "logit " << i;
    }
}

// Adding one constant per channel to softmax inputs cancels out mathematically, yet doing so in
// floats would leave rounding differences. The exact comparison therefore asks that different
// biases leave the logits the same to the last bit.
TEST(EcapaNumeric, TheAttentionBiasChangesNothing) {
    const std::vector<float> audio = noise(20000, 12);
    std::vector<float> out[2];
    for (int i = 0; i < 2; ++i) {
        TempDir dir;
        ModelPtr m;
        ASSERT_EQ(load_model(dir, m, {}, GGML_TYPE_F32, GGML_TYPE_F32,
                             [i](File &f) {
                                 // The seeds 40 and 41 give two different biases; the other
                                 // weights match because load_model fills both models from its
                                 // default seed.
                                 std::mt19937 rng(40 + i);
                                 f.add_random("asp.attn.bias", {24}, GGML_TYPE_F32, 10.0f, rng);
                             }),
                  AURALITH_STATUS_OK);
        LangidPtr s = open_langid(m.get());
        ASSERT_EQ(langid(m.get()).run(s.get(), audio.data(), int32_t(audio.size()), out[i]), AURALITH_STATUS_OK);
    }
    EXPECT_EQ(out[0], out[1]);
}

// The graph on the model's backends with every named tensor kept.
std::map<std::string, std::vector<float>> compute_named(const ecapa::Model &m, const std::vector<float> &features,
                                                        int32_t T) {
    // Builds and runs the graph directly instead of through a session, so that intermediate
    // tensors can be read back and returned by name.
    std::map<std::string, std::vector<float>> out;
    const ecapa::EcapaHparams &hp = m.hp;
    std::vector<float> cols;
    // The first layer's convolution is fed as a matrix product: the host lays each frame's whole
    // kernel window out in one row before the graph runs.
    ecapa::ecapa_tdnn_im2col(hp, features.data(), T, cols);
    std::vector<int32_t> idx[ecapa::kBlocks];
    for (int32_t b = 0; b < ecapa::kBlocks; ++b)
        ecapa::ecapa_tdnn_reflect_indices(ecapa::stage_padding(hp, b + 1), T, idx[b]);
    // With no_alloc set, the 64 MiB hold tensor and graph descriptions only; the scheduler
    // allocates the data.
    ggml_init_params ip = {64u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ecapa::EcapaGraph g;
    EXPECT_TRUE(ecapa::ecapa_tdnn_build_graph(g, ctx, m, T));
    // Must come before the allocation. The graph allocator may otherwise reuse an intermediate's
    // memory once its last reader has run, and the values read back would belong to another
    // tensor.
    for (const auto &[t, stage] : g.named) ggml_set_output(t);
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(const_cast<ggml_backend_t *>(m.backends.backends.data()), nullptr,
                               int(m.backends.backends.size()), ecapa::ecapa_tdnn_graph_nodes(hp), false, true);
    // Inputs have no memory until this succeeds, so the features, indices and chunk ids are
    // written after it and before the compute.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    ggml_backend_tensor_set(g.features, cols.data(), 0, ggml_nbytes(g.features));
    for (int32_t b = 0; b < ecapa::kBlocks; ++b)
        ggml_backend_tensor_set(g.reflect[b], idx[b].data(), 0, ggml_nbytes(g.reflect[b]));
    // One id for each of the eight Res2Net chunks.
    const int32_t ids[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    ggml_backend_tensor_set(g.chunk_ids, ids, 0, sizeof ids);
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    // Copies each tensor to the host while the scheduler and context still exist. The size is
    // counted in floats, so the named tensors have to be F32.
    for (const auto &[t, stage] : g.named) {
        std::vector<float> v(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        out[ggml_get_name(t)] = std::move(v);
    }
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return out;
}

// Frame-major values in [-1, 1), T rows of F; the same seed gives the same features.
std::vector<float> random_features(int32_t T, int32_t F, uint32_t seed) {
    std::vector<float> feats(size_t(T) * size_t(F));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float &x : feats) x = u(rng);
    return feats;
}

// A channel that is constant over time has itself as its weighted mean and zero variance, which
// leaves the floor: sqrt(1e-4) = 0.01. The 48 pooled values are 24 means followed by 24
// deviations.
TEST(EcapaNumeric, AConstantAggregationPoolsToItsValueAndTheSquareRootOfEpsilon) {
    TempDir dir;
    Dims d;
    d.asp_eps = 1e-4f;
    ModelPtr m;
    // Without aggregation weights every frame of the aggregation is
    // ReLU(bias) x scale + shift.
    ASSERT_EQ(load_model(dir, m, d, GGML_TYPE_F32, GGML_TYPE_F32,
                         [](File &f) {
                             // Each of the three blocks feeds the aggregation through its own
                             // matrix of 8 inputs and 24 outputs. With the three zeroed, the
                             // features no longer reach the output and only the bias is left.
                             for (const char *w : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"})
                                 f.add_zeros(w, {8, 24});
                         }),
              AURALITH_STATUS_OK);
    const auto &model = *static_cast<const ecapa::Model *>(m.get());
    const int32_t T = 12;
    const auto named = compute_named(model, random_features(T, 16, 2), T);
    const std::vector<float> &a = named.at("enc.mfa.out"), &pooled = named.at("enc.asp.out");
    ASSERT_EQ(pooled.size(), 48u);
    for (int c = 0; c < 24; ++c) {
        // The first frame stands for the rest, as the frames are equal. The tolerance allows for
        // attention weights that sum to 1 only up to rounding.
        EXPECT_NEAR(pooled[size_t(c)], a[size_t(c)], 1e-6f * std::max(1.0f, std::fabs(a[size_t(c)])));
        EXPECT_FLOAT_EQ(pooled[size_t(24 + c)], std::sqrt(1e-4f)) << c;
    }
}

// With 8 channels in 8 chunks, a chunk is one channel, so the first chunk is channel 0. The test
// recomputes that channel as it was before the Res2Net step and expects to find it in the step's
// output.
TEST(EcapaNumeric, TheFirstChunkPassesTheRes2NetStepUnchanged) {
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_model(dir, m), AURALITH_STATUS_OK);
    const auto &model = *static_cast<const ecapa::Model *>(m.get());
    const int32_t T = 9;
    const auto named = compute_named(model, random_features(T, 16, 4), T);
    // The tdnn1 output of block 1 before the chunk writes: block 0's output
    // through the unit, recomputed on the host.
    const std::vector<float> &x0 = named.at("enc.blk.0.out"), &r = named.at("enc.blk.1.res2.out");
    File f;
    // Seed 7, the default sizes and F32 repeat the defaults of load_model, so this File holds the
    // same weights as the loaded model. If those defaults change, this call has to follow.
    fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 7);
    const std::vector<float> &w = f.values("blk.1.tdnn1.weight"), &b = f.values("blk.1.tdnn1.bias");
    const std::vector<float> &sc = f.values("blk.1.tdnn1.bn.scale"), &sh = f.values("blk.1.tdnn1.bn.shift");
    for (int32_t t = 0; t < T; ++t) {
        for (int o = 0; o < 1; ++o) {  // chunk 0: W = 1 channel
            double acc = b[size_t(o)];
            for (int i = 0; i < 8; ++i) acc += double(w[size_t(o * 8 + i)]) * x0[size_t(t * 8 + i)];
            // The order matters: bias and matrix product, then ReLU, then the normalisation folded
            // into a scale and a shift. The result can be negative because the shift comes last.
            const double want = std::max(0.0, acc) * sc[size_t(o)] + sh[size_t(o)];
            EXPECT_NEAR(r[size_t(t * 8 + o)], want, 1e-5) << t;
        }
    }
}

}  // namespace

namespace {

// Mapped weights and weights read on the load's own road (the F16 and the
// widened Q8_0 ones) give the same logits.
TEST(EcapaNumeric, CopiedWeightsScoreAsMappedOnes) {
    // F16 weights can be used as the file stores them, whereas Q8_0 ones are widened at load, so
    // the two types cover different ways of filling the tensors.
    for (ggml_type matrix : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(matrix));
        TempDir dir;
        File f;
        fill_model(f, wide(), matrix, GGML_TYPE_F16, 31);
        const std::string path = dir.file("m.gguf");
        ASSERT_TRUE(f.write(path));
        const std::vector<float> audio = noise(12000, 13);
        std::vector<float> out[2];
        // Loads the same file twice, first mapped and then with mapping turned off. Only the way
        // the bytes reach memory differs, so the logits must be equal bit for bit.
        for (int copied = 0; copied < 2; ++copied) {
            auralith_model_params p;
            auralith_model_params_init(&p);
            p.no_mmap = uint8_t(copied);
            auralith_model *raw = nullptr;
            ASSERT_EQ(auralith_model_load_file(path.c_str(), &p, &raw), AURALITH_STATUS_OK);
            ModelPtr m(raw);
            LangidPtr s = open_langid(m.get());
            ASSERT_EQ(langid(m.get()).run(s.get(), audio.data(), int32_t(audio.size()), out[copied]),
                      AURALITH_STATUS_OK);
        }
        EXPECT_EQ(out[0], out[1]);
    }
}

}  // namespace
