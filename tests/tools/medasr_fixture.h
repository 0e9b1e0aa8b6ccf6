// MedASR model files for tests: the keys, a small vocabulary and every tensor
// of a narrow rotary conformer with weighted residuals and a CTC head,
// random weights.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fastconformer_fixture.h"
#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"
#include "tokenizer_builders.h"

namespace medasr_test {

// Builds a small random MedASR model in a ModelWriter. fill_model calls set_keys for the metadata
// and tokenizer, then adds the front end's filterbank and window, the subsampling layers, the
// conformer blocks and the CTC head. The sizes in Dims reach both the keys and the shapes, and
// classes() ties the head's width to the piece list. Weights come from one seeded generator, so a
// given seed and call order give the same file.
struct Dims {
    int layers = 2, hidden = 16, heads = 2, intermediate = 32, conv_kernel = 4;
    int sub_kernel = 3, sub_channels = 24;
    int num_mels = 8, n_fft = 400, win_length = 400, hop_length = 160;
    int max_pos_emb = 4096;
    // Away from 1 and from each other, so that a swapped or dropped weight shows.
    float ff_w0 = 0.9f, ff_w1 = 0.5f, conv_w0 = 1.1f, conv_w1 = 0.7f;
    float eps = 1e-4f, rope_theta = 500.0f;
};

// The blank 0, three control pieces, then text pieces.
inline std::vector<std::string> pieces() {
    // The mark makes a piece open a word, so the bare "c" continues the one before it.
    const std::string w = vellicor::fixtures::kWordStart;
    return {"<epsilon>", "<s>", "</s>", "<unk>", w + "a", w + "b", "c", w + "de"};
}
// The blank is itself a piece, so CTC classes and token ids are the same numbers, with no shift
// between them.
inline int classes() { return int(pieces().size()); }

using File = vellicor::fixtures::ModelWriter;

inline void set_keys(gguf_context *k, const Dims &d) {
    gguf_set_val_str(k, "general.architecture", "medasr");
    auto u32 = [&](const char *key, int v) { gguf_set_val_u32(k, key, uint32_t(v)); };
    auto f32 = [&](const char *key, float v) { gguf_set_val_f32(k, key, v); };
    u32("stt.medasr.encoder.n_layers", d.layers);
    u32("stt.medasr.encoder.hidden", d.hidden);
    u32("stt.medasr.encoder.n_heads", d.heads);
    // Equal to n_heads, which is why all four attention matrices can be H by H.
    u32("stt.medasr.encoder.n_kv_heads", d.heads);
    // Integer division, 16 / 2 = 8, so hidden must be a multiple of heads.
    u32("stt.medasr.encoder.head_dim", d.hidden / d.heads);
    u32("stt.medasr.encoder.intermediate", d.intermediate);
    gguf_set_val_str(k, "stt.medasr.encoder.hidden_act", "silu");
    u32("stt.medasr.encoder.conv_kernel", d.conv_kernel);
    f32("stt.medasr.encoder.conv_residual_w0", d.conv_w0);
    f32("stt.medasr.encoder.conv_residual_w1", d.conv_w1);
    f32("stt.medasr.encoder.ff_residual_w0", d.ff_w0);
    f32("stt.medasr.encoder.ff_residual_w1", d.ff_w1);
    f32("stt.medasr.encoder.layer_norm_eps", d.eps);
    u32("stt.medasr.encoder.max_pos_emb", d.max_pos_emb);
    f32("stt.medasr.encoder.batch_norm_momentum", 0.01f);
    f32("stt.medasr.encoder.rope_theta", d.rope_theta);
    gguf_set_val_str(k, "stt.medasr.encoder.rope_type", "default");
    u32("stt.medasr.encoder.num_mel_bins", d.num_mels);
    u32("stt.medasr.encoder.sub_kernel", d.sub_kernel);
    u32("stt.medasr.encoder.sub_stride", 2);
    u32("stt.medasr.encoder.sub_channels", d.sub_channels);
    // Matches conv_0 and conv_1 in fill_model; the count is fixed in both places, so change them
    // together. Two steps of stride 2 leave about a quarter of the frames.
    u32("stt.medasr.encoder.sub_n_layers", 2);
    u32("stt.medasr.ctc.vocab_size", classes());
    u32("stt.medasr.ctc.blank_id", 0);
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", d.num_mels);
    u32("stt.frontend.n_fft", d.n_fft);
    u32("stt.frontend.win_length", d.win_length);
    u32("stt.frontend.hop_length", d.hop_length);
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "none");
    gguf_set_val_str(k, "stt.frontend.pad_mode", "none");
    gguf_set_val_str(k, "stt.frontend.mel_norm", "slaney");
    f32("stt.frontend.log_clamp_min", 1e-10f);
    f32("stt.frontend.mel_lower_hz", 125.0f);
    // Below 8000 Hz, half the sample rate and the highest frequency the spectrum holds.
    f32("stt.frontend.mel_upper_hz", 7600.0f);
    // Ids by position in pieces(): 1 and 2 are the control pieces, 3 the unknown and 2 the end of
    // stream. Reordering the list means changing these.
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(pieces(), {1, 2}, 3, 2));
}

