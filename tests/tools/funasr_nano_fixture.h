// Fun-ASR-Nano model files for tests: the keys, a SANM encoder and an adaptor
// of random weights, a tiny causal decoder under the family's names, and a
// byte-level BPE vocabulary holding the chat pieces.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "lm_fixture.h"
#include "model_writer.h"
#include "sensevoice_fixture.h"
#include "tokenizer_builders.h"

namespace funasr_nano_test {

using vellicor::fixtures::ModelWriter;

// Assembles a tiny Fun-ASR-Nano model: decoder_of supplies the language model, set_keys the
// metadata and tokenizer, and fill_model adds the SANM encoder and the adaptor that takes encoder
// width to decoder width. fill_model must write the decoder before calling set_keys, since both
// set the architecture key. The vocabulary helpers share one id layout, which the decoder's size,
// the end token and the tokenizer's piece order all depend on. Callers vary a file through Dims,
// whose defaults describe a consistent model.
struct Dims {
    int num_mels = 8, lfr_m = 3, lfr_n = 2;
    int d_model = 16, enc_heads = 2, d_ff = 32, kernel = 5, n_blocks = 3, tp_blocks = 1;
    int ad_blocks = 1, pre_ffn = 48, block_ffn = 40, ad_heads = 4;
    int dec_layers = 2, hidden = 32, intermediate = 48, dec_heads = 4, kv_heads = 2, head_dim = 8;
    int max_positions = 512;
    // Enlarges the decoder's vocabulary and the tokenizer by the same count. The extra pieces come
    // last, so the ids before them do not move.
    int extra_vocab = 0;  // plain pieces after the fixture's own
    // Changes the adaptor.encoder_dim key alone. The adaptor.linear1 weight keeps d_model inputs,
    // so another value here gives a file whose key and tensor disagree.
    int enc_dim = -1;     // -1: d_model
    bool low_frame_rate = true, apply_cmvn = false;
    // Stacking lfr_m mel frames gives the input width of the first encoder layer: 8 * 3 = 24.
    int d_input() const { return num_mels * lfr_m; }
};

// Pieces are in the byte-level alphabet, where the leading space of " hello" is part of the piece.
// The list feeds both the tokenizer and the id arithmetic below, so adding a word shifts the
// control ids up by one.
inline std::vector<std::string> words() {
    using vellicor::fixtures::byte_level_text;
    std::vector<std::string> w;
    for (const char *s : {"system", "user", "assistant", " hello", " world"}) w.push_back(byte_level_text(s));
    return w;
}
// The order is fixed by control_id, which takes an index into this list; eos_id relies on
// <|endoftext|> being at index 2.
inline const std::vector<std::string> &controls() {
    static const std::vector<std::string> c = {"<|im_start|>", "<|im_end|>", "<|endoftext|>"};
    return c;
}
// Ids 0 to 255 belong to the single bytes, 256 to 260 to the five words and 261 to 263 to the
// controls, which makes 264 before any extra pieces.
inline int32_t vocab() { return int32_t(256 + words().size() + controls().size()); }
inline int32_t control_id(int i) { return int32_t(256 + words().size()) + i; }
// Gives 256 + 5 + 2 = 263.
inline int32_t eos_id() { return control_id(2); }

inline lm_test::LmFixture decoder_of(const Dims &d, ggml_type matrix, uint32_t seed) {
    lm_test::LmFixture lm =
        lm_test::tied_qk_norm_decoder(d, "stt.funasr_nano.decoder.", vocab() + d.extra_vocab, matrix, seed);
    // Block tensors need the family's own name prefix, so it has to be set before write() is
    // called on the returned fixture.
    lm.block_prefix = "dec.layers.";
    return lm;
}

inline void set_keys(ModelWriter &f, const Dims &d) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "funasr_nano");
    // A negative enc_dim is resolved to d_model here. The adaptor's head width is hidden /
    // ad_heads, 32 / 4 = 8, so ad_heads must divide hidden for the heads to cover the full width.
    const std::pair<const char *, int> u32s[] = {
        {"stt.funasr_nano.encoder.n_blocks", d.n_blocks},
        {"stt.funasr_nano.encoder.tp_blocks", d.tp_blocks},
        {"stt.funasr_nano.encoder.d_model", d.d_model},
        {"stt.funasr_nano.encoder.d_input", d.d_input()},
        {"stt.funasr_nano.encoder.n_heads", d.enc_heads},
        {"stt.funasr_nano.encoder.d_ff", d.d_ff},
        {"stt.funasr_nano.encoder.kernel_size", d.kernel},
        {"stt.funasr_nano.encoder.sanm_shift", 0},
        {"stt.funasr_nano.adaptor.n_blocks", d.ad_blocks},
        {"stt.funasr_nano.adaptor.encoder_dim", d.enc_dim < 0 ? d.d_model : d.enc_dim},
        {"stt.funasr_nano.adaptor.llm_dim", d.hidden},
        {"stt.funasr_nano.adaptor.pre_ffn_dim", d.pre_ffn},
        {"stt.funasr_nano.adaptor.block_ffn_dim", d.block_ffn},
        {"stt.funasr_nano.adaptor.n_heads", d.ad_heads},
        {"stt.funasr_nano.adaptor.d_head", d.hidden / d.ad_heads},
        {"stt.funasr_nano.adaptor.downsample_rate", 1},
        {"stt.frontend.num_mels", d.num_mels},
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", 512},
        {"stt.frontend.win_length", 400},
        {"stt.frontend.hop_length", 160},
        {"stt.frontend.lfr_m", d.lfr_m},
        {"stt.frontend.lfr_n", d.lfr_n},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.funasr_nano.encoder.attention_type", "sanm");
    gguf_set_val_f32(k, "stt.funasr_nano.adaptor.layer_norm_eps", 1e-5f);
    gguf_set_val_str(k, "stt.funasr_nano.adaptor.activation", "relu");
    gguf_set_val_bool(k, "stt.funasr_nano.adaptor.use_low_frame_rate", d.low_frame_rate);
    gguf_set_val_str(k, "stt.funasr_nano.decoder.activation", "silu");
    gguf_set_val_str(k, "stt.frontend.type", "kaldi_fbank_lfr");
    gguf_set_val_str(k, "stt.frontend.window", "hamming");
    gguf_set_val_str(k, "stt.frontend.normalize", "none");
    gguf_set_val_str(k, "stt.frontend.fbank_style", "kaldi_htk");
    gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
    gguf_set_val_bool(k, "stt.frontend.apply_cmvn", d.apply_cmvn);
    // Pieces must be appended as words, controls, then fillers, because vocab() and control_id()
    // compute ids from that order. Swapping the last two would move the controls whenever
    // extra_vocab is above 0.
    vellicor::fixtures::TokenizerKeys t = vellicor::fixtures::byte_level_bpe(words());
    vellicor::fixtures::append_pieces(t, controls(), vellicor::fixtures::kTokenControl);
    vellicor::fixtures::append_pieces(t, vellicor::fixtures::filler_pieces(d.extra_vocab),
                                      vellicor::fixtures::kTokenNormal);
    // Has to precede set_tokenizer, which writes the keys from t.
    t.eos_id = eos_id();
    vellicor::fixtures::set_tokenizer(k, t);
}

