// Cohere model files for tests and benchmarks, on the shared writer: random
// weights of a chosen type, or a decoder rigged so that the transcript is
// known whatever the audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fastconformer_fixture.h"
#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"
#include "test_audio.h"
#include "tokenizer_builders.h"

namespace cohere_test {

// Builds small Cohere speech models in a writer, with seeded values or with a decoder that recites
// a script. fill_model writes the keys, the tokenizer, the encoder and the decoder from one Dims
// value. rig_decoder is meant to run after it with the same Dims: it zeroes the decoder blocks
// already in the writer and writes the embedding, position, norm and bias tensors again. Token ids
// are indices into pieces(), and endless_script draws its ids from the word part of that list.
struct Dims {
    // Row lengths are multiples of 32 so that Q8_0 fits; Q4_K needs 256.
    int enc_layers = 2, d_model = 32, enc_heads = 2, d_ff = 64, conv_kernel = 3, channels = 2;
    // Goes into a key only; no tensor here is sized by it.
    int pos_emb_max_len = 256;
    // hidden has to be a multiple of dec_heads, 32 / 4 = 8 per head. inner is a row length as
    // well, in ff.dense_out, so it too must fit the block size of a quantized type. max_seq_len is
    // the number of rows in the position table.
    int dec_layers = 2, hidden = 32, dec_heads = 4, inner = 64, max_seq_len = 128;
    int num_mels = 128, factor = 8;
    std::string activation = "relu";
    int extra_vocab = 0;  // word pieces past the fixed vocabulary
};

// The vocabulary: specials, the prompt pieces, then words.
inline const std::vector<std::string> &pieces() {
    // The order fixes the ids, and several numbers elsewhere depend on it: kEos, kFirstWord, the
    // start token 4 and the word start 2 in fill_model. The word-start bytes are kept apart from
    // the word because a hex escape would otherwise run on into letters such as the "c" of "cat".
    static const std::vector<std::string> p = {"<unk>",
                                               "<|endoftext|>",
                                               "\xE2\x96\x81",
                                               "<|startofcontext|>",
                                               "<|startoftranscript|>",
                                               "<|emo:undefined|>",
                                               "<|en|>",
                                               "<|de|>",
                                               "<|pnc|>",
                                               "<|noitn|>",
                                               "<|notimestamp|>",
                                               "<|nodiarize|>",
                                               "\xE2\x96\x81"
                                               "hello",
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
                                               "\xE2\x96\x81"
                                               "a",
                                               "\xE2\x96\x81"
                                               "dog",
                                               "\xE2\x96\x81"
                                               "ran",
                                               "."};
    return p;
}
constexpr int32_t kEos = 1;
// Index of the first whole word, "hello" with its word start. Ids below it are control pieces
// except the bare word start at 2.
constexpr int32_t kFirstWord = 12;
// Searches the fixed pieces only and gives -1 when there is no match; check for that before using
// the id in a script, where it serves as a column index.
inline int32_t piece_id(const std::string &piece) {
    for (size_t i = 0; i < pieces().size(); ++i)
        if (pieces()[i] == piece) return int32_t(i);
    return -1;
}

using vellicor::fixtures::round_trip;
using CohereFile = vellicor::fixtures::ModelWriter;
using Tensor = vellicor::fixtures::WriterTensor;

// Random weights; matrices in `matrix` (F32, F16, Q8_0 or Q4_K), convolution
// kernels in `conv` (F32 or F16), the rest F32.
inline void fill_model(CohereFile &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "cohere_asr");
    // The last entry is a literal index into pieces(): 4 is "<|startoftranscript|>", and it has to
    // follow if the list is reordered.
    const std::pair<const char *, int> u32s[] = {
        {"stt.cohere.encoder.n_layers", d.enc_layers},
        {"stt.cohere.encoder.d_model", d.d_model},
        {"stt.cohere.encoder.n_heads", d.enc_heads},
        {"stt.cohere.encoder.d_ff", d.d_ff},
        {"stt.cohere.encoder.conv_kernel", d.conv_kernel},
        {"stt.cohere.encoder.subsampling_factor", d.factor},
        {"stt.cohere.encoder.subsampling_channels", d.channels},
        {"stt.cohere.encoder.pos_emb_max_len", d.pos_emb_max_len},
        {"stt.cohere.decoder.n_layers", d.dec_layers},
        {"stt.cohere.decoder.hidden_size", d.hidden},
        {"stt.cohere.decoder.n_heads", d.dec_heads},
        {"stt.cohere.decoder.inner_size", d.inner},
        {"stt.cohere.decoder.max_seq_len", d.max_seq_len},
        {"stt.cohere.decoder_start_token_id", 4},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.cohere.decoder.activation", d.activation.c_str());
    vellicor::fixtures::set_mel_frontend(k, d.num_mels);

    std::vector<std::string> p = pieces();
    // Here the escape and the letter can share a literal, as "w" is not a hex digit. The extra
    // pieces come last and so leave the fixed ids alone; the first one gets id 24.
    for (int i = 0; i < d.extra_vocab; ++i) p.push_back("\xE2\x96\x81w" + std::to_string(i));
    // The specials and prompt pieces are control pieces; the bare word start is not.
    std::vector<int32_t> control;
    // Marks 11 of the first 12 ids. The unknown piece is among them, besides being passed on as
    // the unknown id 0.
    for (int32_t i = 0; i < kFirstWord; ++i)
        if (i != 2) control.push_back(i);
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(p, control, 0, kEos));

