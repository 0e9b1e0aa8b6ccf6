// Canary-Qwen model files for tests: a FastConformer encoder and its
// projection, a tiny causal decoder under the family's keys, and a
// byte-level BPE vocabulary holding the chat pieces, random and seeded.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fastconformer_fixture.h"
#include "ggml.h"
#include "gguf.h"
#include "lm_fixture.h"
#include "model_writer.h"
#include "tokenizer_builders.h"

namespace canary_qwen_test {

using vellicor::fixtures::ModelWriter;

// Builds a small Canary-Qwen model in a writer, with seeded values throughout. fill_model writes
// the decoder with its keys, then this family's keys and tokenizer, then the encoder and the
// projection that joins the two. Token ids follow from the vocabulary's order: 256 byte pieces,
// the words, the control pieces, then the fillers. The id helpers compute from that order and
// set_keys appends in it, so the two have to change together. Some Dims fields take sentinel
// values, which let a test leave out a key or make it disagree with the rest.
struct Dims {
    // d_model is the row length of the projection matrix, so it has to fit the block size of the
    // matrix type: 32 for Q8_0, 256 for Q4_K.
    int enc_layers = 1, d_model = 32, enc_heads = 2, d_ff = 64, conv_kernel = 3, channels = 4;
    // The defaults agree with each other: 4 heads of head_dim 16 make the hidden width of 64, and
    // with 2 key/value heads each one serves two query heads.
    int dec_layers = 2, hidden = 64, intermediate = 96, dec_heads = 4, kv_heads = 2, head_dim = 16;
    int max_positions = 512;
    int extra_vocab = 0;  // plain pieces after the fixture's own
    int factor = 8, num_mels = 128;
    // A positive value sets both the key and the width of the projection, while the decoder keeps
    // `hidden`; a value other than `hidden` thus gives a file whose two halves differ in width.
    int output_dim = -1;   // -1: the decoder's width; 0: the key left out
    // Zero or more is written as given, narrowed to 32 bits, even if it names another piece or
    // none.
    int64_t locator = -1;  // -1: the "<|audio|>" piece
};

// The words the chat template spells, as the byte-level table writes them.
inline std::vector<std::string> words() {
    using vellicor::fixtures::byte_level_text;
    std::vector<std::string> w;
    // The leading space belongs to the piece: in a byte-level vocabulary " the" and "the" are
    // different tokens.
    for (const char *s : {"user", "assistant", "Transcribe", " the", " following", " hello", " world"})
        w.push_back(byte_level_text(s));
    return w;
}
// The order matters: eos_id() and audio_id() pick entries 2 and 3 by index.
inline const std::vector<std::string> &controls() {
    static const std::vector<std::string> c = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<|audio|>"};
    return c;
}
// 256 + 7 + 4 = 267 pieces, the fillers of extra_vocab not counted.
inline int32_t vocab() { return int32_t(256 + words().size() + controls().size()); }
// Control pieces follow the bytes and the words, so the first has id 256 + 7 = 263, end-of-text
// 265 and the audio piece 266. A new word moves them all up by one.
inline int32_t control_id(int i) { return int32_t(256 + words().size()) + i; }
inline int32_t eos_id() { return control_id(2); }
inline int32_t audio_id() { return control_id(3); }

inline lm_test::LmFixture decoder_of(const Dims &d, ggml_type matrix, uint32_t seed) {
    // The fillers are added to the size here, so that the token table covers the ids set_keys
    // appends after the control pieces.
    return lm_test::tied_qk_norm_decoder(d, "stt.canary_qwen.decoder.", vocab() + d.extra_vocab, matrix, seed);
}

inline vellicor::fixtures::FastConformerShape encoder_of(const Dims &d) {
    vellicor::fixtures::FastConformerShape e;
    e.layers = d.enc_layers, e.d_model = d.d_model, e.heads = d.enc_heads, e.d_ff = d.d_ff;
    // Integer division, 128 / 8 = 16 bands; num_mels should be a multiple of factor.
    e.conv_kernel = d.conv_kernel, e.channels = d.channels, e.subsampled_mels = d.num_mels / d.factor;
    return e;
}

inline void set_keys(ModelWriter &f, const Dims &d) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "canary_qwen");
    const std::pair<const char *, int> u32s[] = {
        {"stt.canary_qwen.encoder.n_layers", d.enc_layers},
        {"stt.canary_qwen.encoder.d_model", d.d_model},
        {"stt.canary_qwen.encoder.n_heads", d.enc_heads},
        {"stt.canary_qwen.encoder.d_ff", d.d_ff},
        {"stt.canary_qwen.encoder.conv_kernel", d.conv_kernel},
        {"stt.canary_qwen.encoder.subsampling_factor", d.factor},
        {"stt.canary_qwen.encoder.subsampling_channels", d.channels},
        {"stt.canary_qwen.encoder.pos_emb_max_len", 5000},
        {"stt.frontend.num_mels", d.num_mels},
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", 512},
        {"stt.frontend.win_length", 400},
        {"stt.frontend.hop_length", 160},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    // Zero skips the key but not the projection, which fill_model then gives the decoder's width.
    if (d.output_dim != 0)
        gguf_set_val_u32(k, "stt.canary_qwen.perception.output_dim",
                         uint32_t(d.output_dim < 0 ? d.hidden : d.output_dim));
    gguf_set_val_i32(k, "stt.canary_qwen.perception.audio_locator_id", int32_t(d.locator < 0 ? audio_id() : d.locator));
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "per_feature");
    gguf_set_val_str(k, "stt.frontend.pad_mode", "constant");
    // No random noise on the signal, so the features repeat exactly.
    gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.pre_emphasis", 0.97f);
    gguf_set_val_f32(k, "stt.frontend.f_min", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.f_max", 8000.0f);
    vellicor::fixtures::TokenizerKeys t = vellicor::fixtures::byte_level_bpe(words());
    // The control pieces have to come before the fillers, or control_id() would point at filler
    // pieces. With extra_vocab = 3 the fillers take ids 267 to 269.
    vellicor::fixtures::append_pieces(t, controls(), vellicor::fixtures::kTokenControl);
    vellicor::fixtures::append_pieces(t, vellicor::fixtures::filler_pieces(d.extra_vocab),
                                      vellicor::fixtures::kTokenNormal);
    t.eos_id = eos_id();
    vellicor::fixtures::set_tokenizer(k, t);
}

// A whole model: matrices in `matrix`, convolution kernels in `conv`.
inline void fill_model(ModelWriter &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    decoder_of(d, matrix, seed).write(f);
    set_keys(f, d);  // after the decoder's, whose architecture it replaces
    // Seeded afresh rather than carried on from the decoder, so a change to the decoder's layers
    // leaves the encoder's weights as they were.
    std::mt19937 rng(seed);
    vellicor::fixtures::add_fastconformer_encoder(f, encoder_of(d), matrix, conv, rng);
    // The same reading of output_dim as in set_keys: negative and zero both fall back to the
    // decoder's width, so the matrix matches the key whenever the key is written.
    const int64_t O = d.output_dim > 0 ? d.output_dim : d.hidden;
    f.add("enc.proj.weight", {d.d_model, O}, matrix,
          vellicor::fixtures::uniform_values(rng, size_t(d.d_model * O), 1.0f / std::sqrt(float(d.d_model))));
    f.add("enc.proj.bias", {O}, GGML_TYPE_F32, vellicor::fixtures::uniform_values(rng, size_t(O), 0.1f));
}

}  // namespace canary_qwen_test
