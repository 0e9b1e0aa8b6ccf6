// The double-precision FastConformer encoder of a fixture file: its
// subsampling and conformer layers rebuilt from the file's values, for the
// numeric tests of the families built on the encoder.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "conformer_reference.h"
#include "fastconformer_fixture.h"
#include "fastconformer_reference.h"
#include "model_writer.h"

namespace fastconformer_test {

using reference::Vec;

// Widening float to double is exact, so the reference starts from the very values in the file.
inline Vec as_vec(const std::vector<float> &v) { return Vec(v.begin(), v.end()); }

// The caller gives the widths, which are not compared with the stored tensor here, so they must
// match the fixture's shape.
inline reference::Linear lin(vellicor::fixtures::ModelWriter &f, const std::string &name, int in, int out) {
    reference::Linear l;
    l.in = in;
    l.out = out;
    l.w = as_vec(f.values(name + ".weight"));
    // A layer without a stored bias keeps an empty b, while the weight is read unconditionally.
    if (f.find(name + ".bias")) l.b = as_vec(f.values(name + ".bias"));
    return l;
}

// features [frames, num_mels] -> [d_model, t_out], before any projection.
inline Vec encoder(vellicor::fixtures::ModelWriter &f, const vellicor::fixtures::FastConformerShape &d, int num_mels,
                   const Vec &features, int frames, int &t_out) {
    reference::SubsamplingParams sp;
    sp.channels = d.channels;
    sp.d = d.d_model;
    const std::string pre = "enc.pre_encode.conv.";
    // The numbers passed in are positions in the stage's sequence; 1 and 4 are skipped because no
    // weights are read for them.
    auto conv = [&](const char *i, Vec &w, Vec &b) {
        w = as_vec(f.values(pre + i + ".weight"));
        b = as_vec(f.values(pre + i + ".bias"));
    };
    conv("0", sp.conv0, sp.conv0_b);
    conv("2", sp.conv2, sp.conv2_b);
    conv("3", sp.conv3, sp.conv3_b);
    conv("5", sp.conv5, sp.conv5_b);
    conv("6", sp.conv6, sp.conv6_b);
    // The projection sees all channels of all remaining mel bins of a frame as one vector, so 2
    // bins make it 2 * channels wide.
    sp.out = lin(f, "enc.pre_encode.out", d.channels * d.subsampled_mels, d.d_model);
    int f_out = 0;
    // This call sets t_out, so it has to come before the position table and the layers, which are
    // sized by it.
    Vec x = reference::subsampling(sp, features, frames, num_mels, 1, t_out, f_out);
    // p counts the offsets between any two of t frames, from t - 1 down to 1 - t. For t = 5 that
    // is 9.
    const int D = d.d_model, t = t_out, p = 2 * t - 1;
    const Vec pos = reference::rel_pos_table(D, p, t - 1);
    for (int i = 0; i < d.layers; ++i) {
        // Weights are stored under "enc.blocks.", while the graph names its block outputs
        // "enc.block.", without the s.
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        reference::LayerParams l;
        l.d = D;
        l.ff = d.d_ff;
        // Norm biases are read without a check, unlike those in lin: a norm has to have both
        // tensors in the file.
        auto norm = [&](const char *n, Vec &w, Vec &bias) {
            w = as_vec(f.values(b + n + ".weight"));
            bias = as_vec(f.values(b + n + ".bias"));
        };
        norm("norm_ff1", l.ff1_norm_w, l.ff1_norm_b);
        norm("norm_ff2", l.ff2_norm_w, l.ff2_norm_b);
        norm("norm_attn", l.attn_norm_w, l.attn_norm_b);
        norm("norm_conv", l.conv_norm_w, l.conv_norm_b);
        norm("norm_out", l.out_norm_w, l.out_norm_b);
        l.ff1_1 = lin(f, b + "ff1.linear1", D, d.d_ff);
        l.ff1_2 = lin(f, b + "ff1.linear2", d.d_ff, D);
        l.ff2_1 = lin(f, b + "ff2.linear1", D, d.d_ff);
        l.ff2_2 = lin(f, b + "ff2.linear2", d.d_ff, D);
        l.attn.d = D;
        l.attn.heads = d.heads;
        l.attn.q = lin(f, b + "attn.linear_q", D, D);
        l.attn.k = lin(f, b + "attn.linear_k", D, D);
        l.attn.v = lin(f, b + "attn.linear_v", D, D);
        l.attn.out = lin(f, b + "attn.linear_out", D, D);
        l.attn.pos = lin(f, b + "attn.linear_pos", D, D);
        l.attn.bias_u = as_vec(f.values(b + "attn.pos_bias_u"));
        l.attn.bias_v = as_vec(f.values(b + "attn.pos_bias_v"));
        reference::ConvModuleParams &c = l.conv;
        c.d = D;
        c.kernel = d.conv_kernel;
        c.pw1 = as_vec(f.values(b + "conv.pointwise1.weight"));
        c.pw1_b = as_vec(f.values(b + "conv.pointwise1.bias"));
        c.dw = as_vec(f.values(b + "conv.depthwise.weight"));
        c.dw_b = as_vec(f.values(b + "conv.depthwise.bias"));
        c.pw2 = as_vec(f.values(b + "conv.pointwise2.weight"));
        c.pw2_b = as_vec(f.values(b + "conv.pointwise2.bias"));
        // Turns the stored running statistics into one scale and one shift per channel, so the
        // convolution module normalises by fixed numbers and not by the statistics of the input at
        // hand.
        reference::fold_batch_norm(as_vec(f.values(b + "conv.bn.weight")), as_vec(f.values(b + "conv.bn.bias")),
                                   as_vec(f.values(b + "conv.bn.running_mean")),
                                   as_vec(f.values(b + "conv.bn.running_var")), c.bn_scale, c.bn_shift);
        // Each layer's output is the next one's input, so the order of the loop matters; the
        // position table is the same for every layer.
        x = reference::conformer_layer(l, x, t, 1, pos, p);
    }
    return x;
}

}  // namespace fastconformer_test