// matrix: the type of the products' weights; conv: of the convolution kernels.
inline void fill_model(File &f, const Dims &d, ggml_type matrix = GGML_TYPE_F32, ggml_type conv = GGML_TYPE_F32,
                       uint32_t seed = 5) {
    set_keys(f.keys(), d);
    std::mt19937 rng(seed);
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) {
        return vellicor::fixtures::uniform_values(rng, n, scale, centre);
    };
    const int64_t H = d.hidden, I = d.intermediate, S = d.sub_kernel, C = d.sub_channels, K = d.conv_kernel;
    // A real transform of 400 samples has 400 / 2 + 1 = 201 distinct bins, the filterbank's second
    // dimension.
    const int64_t V = classes(), M = d.num_mels, bins = d.n_fft / 2 + 1;
    // The type is an argument here, and the scale 1 / sqrt(in) evens out the size of sums over
    // different widths.
    auto mat = [&](const std::string &name, int64_t in, int64_t out, ggml_type type) {
        f.add(name, {in, out}, type, rnd(size_t(in * out), 1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    // Random weights, 8 * 201 = 1608 of them, and not filters computed from the mel edge keys.
    f.add("frontend.mel_filterbank", {M, bins}, GGML_TYPE_F32, rnd(size_t(bins * M), 0.01f, 0.01f));
    std::vector<float> window(size_t(d.win_length));
    // A symmetric Hann window: dividing by win_length - 1 makes both ends 0, at i = 0 and i = 399.
    // win_length must be at least 2 for that divisor.
    for (int i = 0; i < d.win_length; ++i)
        window[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (d.win_length - 1)));
    f.add("frontend.window", {d.win_length}, GGML_TYPE_F32, window);
    mat("enc.subsampling.dense_0.weight", M, H, matrix);
    vec("enc.subsampling.dense_0.bias", H, 0.1f);
    // Each output sums over S * H = 3 * 16 = 48 inputs, so that product, not H alone, goes under
    // the root.
    f.add("enc.subsampling.conv_0.weight", {S, H, H}, conv, rnd(size_t(S * H * H), 1.0f / std::sqrt(float(S * H))));
    vec("enc.subsampling.conv_0.bias", H, 0.1f);
    f.add("enc.subsampling.conv_1.weight", {S, H, C}, conv, rnd(size_t(S * H * C), 1.0f / std::sqrt(float(S * H))));
    vec("enc.subsampling.conv_1.bias", C, 0.1f);
    // Brings the 24 channels of conv_1 back to the blocks' width of 16.
    mat("enc.subsampling.dense_1.weight", C, H, matrix);
    vec("enc.subsampling.dense_1.bias", H, 0.1f);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // The norms outside the convolution carry a weight and no bias; conv_bn below has both,
        // along with its running statistics.
        vec(p + "norm_ff1.weight", H, 0.2f, 1.0f);
        mat(p + "ff1_up.weight", H, I, matrix);
        mat(p + "ff1_down.weight", I, H, matrix);
        vec(p + "norm_attn.weight", H, 0.2f, 1.0f);
        for (const char *n : {"attn_q", "attn_k", "attn_v", "attn_o"}) mat(p + n + ".weight", H, H, matrix);
        vec(p + "norm_conv.weight", H, 0.2f, 1.0f);
        // Puts out 2 * H channels where the depthwise kernel takes H, the halving of a gated
        // linear unit.
        f.add(p + "conv_pointwise1.weight", {1, H, 2 * H}, conv, rnd(size_t(2 * H * H), 0.3f));
        f.add(p + "conv_depthwise.weight", {K, 1, H}, conv, rnd(size_t(K * H), 0.4f));
        f.add(p + "conv_pointwise2.weight", {1, H, H}, conv, rnd(size_t(H * H), 0.3f));
        vec(p + "conv_bn.weight", H, 0.3f, 1.0f);
        vec(p + "conv_bn.bias", H, 0.1f);
        vec(p + "conv_bn.running_mean", H, 0.2f);
        // Centred on 1 because its square root is a divisor in batch normalisation.
        vec(p + "conv_bn.running_var", H, 0.5f, 1.0f);
        vec(p + "norm_ff2.weight", H, 0.2f, 1.0f);
        mat(p + "ff2_up.weight", H, I, matrix);
        mat(p + "ff2_down.weight", I, H, matrix);
        vec(p + "norm_post.weight", H, 0.2f, 1.0f);
    }
    vec("enc.out_norm.weight", H, 0.2f, 1.0f);
    // The head is stored as a convolution of width 1, so it takes the `conv` type and not
    // `matrix`. It has one output for each of the 8 classes, blank included.
    f.add("ctc.proj.weight", {1, H, V}, conv, rnd(size_t(H * V), 1.0f / std::sqrt(float(H))));
    vec("ctc.proj.bias", V, 0.1f);
}

}  // namespace medasr_test
