// Streaming Moonshine model files for tests: random weights of a chosen
// type, or a decoder rigged so that the transcript is known.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"
#include "moonshine_fixture.h"
#include "tokenizer_builders.h"

namespace moonshine_streaming_test {

using moonshine_test::kEos;
using moonshine_test::kRigged;
using moonshine_test::kStart;
using moonshine_test::kUnk;
using moonshine_test::pieces;
using File = vellicor::fixtures::ModelWriter;

// Builds a small streaming speech model in a ModelWriter, with separate encoder and decoder widths
// and an adapter between them. fill_model turns Dims into keys, tokenizer and seeded random
// tensors, in that order; rig_decoder then overwrites the final norm to fix the output. The
// vocabulary and its ids come from the offline fixture, so a change to pieces() there changes
// these models too.
struct Dims {
    int enc_d = 16, enc_layers = 2, enc_heads = 2, enc_head_dim = 8, enc_ffn = 32, frame_len = 8;
    // Two entries per encoder layer, so its length must follow enc_layers: here layer 0 has (4, 1)
    // and layer 1 has (3, 2).
    std::vector<int32_t> windows = {4, 1, 3, 2};  // (left, right) per layer
    int dec_d = 16, dec_layers = 1, dec_heads = 2, dec_ffn = 24, max_positions = 64;
    float rotary = 0.8f;
    int pad_heads_to = 0;
    // When off, no tensor maps the encoder's width to the decoder's, so enc_d and dec_d must be
    // equal, as the defaults are.
    bool proj = false;
    // "." ends the random decoders' transcripts within their caps.
    int eos = 10;
};

// `matrix` is the type of the linear, embedding and position tables, `conv` that of the two
// convolution kernels; biases and norms stay F32. Tensors already in f under other names remain,
// while those of the same name are replaced.
inline void fill_model(File &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "moonshine_streaming");
    const int V = int(pieces().size());
    const std::string p = "stt.moonshine_streaming.";
    // The decoder's head size is an integer quotient, 16 / 2 = 8, so dec_heads should divide
    // dec_d. The end token here is d.eos, whereas the tokenizer below is given kEos.
    const std::pair<std::string, int> u32s[] = {
        {p + "encoder.n_layers", d.enc_layers},
        {p + "encoder.d_model", d.enc_d},
        {p + "encoder.n_heads", d.enc_heads},
        {p + "encoder.head_dim", d.enc_head_dim},
        {p + "encoder.ffn_dim", d.enc_ffn},
        {p + "encoder.frame_len", d.frame_len},
        {p + "decoder.n_layers", d.dec_layers},
        {p + "decoder.d_model", d.dec_d},
        {p + "decoder.n_heads", d.dec_heads},
        {p + "decoder.head_dim", d.dec_d / d.dec_heads},
        {p + "decoder.ffn_dim", d.dec_ffn},
        {p + "decoder.vocab_size", V},
        {p + "decoder.max_position_embeddings", d.max_positions},
        {p + "bos_token_id", kStart},
        {p + "eos_token_id", d.eos},
        {p + "pad_token_id", kUnk},
        {p + "decoder_start_token_id", kStart},
        {"stt.frontend.sample_rate", 16000},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key.c_str(), uint32_t(v));
    gguf_set_val_str(k, (p + "encoder.activation").c_str(), "gelu");
    gguf_set_val_str(k, (p + "decoder.activation").c_str(), "silu");
    // 16 samples make a millisecond at 16000 Hz, so 8 samples are 0.5 ms; the cast comes before
    // the division to keep that half.
    gguf_set_val_f32(k, (p + "encoder.frame_ms").c_str(), float(d.frame_len) / 16.0f);
    gguf_set_val_f32(k, (p + "partial_rotary_factor").c_str(), d.rotary);
    gguf_set_val_bool(k, (p + "adapter_has_proj").c_str(), d.proj);
    if (d.pad_heads_to > 0) gguf_set_val_u32(k, (p + "pad_head_dim_to_multiple_of").c_str(), uint32_t(d.pad_heads_to));
    gguf_set_arr_data(k, (p + "encoder.sliding_windows").c_str(), GGUF_TYPE_INT32, d.windows.data(), d.windows.size());
    gguf_set_val_str(k, "stt.frontend.type", "raw");
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(pieces(), {1, 2}, kUnk, kEos));

    std::mt19937 rng(seed);
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) {
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> v(n);
        for (float &x : v) x = centre + dist(rng);
        return v;
    };
    // H is the width of all encoder heads together. It need not equal E, so the attention matrices
    // go from E to H and the output matrix back from H to E.
    const int64_t E = d.enc_d, H = int64_t(d.enc_heads) * d.enc_head_dim, D = d.dec_d, L = d.frame_len;
    auto mat = [&](const std::string &name, int64_t in, int64_t out, float scale = 1.0f) {
        f.add(name, {in, out}, matrix, rnd(size_t(in * out), scale / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    // A fixed value, which takes no draw from rng.
    f.add("enc.embedder.comp.log_k", {1}, GGML_TYPE_F32, {0.3f});
    mat("enc.embedder.linear.weight", L, E);
    // Channels go from E to 2E and back. Rows are 5 long, the kernel's width, so `conv` must be a
    // type without blocks, such as F32 or F16.
    f.add("enc.embedder.conv1.weight", {5, E, 2 * E}, conv, rnd(size_t(5 * E * 2 * E), 1.0f / std::sqrt(5.0f * E)));
    vec("enc.embedder.conv1.bias", 2 * E, 0.1f);
    f.add("enc.embedder.conv2.weight", {5, 2 * E, E}, conv, rnd(size_t(5 * 2 * E * E), 1.0f / std::sqrt(10.0f * E)));
    vec("enc.embedder.conv2.bias", E, 0.1f);
    vec("enc.final_norm.weight", E, 0.2f, 1.0f);
    for (int i = 0; i < d.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        vec(b + "norm_attn.weight", E, 0.2f, 1.0f);
        for (const char *x : {"q", "k", "v"}) mat(b + "attn." + x + ".weight", E, H);
        mat(b + "attn.out.weight", H, E);
        vec(b + "norm_ffn.weight", E, 0.2f, 1.0f);
        mat(b + "ffn.fc1.weight", E, d.enc_ffn);
        vec(b + "ffn.fc1.bias", d.enc_ffn, 0.1f);
        mat(b + "ffn.fc2.weight", d.enc_ffn, E);
        vec(b + "ffn.fc2.bias", E, 0.1f);
    }
    f.add("adapter.pos_emb.weight", {E, d.max_positions}, matrix, rnd(size_t(E * d.max_positions), 0.5f));
    // Turning proj on takes E * D draws before the decoder's tensors, so the same seed then gives
    // the decoder other weights.
    if (d.proj) mat("adapter.proj.weight", E, D);
    f.add("dec.token_embd.weight", {D, V}, matrix, rnd(size_t(D * V), 0.1f));
    vec("dec.final_norm.weight", D, 0.2f, 1.0f);
    // An output matrix apart from the token table. The factor of 3 widens its values to 0.75
    // either way at a width of 16, which spreads the logits further apart.
    mat("dec.lm_head.weight", D, V, 3.0f);
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_self", "norm_cross", "norm_ffn"}) vec(b + n + ".weight", D, 0.2f, 1.0f);
        for (const char *a : {"self_attn", "cross_attn"})
            for (const char *x : {"q", "k", "v", "out"}) mat(b + a + "." + x + ".weight", D, D);
        // Gated feed-forward: fc1 gives two halves of dec_ffn, and fc2 reads their product.
        mat(b + "ffn.fc1.weight", D, 2 * d.dec_ffn);
        vec(b + "ffn.fc1.bias", 2 * d.dec_ffn, 0.1f);
        mat(b + "ffn.fc2.weight", d.dec_ffn, D);
        vec(b + "ffn.fc2.bias", D, 0.1f);
    }
}

// Every logit zero, so ggml's argmax picks the highest id, kRigged, at every step.
inline void rig_decoder(File &f, const Dims &d) {
    // Call after fill_model with the same dec_d. The zero norm feeds zeros to dec.lm_head, which
    // has no bias, so its random weights do not matter. With the default eos of 10 the end token
    // is never picked; an eos of 11 would be picked at once.
    f.find("dec.final_norm.weight")->values.assign(size_t(d.dec_d), 0.0f);
}

}  // namespace moonshine_streaming_test
