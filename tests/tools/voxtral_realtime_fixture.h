// Voxtral realtime model files for tests: the causal stem, a sliding-window
// encoder, the projector, a tiny decoder with its time conditioning, and a
// unigram vocabulary whose first three pieces are bos, eos and the streaming
// pad; random and seeded.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "lm_fixture.h"
#include "model_writer.h"
#include "tokenizer_builders.h"

namespace voxtral_realtime_test {

using vellicor::fixtures::ModelWriter;

// Sizes that the writers below turn twice into the file, once as metadata keys and once as tensor
// shapes, so both sides agree by construction. The defaults fit together: 2 encoder heads of 8
// give the 16 of d_model, and 2 decoder heads of 8 give the 16 of hidden. The windows,
// audio_length_per_tok and default_delay reach the keys alone and change no tensor.
struct Dims {
    int mels = 8, d_model = 16, enc_heads = 2, enc_head_dim = 8, ffn = 32, enc_layers = 1, enc_window = 24;
    int downsample = 2, audio_length_per_tok = 4;
    int hidden = 16, intermediate = 32, dec_heads = 2, kv_heads = 1, head_dim = 8, dec_layers = 2;
    int dec_window = 256, max_positions = 4096, ada_hidden = 8, default_delay = 30;
    // Audio tokens this many times the unit scale, so that they, not the
    // fed-back token, steer the tiny decoder and its output varies.
    float audio_gain = 8.0f;
};

// These are positions in pieces(), so a change to the head of that list must be repeated here.
constexpr int32_t kBos = 0, kEos = 1, kPad = 2;

// The order fixes the ids: three control pieces at 0 to 2, then 35 word pieces from 3 ("a") to 37
// ("no"), 38 in all.
inline std::vector<std::string> pieces() {
    std::vector<std::string> p = {"<s>", "</s>", "[STREAMING_PAD]"};
    for (const char *w :
         {"a", "b", "c", "d", "e",  "f",  "g",  "h",  "i",  "k",  "l",  "m",  "n",  "o",  "p",  "r",  "s", "t",
          "u", "w", "y", "z", "an", "be", "ca", "do", "el", "fi", "go", "he", "in", "ka", "lo", "mu", "no"}) {
        p.push_back(vellicor::fixtures::kWordStart + w);
    }
    return p;
}
// Counted from the list itself, so that the decoder's size and the embedding rows follow when a
// piece is added.
inline int32_t vocab() { return int32_t(pieces().size()); }

inline void set_keys(ModelWriter &f, const Dims &d) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "voxtral_realtime");
    // Values that must match a tensor are derived, not repeated: projector.input_dim is 16 * 2 =
    // 32, the input width of proj.linear_1, and time.embed_dim is hidden, whose half is the length
    // of inv_freq.
    const std::pair<const char *, int> u32s[] = {
        {"stt.voxtral_realtime.encoder.n_layers", d.enc_layers},
        {"stt.voxtral_realtime.encoder.d_model", d.d_model},
        {"stt.voxtral_realtime.encoder.n_heads", d.enc_heads},
        {"stt.voxtral_realtime.encoder.n_kv_heads", d.enc_heads},
        {"stt.voxtral_realtime.encoder.head_dim", d.enc_head_dim},
        {"stt.voxtral_realtime.encoder.ffn_dim", d.ffn},
        {"stt.voxtral_realtime.encoder.num_mel_bins", d.mels},
        {"stt.voxtral_realtime.encoder.max_position_embeddings", 8192},
        {"stt.voxtral_realtime.encoder.sliding_window", d.enc_window},
        {"stt.voxtral_realtime.projector.downsample_factor", d.downsample},
        {"stt.voxtral_realtime.projector.input_dim", d.d_model * d.downsample},
        {"stt.voxtral_realtime.projector.audio_length_per_tok", d.audio_length_per_tok},
        {"stt.voxtral_realtime.decoder.sliding_window", d.dec_window},
        {"stt.voxtral_realtime.time.default_num_delay_tokens", d.default_delay},
        {"stt.voxtral_realtime.time.embed_dim", d.hidden},
        {"stt.voxtral_realtime.time.ada_hidden", d.ada_hidden},
        {"stt.voxtral_realtime.streaming_pad_token_id", kPad},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_f32(k, "stt.voxtral_realtime.encoder.rope_theta", 1000000.0f);
    gguf_set_val_f32(k, "stt.voxtral_realtime.encoder.rms_norm_eps", 1e-5f);
    // The same base as the 10000.0 in fill_model, where the stored frequencies are computed;
    // change both together.
    gguf_set_val_f32(k, "stt.voxtral_realtime.time.embed_theta", 10000.0f);
    gguf_set_val_str(k, "stt.voxtral_realtime.encoder.hidden_act", "silu");
    gguf_set_val_str(k, "stt.voxtral_realtime.projector.hidden_act", "gelu");
    gguf_set_val_str(k, "stt.voxtral_realtime.decoder.hidden_act", "silu");
    vellicor::fixtures::set_mel_frontend(k, d.mels);
    gguf_set_val_str(k, "stt.frontend.normalize", "global");
    gguf_set_val_f32(k, "stt.frontend.global_log_mel_max", 1.5f);
    vellicor::fixtures::TokenizerKeys t = vellicor::fixtures::sentencepiece(pieces(), {kBos, kEos, kPad}, -1, kEos);
    // Must come before set_tokenizer, which writes the keys from t.
    t.bos_id = kBos;
    vellicor::fixtures::set_tokenizer(k, t);
}

