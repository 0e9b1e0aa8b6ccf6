// GigaAM model files for tests: the keys, a small vocabulary and every tensor
// of a narrow rotary conformer with a CTC or RNN-T head, random weights.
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

namespace gigaam_test {

// Sizes shared by set_keys() and fill_model(), which keeps the declared numbers and the tensor
// shapes in agreement. At 16000 Hz the window of 320 samples lasts 20 ms and the hop of 160 lasts
// 10 ms. The last line of sizes matters for the RNN-T head alone.
struct Dims {
    bool ctc = true;
    int layers = 2, d_model = 16, heads = 2, d_ff = 32, conv_kernel = 3, subs_kernel = 3;
    int num_mels = 8, n_fft = 400, win_length = 320, hop_length = 160;
    int pred_hidden = 8, pred_layers = 2, joint_hidden = 8;
};

inline Dims with_head(bool ctc) {
    Dims d;
    d.ctc = ctc;
    return d;
}

// Widths a multiple of 32, so that any matrix type fits its rows.
inline Dims wide(bool ctc) {
    // Quantized ggml types store rows in blocks, and a row must be a whole number of them. The
    // four widths changed here are the row lengths of the weights made with the matrix type in
    // fill_model().
    Dims d;
    d.ctc = ctc;
    d.d_model = 32;
    d.d_ff = 64;
    d.pred_hidden = 32;
    d.joint_hidden = 32;
    return d;
}

// A piece's position is its class number. There are six, so classes() is 7 and the blank is class
// 6.
inline std::vector<std::string> pieces() {
    const std::string w = vellicor::fixtures::kWordStart;
    return {"<unk>", w + "a", w + "b", "c", "d", w + "ef"};
}
// Classes: the pieces and the blank last.
inline int classes() { return int(pieces().size()) + 1; }

using File = vellicor::fixtures::ModelWriter;

// Writes the metadata that matches the tensors of fill_model(). The head kind decides which group
// of head keys is present.
inline void set_keys(gguf_context *k, const Dims &d) {
    gguf_set_val_str(k, "general.architecture", "gigaam");
    gguf_set_val_str(k, "stt.gigaam.head_kind", d.ctc ? "ctc" : "rnnt");
    const std::pair<const char *, int> enc[] = {{"stt.gigaam.encoder.n_layers", d.layers},
                                                {"stt.gigaam.encoder.d_model", d.d_model},
                                                {"stt.gigaam.encoder.n_heads", d.heads},
                                                {"stt.gigaam.encoder.d_ff", d.d_ff},
                                                {"stt.gigaam.encoder.conv_kernel", d.conv_kernel},
                                                {"stt.gigaam.encoder.subsampling_factor", 4},
                                                {"stt.gigaam.encoder.subs_kernel_size", d.subs_kernel},
                                                {"stt.gigaam.encoder.pos_emb_max_len", 5000},
                                                {"stt.gigaam.encoder.feat_in", d.num_mels}};
    for (const auto &[key, v] : enc) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.gigaam.encoder.self_attention_model", "rotary");
    gguf_set_val_str(k, "stt.gigaam.encoder.conv_norm_type", "layer_norm");
    // The CTC head reads the encoder output directly, so its input width is d_model. The RNN-T
    // head has sizes of its own, and its vocabulary count includes the blank.
    if (d.ctc) {
        gguf_set_val_u32(k, "stt.gigaam.head.feat_in", uint32_t(d.d_model));
        gguf_set_val_u32(k, "stt.gigaam.head.num_classes", uint32_t(classes()));
    } else {
        const std::pair<const char *, int> head[] = {{"stt.gigaam.predictor.hidden", d.pred_hidden},
                                                     {"stt.gigaam.predictor.n_layers", d.pred_layers},
                                                     {"stt.gigaam.predictor.vocab", classes()},
                                                     {"stt.gigaam.joint.hidden", d.joint_hidden},
                                                     {"stt.gigaam.joint.num_classes", classes()}};
        for (const auto &[key, v] : head) gguf_set_val_u32(k, key, uint32_t(v));
        gguf_set_val_str(k, "stt.gigaam.joint.activation", "relu");
    }
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    const std::pair<const char *, int> fe[] = {{"stt.frontend.num_mels", d.num_mels},
                                               {"stt.frontend.sample_rate", 16000},
                                               {"stt.frontend.n_fft", d.n_fft},
                                               {"stt.frontend.win_length", d.win_length},
                                               {"stt.frontend.hop_length", d.hop_length}};
    for (const auto &[key, v] : fe) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "none");
    gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.pre_emphasis", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.f_min", 0.0f);
    // Half the sample rate, the highest frequency that 16000 Hz audio can hold.
    gguf_set_val_f32(k, "stt.frontend.f_max", 8000.0f);
    gguf_set_val_str(k, "stt.frontend.mel_norm", "none");
    // A lower clamp above 0 keeps the logarithm finite for silent frames.
    gguf_set_val_f32(k, "stt.frontend.log_clamp_min", 1e-9f);
    gguf_set_val_f32(k, "stt.frontend.log_clamp_max", 1e9f);
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(pieces(), {}, 0, -1));
}