    std::mt19937 rng(seed);
    // Draws uniformly around the centre: scale 0.2 and centre 1 give values from 0.8 to 1.2. All
    // decoder tensors take from the same generator in the order of the calls below, so adding or
    // moving one changes the values of those after it for a given seed.
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) {
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> v(n);
        for (float &x : v) x = centre + dist(rng);
        return v;
    };
    // V counts the extended list, extra pieces included, so the embedding and the head bias match
    // the tokenizer.
    const int64_t D = d.d_model, E = d.hidden, I = d.inner, L = d.max_seq_len, V = int64_t(p.size());
    // The row length comes first, as ggml orders dimensions, and is what a quantized type's block
    // size has to divide. The scale falls with the fan-in, to about 0.18 for 32 inputs, so that
    // outputs keep a similar size at any width.
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add(name, {in, out}, matrix, rnd(size_t(in * out), 1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    vellicor::fixtures::FastConformerShape enc;
    // The band count is an integer division, 128 / 8 = 16, so num_mels should be a multiple of
    // factor.
    enc.layers = d.enc_layers, enc.d_model = d.d_model, enc.heads = d.enc_heads, enc.d_ff = d.d_ff;
    enc.conv_kernel = d.conv_kernel, enc.channels = d.channels, enc.subsampled_mels = d.num_mels / d.factor;
    vellicor::fixtures::add_fastconformer_encoder(f, enc, matrix, conv, rng);
    // Takes encoder states from d_model to the decoder's width. It is written even when the two
    // are equal.
    mat("enc_dec_proj.weight", D, E);
    vec("enc_dec_proj.bias", E, 0.1f);
    // The vocabulary is the second dimension, so its size is free of the block rule. No separate
    // head matrix is written, only head.bias.
    f.add("dec.embed.token.weight", {E, V}, matrix, rnd(size_t(E * V), 1.0f));
    f.add("dec.embed.pos_enc", {E, L}, GGML_TYPE_F32, rnd(size_t(E * L), 0.5f));
    vec("dec.embed.norm.weight", E, 0.2f, 1.0f);
    vec("dec.embed.norm.bias", E, 0.1f);
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_self", "norm_cross", "norm_ff"}) {
            vec(b + n + ".weight", E, 0.2f, 1.0f);
            vec(b + n + ".bias", E, 0.1f);
        }
        // Both attentions have square matrices of the decoder's width; cross-attention can use
        // them because the encoder states have already been projected to it.
        for (const char *a : {"self_attn", "cross_attn"}) {
            for (const char *x : {"q", "k", "v", "out"}) {
                mat(b + a + "." + x + ".weight", E, E);
                vec(b + a + "." + x + ".bias", E, 0.1f);
            }
        }
        mat(b + "ff.dense_in.weight", E, I);
        vec(b + "ff.dense_in.bias", I, 0.1f);
        mat(b + "ff.dense_out.weight", I, E);
        vec(b + "ff.dense_out.bias", E, 0.1f);
    }
    vec("dec.final_norm.weight", E, 0.2f, 1.0f);
    vec("dec.final_norm.bias", E, 0.1f);
    vec("head.bias", V, 0.1f);
}

