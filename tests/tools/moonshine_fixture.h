// Moonshine model files for tests: random weights of a chosen type, or a
// decoder rigged so that the transcript is known whatever the audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"
#include "tokenizer_builders.h"

namespace moonshine_test {

// Builds a small speech model in a ModelWriter: the sizes in Dims become both the metadata keys
// and the tensor shapes, so the two agree. fill_model writes the keys and the tokenizer first,
// then draws the encoder and decoder weights from one seeded generator and hands them to the
// writer, which rounds them through their type. rig_decoder runs after it and overwrites a single
// tensor to fix the output. Nothing reaches disk here; the caller calls write on the writer.
struct Dims {
    int d_model = 16, enc_layers = 1, enc_heads = 2, enc_ffn = 32;
    int dec_layers = 1, dec_heads = 2, dec_ffn = 24, max_positions = 32;
    // Kernel and stride of the three stem convolutions, with c1 the channels between the second
    // and third. The strides multiply: 4 * 2 * 2 = 16 samples per encoder step, which is 1 ms at
    // 16000 Hz.
    int c1 = 12, k0 = 8, s0 = 4, k1 = 3, s1 = 2, k2 = 3, s2 = 2;
    float rotary = 0.75f;
    int pad_heads_to = 0;  // 0: the key is not written
};

// The vocabulary: the specials, then words; the last one is what a rigged
// decoder emits.
inline const std::vector<std::string> &pieces() {
    // The word marker U+2581 stands in a literal of its own because a hex escape takes in every
    // hex digit after it: joined to "cat", the escape would swallow the c and the a. Pieces
    // without the marker continue the word before, so "cat" then "s" reads "cats".
    static const std::vector<std::string> p = {"<unk>",
                                               "<s>",
                                               "</s>",
                                               "\xE2\x96\x81"
                                               "world",
                                               "\xE2\x96\x81"
                                               "the",
                                               "\xE2\x96\x81"
                                               "cat",
                                               "s",
                                               "\xE2\x96\x81"
                                               "sat",
                                               "\xE2\x96\x81"
                                               "on",
                                               "\xE2\x96\x81"
                                               "mat",
                                               ".",
                                               "\xE2\x96\x81"
                                               "hello"};
    return p;
}
// Positions in pieces(), to be kept in step with it: kRigged must stay the index of the last
// piece, 11 of 12.
constexpr int32_t kUnk = 0, kStart = 1, kEos = 2, kRigged = 11;

using MoonshineFile = vellicor::fixtures::ModelWriter;

// Random weights; matrices in `matrix`, the stem's kernels in `conv` (F32 or
// F16), the rest F32.
inline void fill_model(MoonshineFile &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "moonshine");
    const int V = int(pieces().size());
    const std::pair<const char *, int> u32s[] = {
        {"stt.moonshine.encoder.n_layers", d.enc_layers},
        {"stt.moonshine.encoder.d_model", d.d_model},
        {"stt.moonshine.encoder.n_heads", d.enc_heads},
        {"stt.moonshine.encoder.ffn_dim", d.enc_ffn},
        {"stt.moonshine.decoder.n_layers", d.dec_layers},
        {"stt.moonshine.decoder.d_model", d.d_model},
        {"stt.moonshine.decoder.n_heads", d.dec_heads},
        {"stt.moonshine.decoder.ffn_dim", d.dec_ffn},
        {"stt.moonshine.decoder.vocab_size", V},
        {"stt.moonshine.decoder.max_position_embeddings", d.max_positions},
        {"stt.moonshine.bos_token_id", kStart},
        {"stt.moonshine.eos_token_id", kEos},
        {"stt.moonshine.pad_token_id", 0},
        {"stt.moonshine.decoder_start_token_id", kStart},
        {"stt.frontend.sample_rate", 16000},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.moonshine.encoder.activation", "gelu");
    gguf_set_val_str(k, "stt.moonshine.decoder.activation", "silu");
    gguf_set_val_str(k, "stt.frontend.type", "raw");
    gguf_set_val_f32(k, "stt.moonshine.partial_rotary_factor", d.rotary);
    if (d.pad_heads_to > 0) gguf_set_val_u32(k, "stt.moonshine.pad_head_dim_to_multiple_of", uint32_t(d.pad_heads_to));
    // Output channels of each convolution, 16, 12, 16 by default; they must match the last
    // dimension of the enc.conv weights below.
    const uint32_t channels[] = {uint32_t(d.d_model), uint32_t(d.c1), uint32_t(d.d_model)};
    const uint32_t kernels[] = {uint32_t(d.k0), uint32_t(d.k1), uint32_t(d.k2)};
    const uint32_t strides[] = {uint32_t(d.s0), uint32_t(d.s1), uint32_t(d.s2)};
    gguf_set_arr_data(k, "stt.moonshine.conv_stem.channels", GGUF_TYPE_UINT32, channels, 3);
    gguf_set_arr_data(k, "stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_UINT32, kernels, 3);
    gguf_set_arr_data(k, "stt.moonshine.conv_stem.strides", GGUF_TYPE_UINT32, strides, 3);
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(pieces(), {1, 2}, kUnk, kEos));

    // One generator serves all the tensors in the order they are added, so a tensor inserted or
    // moved changes the values of those after it. The draws are floats taken before any rounding:
    // the same seed and Dims start from the same values whatever the matrix type.
    std::mt19937 rng(seed);
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) {
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> v(n);
        for (float &x : v) x = centre + dist(rng);
        return v;
    };
    const int64_t D = d.d_model;
    // ggml puts the row length first, so a row holds `in` values. A block type needs `in` to be a
    // multiple of its block: the default width of 16 suits F32, F16 and BF16, but Q8_0 with its
    // blocks of 32 makes encode_rows throw, so such tests must raise d_model and both ffn sizes.
    // Dividing by sqrt(in) keeps sums over a row near unit size; 16 inputs give values within
    // 0.25.
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add(name, {in, out}, matrix, rnd(size_t(in * out), 1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    f.add("enc.conv.0.weight", {d.k0, 1, D}, conv, rnd(size_t(d.k0 * D), 1.0f / std::sqrt(float(d.k0))));
    // Kernel, input channels, output channels. The scale counts all inputs of one output, 3 * 16 =
    // 48, which gives about 0.144.
    f.add("enc.conv.1.weight", {d.k1, D, d.c1}, conv, rnd(size_t(d.k1 * D * d.c1), 1.0f / std::sqrt(float(d.k1 * D))));
    vec("enc.conv.1.bias", d.c1, 0.1f);
    f.add("enc.conv.2.weight", {d.k2, d.c1, D}, conv,
          rnd(size_t(d.k2 * d.c1 * D), 1.0f / std::sqrt(float(d.k2 * d.c1))));
    vec("enc.conv.2.bias", D, 0.1f);
    vec("enc.conv.norm.weight", D, 0.2f, 1.0f);
    vec("enc.conv.norm.bias", D, 0.1f);
    vec("enc.final_norm.weight", D, 0.2f, 1.0f);
    for (int i = 0; i < d.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        vec(b + "norm_attn.weight", D, 0.2f, 1.0f);
        for (const char *x : {"q", "k", "v", "out"}) mat(b + "attn." + x + ".weight", D, D);
        vec(b + "norm_ffn.weight", D, 0.2f, 1.0f);
        mat(b + "ffn.fc1.weight", D, d.enc_ffn);
        vec(b + "ffn.fc1.bias", d.enc_ffn, 0.1f);
        mat(b + "ffn.fc2.weight", d.enc_ffn, D);
        vec(b + "ffn.fc2.bias", D, 0.1f);
    }
    // Small token rows: the attention over the audio, not the fed token, picks the next one.
    f.add("dec.token_embd.weight", {D, V}, matrix, rnd(size_t(D * V), 0.1f));
    vec("dec.final_norm.weight", D, 0.2f, 1.0f);
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_self", "norm_cross", "norm_ffn"}) vec(b + n + ".weight", D, 0.2f, 1.0f);
        for (const char *a : {"self_attn", "cross_attn"})
            for (const char *x : {"q", "k", "v", "out"}) mat(b + a + "." + x + ".weight", D, D);
        // Twice dec_ffn comes out but fc2 takes only dec_ffn: the feed-forward is gated, one half
        // multiplying the other, so 48 values become 24.
        mat(b + "ffn.fc1.weight", D, 2 * d.dec_ffn);
        vec(b + "ffn.fc1.bias", 2 * d.dec_ffn, 0.1f);
        mat(b + "ffn.fc2.weight", d.dec_ffn, D);
        vec(b + "ffn.fc2.bias", D, 0.1f);
    }
}

// The decoder made independent of the audio and the past: a zero final norm
// leaves every logit zero, and ggml's argmax gives a tie to the highest id,
// kRigged ("hello"), at every step.
inline void rig_decoder(MoonshineFile &f, const Dims &d) {
    // Needs fill_model first, with the same d_model, since the tensor must exist and keep its
    // size. Being F32 it has no kept bytes, so the edited values are what write puts out. The end
    // token is 2, not kRigged, so decoding runs until some length limit stops it.
    f.find("dec.final_norm.weight")->values.assign(size_t(d.d_model), 0.0f);
}

}  // namespace moonshine_test
