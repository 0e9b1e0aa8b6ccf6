// The FastConformer encoder tensors of a tiny model file (the pre-encode
// subsampling and the conformer blocks with every bias and a batch norm), for
// the fixtures of the families built on it.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer.h"

namespace vellicor::fixtures {

// Adds the tensors of a small FastConformer encoder to a model file that the caller is filling; it
// writes no metadata keys, so the caller must write ones that match these sizes. Values come from
// the caller's rnd function, one call per tensor, with a count that must equal the product of the
// tensor's shape. If rnd draws from a seeded generator, the order of the calls here decides which
// values each tensor receives.
struct FastConformerFixtureDims {
    int layers = 2, d_model = 32, heads = 2, d_ff = 64, conv_kernel = 3, channels = 2;
    int num_mels = 128, factor = 8;
};

// rnd(n, scale, centre): n values spread by scale around centre, in the
// caller's random order.
using FixtureRandom = std::function<std::vector<float>(size_t n, float scale, float centre)>;

// Matrices in `matrix`, convolution kernels in `conv`, the rest F32.
inline void add_fastconformer_encoder(ModelWriter &f, const FastConformerFixtureDims &d, ggml_type matrix,
                                      ggml_type conv, const FixtureRandom &rnd) {
    const int64_t D = d.d_model, F = d.d_ff, H = d.heads, K = d.conv_kernel, C = d.channels, M = d.num_mels,
                  S = d.factor;
    // The input width comes first because ggml stores it as the row length. The spread is 1 /
    // sqrt(in), for example 0.125 for 64 inputs, so outputs do not grow with the width.
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add(name, {in, out}, matrix, rnd(size_t(in * out), 1.0f / std::sqrt(float(in)), 0.0f));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    const std::string pre = "enc.pre_encode.";
    // Convolutions 0, 2 and 5 have 3x3 kernels with one input channel per filter: the first reads
    // the single-channel spectrogram, the other two are depthwise. The 1x1 kernels of 3 and 6 then
    // mix the channels.
    f.add(pre + "conv.0.weight", {3, 3, 1, C}, conv, rnd(size_t(9 * C), 0.3f, 0.0f));
    f.add(pre + "conv.2.weight", {3, 3, 1, C}, conv, rnd(size_t(9 * C), 0.3f, 0.0f));
    f.add(pre + "conv.3.weight", {1, 1, C, C}, conv, rnd(size_t(C * C), 0.5f, 0.0f));
    f.add(pre + "conv.5.weight", {3, 3, 1, C}, conv, rnd(size_t(9 * C), 0.3f, 0.0f));
    f.add(pre + "conv.6.weight", {1, 1, C, C}, conv, rnd(size_t(C * C), 0.5f, 0.0f));
    for (const char *c : {"0", "2", "3", "5", "6"}) vec(pre + "conv." + c + ".bias", C, 0.1f);
    // Subsampling leaves M / S mel bins in each of C channels, and these are flattened into one
    // row: 2 * (128 / 8) = 32. The division is integral, so num_mels should be a multiple of
    // factor. Changing factor alters only this width, not the list of convolutions above.
    mat(pre + "out.weight", C * (M / S), D);
    vec(pre + "out.bias", D, 0.1f);
    for (int i = 0; i < d.layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            vec(b + n + ".weight", D, 0.2f, 1.0f);
            vec(b + n + ".bias", D, 0.1f);
        }
        for (const char *ff : {"ff1", "ff2"}) {
            mat(b + ff + ".linear1.weight", D, F);
            vec(b + ff + ".linear1.bias", F, 0.1f);
            mat(b + ff + ".linear2.weight", F, D);
            vec(b + ff + ".linear2.bias", D, 0.1f);
        }
        for (const char *a : {"q", "k", "v", "out"}) {
            mat(b + "attn.linear_" + a + ".weight", D, D);
            vec(b + "attn.linear_" + a + ".bias", D, 0.1f);
        }
        mat(b + "attn.linear_pos.weight", D, D);
        // The shape holds D values only when heads divides d_model; 32 and 2 give {16, 2}, which
        // matches the count asked of rnd.
        f.add(b + "attn.pos_bias_u", {D / H, H}, GGML_TYPE_F32, rnd(size_t(D), 0.3f, 0.0f));
        f.add(b + "attn.pos_bias_v", {D / H, H}, GGML_TYPE_F32, rnd(size_t(D), 0.3f, 0.0f));
        // Twice the model width, because the gated linear unit after it uses one half to gate the
        // other and returns D channels.
        f.add(b + "conv.pointwise1.weight", {1, D, 2 * D}, conv,
              rnd(size_t(2 * D * D), 1.0f / std::sqrt(float(D)), 0.0f));
        vec(b + "conv.pointwise1.bias", 2 * D, 0.1f);
        f.add(b + "conv.depthwise.weight", {K, 1, D}, conv, rnd(size_t(K * D), 0.5f, 0.0f));
        vec(b + "conv.depthwise.bias", D, 0.1f);
        f.add(b + "conv.pointwise2.weight", {1, D, D}, conv, rnd(size_t(D * D), 1.0f / std::sqrt(float(D)), 0.0f));
        vec(b + "conv.pointwise2.bias", D, 0.1f);
        vec(b + "conv.bn.weight", D, 0.2f, 1.0f);
        vec(b + "conv.bn.bias", D, 0.1f);
        vec(b + "conv.bn.running_mean", D, 0.2f);
        // Centred on 1, as a variance near 0 would make the batch norm blow its input up.
        vec(b + "conv.bn.running_var", D, 0.3f, 1.0f);
    }
}

}  // namespace vellicor::fixtures
