// The FastConformer encoder's weights as the families' model files hold them
// ("enc.pre_encode.*" and "enc.blocks.<i>.*"), random from the given
// generator, for the fixtures of every family built on it.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer.h"

namespace vellicor::fixtures {

struct FastConformerShape {
    int layers = 1, d_model = 32, heads = 2, d_ff = 64, conv_kernel = 3, channels = 4;
    // Frequency bins after the subsampling (the projection's input is channels x these).
    int subsampled_mels = 2;
    bool use_bias = true;
    bool batch_norm = true;  // false: conv.bn.* is a layer norm without running statistics
};

inline std::vector<float> uniform_values(std::mt19937 &rng, size_t n, float scale, float centre = 0.0f) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float &x : v) x = centre + dist(rng);
    return v;
}

// Matrices in `matrix`, convolution kernels in `conv`, the rest F32.
inline void add_fastconformer_encoder(ModelWriter &f, const FastConformerShape &s, ggml_type matrix, ggml_type conv,
                                      std::mt19937 &rng) {
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) { return uniform_values(rng, n, scale, centre); };
    const int64_t D = s.d_model, F = s.d_ff, H = s.heads, K = s.conv_kernel, C = s.channels;
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add(name, {in, out}, matrix, rnd(size_t(in * out), 1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    auto bias = [&](const std::string &name, int64_t n) {
        if (s.use_bias) vec(name, n, 0.1f);
    };
    const std::string pre = "enc.pre_encode.";
    f.add(pre + "conv.0.weight", {3, 3, 1, C}, conv, rnd(size_t(9 * C), 0.3f));
    f.add(pre + "conv.2.weight", {3, 3, 1, C}, conv, rnd(size_t(9 * C), 0.3f));
    f.add(pre + "conv.3.weight", {1, 1, C, C}, conv, rnd(size_t(C * C), 0.5f));
    f.add(pre + "conv.5.weight", {3, 3, 1, C}, conv, rnd(size_t(9 * C), 0.3f));
    f.add(pre + "conv.6.weight", {1, 1, C, C}, conv, rnd(size_t(C * C), 0.5f));
    for (const char *c : {"0", "2", "3", "5", "6"}) vec(pre + "conv." + c + ".bias", C, 0.1f);
    mat(pre + "out.weight", C * s.subsampled_mels, D);
    vec(pre + "out.bias", D, 0.1f);
    for (int i = 0; i < s.layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            vec(b + n + ".weight", D, 0.2f, 1.0f);
            vec(b + n + ".bias", D, 0.1f);
        }
        for (const char *ff : {"ff1", "ff2"}) {
            mat(b + ff + ".linear1.weight", D, F);
            bias(b + ff + ".linear1.bias", F);
            mat(b + ff + ".linear2.weight", F, D);
            bias(b + ff + ".linear2.bias", D);
        }
        for (const char *a : {"q", "k", "v", "out"}) {
            mat(b + "attn.linear_" + a + ".weight", D, D);
            bias(b + "attn.linear_" + a + ".bias", D);
        }
        mat(b + "attn.linear_pos.weight", D, D);
        f.add(b + "attn.pos_bias_u", {D / H, H}, GGML_TYPE_F32, rnd(size_t(D), 0.3f));
        f.add(b + "attn.pos_bias_v", {D / H, H}, GGML_TYPE_F32, rnd(size_t(D), 0.3f));
        f.add(b + "conv.pointwise1.weight", {1, D, 2 * D}, conv, rnd(size_t(2 * D * D), 1.0f / std::sqrt(float(D))));
        bias(b + "conv.pointwise1.bias", 2 * D);
        f.add(b + "conv.depthwise.weight", {K, 1, D}, conv, rnd(size_t(K * D), 0.5f));
        bias(b + "conv.depthwise.bias", D);
        f.add(b + "conv.pointwise2.weight", {1, D, D}, conv, rnd(size_t(D * D), 1.0f / std::sqrt(float(D))));
        bias(b + "conv.pointwise2.bias", D);
        vec(b + "conv.bn.weight", D, 0.2f, 1.0f);
        vec(b + "conv.bn.bias", D, 0.1f);
        if (s.batch_norm) {
            vec(b + "conv.bn.running_mean", D, 0.2f);
            vec(b + "conv.bn.running_var", D, 0.3f, 1.0f);
        }
    }
}

}  // namespace vellicor::fixtures
