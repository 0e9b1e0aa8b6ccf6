// Qwen3-ASR model files for tests: the chunked convolutional encoder and
// its projector, a tiny causal decoder under the family's keys, and a
// byte-level BPE vocabulary holding the chat pieces, random and seeded.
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

namespace qwen3_asr_test {

using vellicor::fixtures::ModelWriter;

struct Dims {
    // Heads split d_model evenly, here 16 values each, so enc_heads must divide it. With a
    // quantised matrix type, channels * after_convs(mels) must also fill whole blocks: the default
    // 4 * 2 = 8 is too short for Q8_0, 16 channels give 32.
    int enc_layers = 2, d_model = 32, enc_heads = 2, ffn = 64, mels = 16, channels = 4, n_window = 8;
    // `hidden` is shared by both halves: it is the decoder's width and the output width of the
    // audio projector.
    int dec_layers = 2, hidden = 64, intermediate = 96, dec_heads = 4, kv_heads = 2, head_dim = 16;
    int max_positions = 512;
    int extra_vocab = 0;  // plain pieces after the fixture's own
};

// Ids of these words start at 256, after the single-byte pieces, in the order of the list. A
// leading space is part of the piece, so " hello" and "hello" are different texts.
inline std::vector<std::string> words() {
    using vellicor::fixtures::byte_level_text;
    std::vector<std::string> w;
    for (const char *s : {"system", "user", "assistant", "language", " English", " German", " Filipino", " hello"})
        w.push_back(byte_level_text(s));
    return w;
}
// The order is part of the id layout: the accessors below pick entries by position, so a new
// control piece belongs at the end.
inline const std::vector<std::string> &controls() {
    static const std::vector<std::string> c = {"<|im_start|>",  "<|im_end|>",    "<|endoftext|>", "<|audio_start|>",
                                               "<|audio_end|>", "<|audio_pad|>", "<asr_text>"};
    return c;
}
// 256 bytes, 8 words and 7 controls make 271. Filler pieces are not counted; they take the ids
// from 271 up.
inline int32_t vocab() { return int32_t(256 + words().size() + controls().size()); }
// Controls follow the words: the first is 256 + 8 = 264, which puts the end of sequence at 266 and
// the audio placeholder at 269. Adding a word shifts them all, and the keys follow because they
// call these functions.
inline int32_t control_id(int i) { return int32_t(256 + words().size()) + i; }
inline int32_t eos_id() { return control_id(2); }
inline int32_t audio_start_id() { return control_id(3); }
inline int32_t audio_end_id() { return control_id(4); }
inline int32_t audio_id() { return control_id(5); }

inline lm_test::LmFixture decoder_of(const Dims &d, ggml_type matrix, uint32_t seed) {
    // The embedding must have a row for the filler pieces too, so extra_vocab is added here;
    // set_keys appends the same number to the tokenizer.
    return lm_test::tied_qk_norm_decoder(d, "stt.qwen3_asr.decoder.", vocab() + d.extra_vocab, matrix, seed);
}

// Three halvings that each round up, one per stride-2 convolution: 16 gives 8, 4, 2, and 100 gives
// 50, 25, 13.
inline int32_t after_convs(int32_t n) { return (((n + 1) / 2 + 1) / 2 + 1) / 2; }

inline void set_keys(ModelWriter &f, const Dims &d) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "qwen3_asr");
    // The three rope sections must add up to head_dim / 2: for 16 they are 4 + 2 + 2 = 8. A
    // head_dim below 8 would make the first negative, and the cast to unsigned would turn it into
    // a huge number.
    const std::pair<const char *, int> u32s[] = {
        {"stt.qwen3_asr.encoder.n_layers", d.enc_layers},
        {"stt.qwen3_asr.encoder.d_model", d.d_model},
        {"stt.qwen3_asr.encoder.n_heads", d.enc_heads},
        {"stt.qwen3_asr.encoder.ffn_dim", d.ffn},
        {"stt.qwen3_asr.encoder.num_mel_bins", d.mels},
        {"stt.qwen3_asr.encoder.downsample_hidden", d.channels},
        {"stt.qwen3_asr.encoder.output_dim", d.hidden},
        {"stt.qwen3_asr.encoder.max_source_positions", 1500},
        {"stt.qwen3_asr.encoder.n_window", d.n_window},
        {"stt.qwen3_asr.encoder.n_window_infer", 400},
        {"stt.qwen3_asr.encoder.conv_chunksize", 500},
        {"stt.qwen3_asr.decoder.rope_mrope_section_t", d.head_dim / 2 - 4},
        {"stt.qwen3_asr.decoder.rope_mrope_section_h", 2},
        {"stt.qwen3_asr.decoder.rope_mrope_section_w", 2},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_u32(k, "stt.qwen3_asr.audio_token_id", uint32_t(audio_id()));
    gguf_set_val_u32(k, "stt.qwen3_asr.audio_start_token_id", uint32_t(audio_start_id()));
    gguf_set_val_u32(k, "stt.qwen3_asr.audio_end_token_id", uint32_t(audio_end_id()));
    gguf_set_val_str(k, "stt.qwen3_asr.encoder.activation", "gelu");
    gguf_set_val_str(k, "stt.qwen3_asr.decoder.hidden_act", "silu");
    vellicor::fixtures::set_mel_frontend(k, d.mels);
    // The order of these steps creates the ids that vocab() and control_id() assume: bytes and
    // words, then controls, then filler. Filler placed earlier would move the audio tokens away
    // from the ids written above.
    vellicor::fixtures::TokenizerKeys t = vellicor::fixtures::byte_level_bpe(words());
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
    // A fresh generator, separate from the decoder's, so changing the number of decoder layers
    // does not alter the encoder weights for the same seed.
    std::mt19937 rng(seed);
    const int64_t C = d.channels, D = d.d_model, F = d.ffn;
    for (int c = 0; c < 3; ++c) {
        // The spectrogram enters as an image with one channel; later stages read the C channels of
        // the stage before. The fan-in of 9 * cin sets the scale: 1/3 for the first stage, 1/6 for
        // the others with C = 4.
        const int64_t cin = c == 0 ? 1 : C;
        const std::string p = "enc.conv." + std::to_string(c);
        f.add_random(p + ".weight", {3, 3, cin, C}, conv, float(1.0 / std::sqrt(9.0 * cin)), rng);
        f.add_random(p + ".bias", {C}, GGML_TYPE_F32, 0.1f, rng);
    }
    // Channels and remaining mel bins are flattened into one vector per time step: 4 * 2 = 8
    // values.
    const int64_t CF = C * after_convs(d.mels);
    f.add_random("enc.conv_out.weight", {CF, D}, matrix, float(1.0 / std::sqrt(double(CF))), rng);
    const auto lin = [&](const std::string &name, int64_t in, int64_t out) {
        f.add_random(name + ".weight", {in, out}, matrix, float(1.0 / std::sqrt(double(in))), rng);
        f.add_random(name + ".bias", {out}, GGML_TYPE_F32, 0.1f, rng);
    };
    const auto norm = [&](const std::string &name, int64_t n) {
        // Gains lie around 1 and offsets around 0, so a random norm still behaves much like a
        // plain one.
        f.add_random(name + ".weight", {n}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
        f.add_random(name + ".bias", {n}, GGML_TYPE_F32, 0.1f, rng);
    };
    for (int l = 0; l < d.enc_layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        norm(b + "norm_attn", D);
        for (const char *m : {"attn.q", "attn.k", "attn.v", "attn.out"}) lin(b + m, D, D);
        norm(b + "norm_ffn", D);
        lin(b + "ffn.fc1", D, F);
        lin(b + "ffn.fc2", F, D);
    }
    norm("enc.ln_post", D);
    lin("enc.proj1", D, D);
    // Ends at the decoder's width, so that the audio frames can take their place among its token
    // embeddings.
    lin("enc.proj2", D, d.hidden);
}

}  // namespace qwen3_asr_test