// Draws the weight before the bias, with a weight spread of 1 / sqrt(in): 0.25 for 16 inputs.
inline void add_linear(ModelWriter &f, const std::string &name, int64_t in, int64_t out, ggml_type matrix,
                       std::mt19937 &rng) {
    f.add_random(name + ".weight", {in, out}, matrix, 1.0f / std::sqrt(float(in)), rng);
    f.add_random(name + ".bias", {out}, GGML_TYPE_F32, 0.1f, rng);
}

inline void fill_model(ModelWriter &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    decoder_of(d, matrix, seed).write(f);
    set_keys(f, d);  // after the decoder's, whose architecture it replaces
    // The decoder received the seed itself, so this generator starts afresh and the decoder's size
    // does not affect the encoder and adaptor values.
    std::mt19937 rng(seed);
    const int64_t Din = d.d_input(), D = d.d_model, F = d.d_ff, K = d.kernel, H = d.hidden;
    // The first layer stands apart because it alone changes the width, from 24 to 16 with the
    // defaults. It counts as one of n_blocks.
    sensevoice_test::add_sanm_layer(f, "enc.encoders0.0", Din, D, F, K, matrix, conv, rng);
    // Adds the remaining n_blocks - 1 layers, numbered from 0 again: three blocks give
    // encoders0.0, encoders.0 and encoders.1.
    for (int i = 0; i + 1 < d.n_blocks; ++i)
        sensevoice_test::add_sanm_layer(f, "enc.encoders." + std::to_string(i), D, D, F, K, matrix, conv, rng);
    f.add_random("enc.after_norm.weight", {D}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
    f.add_random("enc.after_norm.bias", {D}, GGML_TYPE_F32, 0.1f, rng);
    for (int i = 0; i < d.tp_blocks; ++i)
        sensevoice_test::add_sanm_layer(f, "enc.tp_encoders." + std::to_string(i), D, D, F, K, matrix, conv, rng);
    // Written even when tp_blocks is 0 and the loop above adds nothing.
    f.add_random("enc.tp_norm.weight", {D}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
    f.add_random("enc.tp_norm.bias", {D}, GGML_TYPE_F32, 0.1f, rng);
    add_linear(f, "adaptor.linear1", D, d.pre_ffn, matrix, rng);
    // The second projection ends at the decoder's hidden width, so adaptor output can stand beside
    // token embeddings; the blocks below keep that width.
    add_linear(f, "adaptor.linear2", d.pre_ffn, H, matrix, rng);
    for (int i = 0; i < d.ad_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i);
        f.add_random(p + ".norm_attn.weight", {H}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
        f.add_random(p + ".norm_attn.bias", {H}, GGML_TYPE_F32, 0.1f, rng);
        // All four projections are square, H to H, since the heads split the hidden width between
        // them.
        for (const char *m : {".attn.q", ".attn.k", ".attn.v", ".attn.out"}) add_linear(f, p + m, H, H, matrix, rng);
        f.add_random(p + ".norm_ffn.weight", {H}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
        f.add_random(p + ".norm_ffn.bias", {H}, GGML_TYPE_F32, 0.1f, rng);
        add_linear(f, p + ".ffn.fc1", H, d.block_ffn, matrix, rng);
        // Returns from block_ffn to H, as the residual sum around the feed-forward part needs
        // equal widths.
        add_linear(f, p + ".ffn.fc2", d.block_ffn, H, matrix, rng);
    }
}

}  // namespace funasr_nano_test