inline lm_test::LmFixture decoder_of(const Dims &d, ggml_type matrix, uint32_t seed) {
    lm_test::LmFixture lm;
    lm.prefix = "stt.voxtral_realtime.decoder.";
    lm.n_layers = d.dec_layers;
    lm.hidden = d.hidden;
    lm.intermediate = d.intermediate;
    lm.n_heads = d.dec_heads;
    lm.n_kv_heads = d.kv_heads;
    lm.head_dim = d.head_dim;
    lm.vocab = vocab();
    lm.max_positions = d.max_positions;
    lm.matrix = matrix;
    lm.qk_norm = false;
    lm.output_head = false;
    // One off the seed of fill_model, so the decoder's own tensors don't repeat the number
    // sequence drawn there.
    lm.seed = seed + 1;
    return lm;
}

// A whole model: matrices in `matrix`, convolution kernels in `conv`.
inline void fill_model(ModelWriter &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    decoder_of(d, matrix, seed).write(f);
    set_keys(f, d);  // after the decoder's, whose architecture it replaces
    // One generator feeds the draws below in turn. Adding, removing or moving a tensor therefore
    // changes the values of those after it for the same seed.
    std::mt19937 rng(seed);
    const int64_t M = d.mels, D = d.d_model, H = int64_t(d.enc_heads) * d.enc_head_dim, F = d.ffn, E = d.hidden;
    // Shapes are in ggml order, input width first. The scale shrinks with the root of that width,
    // 0.25 for 16 inputs and about 0.18 for 32, so that wider sums don't give larger outputs.
    const auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add_random(name, {in, out}, matrix, float(1.0 / std::sqrt(double(in))), rng);
    };
    // Biases and norm weights stay F32 whatever type the matrices take.
    const auto vec = [&](const std::string &name, int64_t n, float scale, float centre) {
        f.add_random(name, {n}, GGML_TYPE_F32, scale, rng, centre);
    };
    // A kernel of width 3 sums 3 * M inputs for one output, hence 1 / sqrt(24), about 0.2, with 8
    // mels.
    f.add_random("enc.conv.0.weight", {3, M, D}, conv, float(1.0 / std::sqrt(3.0 * M)), rng);
    vec("enc.conv.0.bias", D, 0.1f, 0.0f);
    f.add_random("enc.conv.1.weight", {3, D, D}, conv, float(1.0 / std::sqrt(3.0 * D)), rng);
    vec("enc.conv.1.bias", D, 0.1f, 0.0f);
    // Centred on 1, so the norm roughly keeps the scale of what it normalizes.
    vec("enc.final_norm.weight", D, 0.2f, 1.0f);
    for (int l = 0; l < d.enc_layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        vec(b + "norm_attn.weight", D, 0.2f, 1.0f);
        mat(b + "attn.q.weight", D, H);
        vec(b + "attn.q.bias", H, 0.1f, 0.0f);
        // The key projection has no bias, unlike query, value and output.
        mat(b + "attn.k.weight", D, H);
        mat(b + "attn.v.weight", D, H);
        vec(b + "attn.v.bias", H, 0.1f, 0.0f);
        mat(b + "attn.out.weight", H, D);
        vec(b + "attn.out.bias", D, 0.1f, 0.0f);
        vec(b + "norm_ffn.weight", D, 0.2f, 1.0f);
        // Gate and up share a shape because their outputs are multiplied elementwise before down
        // brings them back to D.
        mat(b + "ffn.gate.weight", D, F);
        mat(b + "ffn.up.weight", D, F);
        mat(b + "ffn.down.weight", F, D);
        vec(b + "ffn.down.bias", D, 0.1f, 0.0f);
    }
    // Takes `downsample` encoder frames joined end to end: 2 * 16 = 32 values in, one
    // decoder-width vector out.
    mat("proj.linear_1.weight", D * d.downsample, E);
    // With the default gain the scale is 8 / sqrt(16) = 2, where mat() would have used 0.25.
    f.add_random("proj.linear_2.weight", {E, E}, matrix, float(d.audio_gain / std::sqrt(double(E))), rng);
    for (int l = 0; l < d.dec_layers; ++l) {
        const std::string b = "dec.blocks." + std::to_string(l) + ".";
        // Small residual branches: the audio of each position stays visible
        // at the head.
        const int64_t Q = int64_t(d.dec_heads) * d.head_dim;
        f.add_random(b + "attn.o.weight", {Q, E}, matrix, float(0.3 / std::sqrt(double(Q))), rng);
        f.add_random(b + "ffn.down.weight", {d.intermediate, E}, matrix, float(0.3 / std::sqrt(double(d.intermediate))),
                     rng);
        // A narrow pair per layer, 16 to 8 and back to 16, that carries the time conditioning.
        mat(b + "ada.linear_1.weight", E, d.ada_hidden);
        mat(b + "ada.linear_2.weight", d.ada_hidden, E);
    }
    // One frequency serves a sine and a cosine, so half of hidden is enough; hidden should be
    // even, as the division drops a remainder.
    std::vector<float> inv(size_t(d.hidden / 2));
    // Falls geometrically from 1: with hidden 16, entry 4 is 10000^-0.5 = 0.01.
    for (size_t i = 0; i < inv.size(); ++i) inv[i] = float(std::pow(10000.0, -2.0 * double(i) / d.hidden));
    // The control rows small: a tied head would otherwise keep choosing the
    // token just fed back, and the output would be pads throughout.
    std::vector<float> table(size_t(E) * vocab());
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // i / E is the token's row. With E = 16, entries 0 to 47 belong to ids 0 to 2 and lie within
    // 0.02 of zero; from entry 48 on the range is ten times wider.
    for (size_t i = 0; i < table.size(); ++i) table[i] = unit(rng) * (int32_t(i / size_t(E)) <= kPad ? 0.02f : 0.2f);
    f.add("dec.token_embd.weight", {E, vocab()}, matrix, table);
    f.add("dec.time_embed.inv_freq", {int64_t(inv.size())}, GGML_TYPE_F32, inv);
}

}  // namespace voxtral_realtime_test