// A decoder that answers `script` then end-of-text whatever the audio: blocks
// zeroed, one-hot token embeddings, and the position table pointing at the
// token to emit after each position. Needs hidden >= the vocabulary size.
inline void rig_decoder(CohereFile &f, const Dims &d, const std::vector<int32_t> &script, bool end = true) {
    const int64_t E = d.hidden, L = d.max_seq_len, V = int64_t(pieces().size());
    // With weights and biases at zero the attention and feed-forward parts add nothing.
    // Cross-attention is one of them, so the audio no longer reaches the output and the encoder
    // can stay random.
    for (Tensor &t : f.tensors()) {
        if (t.name.rfind("dec.blocks.", 0) == 0) std::fill(t.values.begin(), t.values.end(), 0.0f);
    }
    std::vector<float> emb(size_t(E * V), 0.0f);
    // Column v of row v holds the single 1, so the row must be at least as wide as the vocabulary:
    // the 24 fixed pieces fit the default width of 32.
    for (int64_t v = 0; v < V; ++v) emb[size_t(v * E + v)] = 1.0f;
    f.add("dec.embed.token.weight", {E, V}, GGML_TYPE_F32, emb);
    std::vector<float> pos(size_t(E * L), 0.0f);
    const int64_t first = 9;  // the last prompt position answers the first token
    // Runs one step past the script to place end-of-text. For script {12, 13}, row 9 points at 12,
    // row 10 at 13 and row 11 at kEos.
    for (size_t i = 0; i <= script.size(); ++i) {
        const int64_t p = first + int64_t(i);
        // Entries past the table are dropped without notice, end-of-text among them. Of 128 rows,
        // 119 are left from position 9 on, so a script of 119 tokens or more never gets its end
        // row.
        if (p >= L) break;
        // Leaves the rows after the script at zero, so nothing there points to end-of-text.
        if (i == script.size() && !end) break;
        const int32_t target = i < script.size() ? script[i] : kEos;
        // The input token contributes 1 in its own column, so 8 in the target's column wins
        // whichever token was fed in.
        pos[size_t(p * E + target)] = 8.0f;
    }
    f.add("dec.embed.pos_enc", {E, L}, GGML_TYPE_F32, pos);
    // Norms with weight 1 and bias 0 keep the order of the columns, so the target is still the
    // largest after them.
    for (const char *n : {"dec.embed.norm", "dec.final_norm"}) {
        f.add(std::string(n) + ".weight", {E}, GGML_TYPE_F32, std::vector<float>(size_t(E), 1.0f));
        f.add(std::string(n) + ".bias", {E}, GGML_TYPE_F32, std::vector<float>(size_t(E), 0.0f));
    }
    // Zero, so that no token is preferred apart from what the position table says.
    f.add("head.bias", {V}, GGML_TYPE_F32, std::vector<float>(size_t(V), 0.0f));
}

// Pseudo-random word ids with no repeating tail.
inline std::vector<int32_t> endless_script(size_t n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::vector<int32_t> s(n);
    const int32_t words = int32_t(pieces().size()) - kFirstWord;
    // Takes the raw generator output modulo 12, giving ids 12 to 23. The standard fixes the output
    // of mt19937 but not that of its distributions, so a seed gives the same script with any
    // standard library.
    for (size_t i = 0; i < n; ++i) s[i] = kFirstWord + int32_t(rng() % uint32_t(words));
    return s;
}

using vellicor::fixtures::test_audio;

}  // namespace cohere_test