// matrix: the type of the products' weights; conv: of the convolution kernels.
inline void fill_model(File &f, const Dims &d, ggml_type matrix = GGML_TYPE_F32, ggml_type conv = GGML_TYPE_F32,
                       uint32_t seed = 5) {
    set_keys(f.keys(), d);
    // std::mt19937 yields the same sequence for the same seed, so the weights don't depend on the
    // run.
    std::mt19937 rng(seed);
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) {
        return vellicor::fixtures::uniform_values(rng, n, scale, centre);
    };
    const int64_t D = d.d_model, F = d.d_ff, S = d.subs_kernel, K = d.conv_kernel, C = classes();
    // A real FFT of n points has n / 2 + 1 distinct bins: 201 for 400.
    const int64_t bins = d.n_fft / 2 + 1;
    // ggml puts the innermost dimension first, so a row is as long as the input is wide. The scale
    // of 1 / sqrt(in), 0.25 for 16 inputs, keeps products from growing with the width.
    auto mat = [&](const std::string &name, int64_t in, int64_t out, ggml_type type) {
        f.add(name, {in, out}, type, rnd(size_t(in * out), 1.0f / std::sqrt(float(in))));
    };
    // Biases and norm weights stay F32 whatever types the caller picks for matrices and kernels.
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    f.add("frontend.mel_filterbank", {bins, d.num_mels}, GGML_TYPE_F32, rnd(size_t(bins * d.num_mels), 0.01f, 0.01f));
    // A Hann window in its periodic form, dividing by the length and not by the length minus 1: it
    // is 0 at index 0, reaches 1 at index 160 and doesn't return to 0 at index 319.
    std::vector<float> window(size_t(d.win_length));
    for (int i = 0; i < d.win_length; ++i)
        window[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / d.win_length));
    f.add("frontend.window", {d.win_length}, GGML_TYPE_F32, window);
    // Kernels are ordered as ggml's convolutions expect: kernel size, input channels, output
    // channels.
    f.add("enc.pre_encode.conv.0.weight", {S, d.num_mels, D}, conv, rnd(size_t(S * d.num_mels * D), 0.1f));
    vec("enc.pre_encode.conv.0.bias", D, 0.1f);
    // The scale counts all inputs of one output, S * D = 48 by default, as mat() does for a
    // matrix.
    f.add("enc.pre_encode.conv.2.weight", {S, D, D}, conv, rnd(size_t(S * D * D), 1.0f / std::sqrt(float(S * D))));
    vec("enc.pre_encode.conv.2.bias", D, 0.1f);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // Captures p, so the names fall under the current block. Weights are centred on 1 and
        // biases on 0, close to a norm that changes nothing.
        auto norm = [&](const std::string &name) {
            vec(p + name + ".weight", D, 0.2f, 1.0f);
            vec(p + name + ".bias", D, 0.1f);
        };
        norm("norm_ff1");
        mat(p + "ff1.linear1.weight", D, F, matrix);
        vec(p + "ff1.linear1.bias", F, 0.1f);
        mat(p + "ff1.linear2.weight", F, D, matrix);
        vec(p + "ff1.linear2.bias", D, 0.1f);
        norm("norm_conv");
        // Twice the channels come out because the gated linear unit of a conformer halves them;
        // the later kernels therefore take D again.
        f.add(p + "conv.pointwise1.weight", {1, D, 2 * D}, conv, rnd(size_t(2 * D * D), 0.2f));
        vec(p + "conv.pointwise1.bias", 2 * D, 0.1f);
        // Depthwise: each output channel sees one input channel, hence the 1 and just K * D
        // values.
        f.add(p + "conv.depthwise.weight", {K, 1, D}, conv, rnd(size_t(K * D), 0.4f));
        vec(p + "conv.depthwise.bias", D, 0.1f);
        norm("conv.ln");
        f.add(p + "conv.pointwise2.weight", {1, D, D}, conv, rnd(size_t(D * D), 0.2f));
        vec(p + "conv.pointwise2.bias", D, 0.1f);
        norm("norm_attn");
        // The four projections are D by D for any number of heads, so the head count shows in the
        // keys and not in the shapes.
        for (const char *n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) {
            mat(p + n + ".weight", D, D, matrix);
            vec(p + n + ".bias", D, 0.1f);
        }
        norm("norm_ff2");
        mat(p + "ff2.linear1.weight", D, F, matrix);
        vec(p + "ff2.linear1.bias", F, 0.1f);
        mat(p + "ff2.linear2.weight", F, D, matrix);
        vec(p + "ff2.linear2.bias", D, 0.1f);
        norm("norm_out");
    }
    if (d.ctc) {
        // The CTC head is a convolution of width 1, so it follows the conv type and not the matrix
        // type. The return leaves out the predictor and the joint network.
        f.add("head.ctc.weight", {1, D, C}, conv, rnd(size_t(D * C), 1.0f / std::sqrt(float(D))));
        vec("head.ctc.bias", C, 0.1f);
        return;
    }
    const int64_t H = d.pred_hidden, J = d.joint_hidden;
    // The embedding is F32 or F16 and never quantized: a matrix type of Q8_0 gives F16 here.
    // joint.out.weight below follows the same rule.
    mat("pred.embed.weight", H, C, matrix == GGML_TYPE_F32 ? matrix : GGML_TYPE_F16);
    for (int l = 0; l < d.pred_layers; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l);
        // The four parts of an LSTM cell, three gates and the candidate, are stacked in one
        // matrix, so H = 8 gives 32 outputs. Every layer takes H inputs, since the embedding and
        // the layers below all produce H.
        mat(p + ".Wx", H, 4 * H, matrix);
        mat(p + ".Wh", H, 4 * H, matrix);
        vec(p + ".bias", 4 * H, 0.1f);
    }
    // Encoder and predictor outputs are both projected to J so that they can be combined before
    // joint.out maps them to the classes.
    mat("joint.enc.weight", D, J, matrix);
    vec("joint.enc.bias", J, 0.1f);
    mat("joint.pred.weight", H, J, matrix);
    vec("joint.pred.bias", J, 0.1f);
    mat("joint.out.weight", J, C, matrix == GGML_TYPE_F32 ? matrix : GGML_TYPE_F16);
    vec("joint.out.bias", C, 0.1f);
}

}  // namespace gigaam_test
