// MOSS model files for tests: the Whisper-style encoder over one-second
// windows, the adaptor, a tiny causal decoder under the family's keys, and a
// byte-level BPE vocabulary whose instruction word spells the suffix, random
// and seeded.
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
#include "whisper_fixture.h"

namespace moss_test {

using vellicor::fixtures::ModelWriter;

struct Dims {
    int enc_layers = 2, d_model = 32, enc_heads = 2, ffn = 64, mels = 16, merge = 2;
    // The decoder's width is the encoder's: the adaptor takes merge x either.
    int dec_layers = 2, hidden = 32, intermediate = 64, dec_heads = 2, kv_heads = 1, head_dim = 16;
    int max_positions = 512;
    int window_samples = 16000;  // one second: 100 frames, 50 positions
    int extra_vocab = 0;         // plain pieces after the fixture's own
};

inline std::vector<std::string> words() {
    using vellicor::fixtures::byte_level_text;
    std::vector<std::string> w;
    for (const char *s : {"Transcribe", " Hotwords", "hello", "[0.00]", "[S1]", "[1.5]", "[S2]", " hi", "[2.0]"})
        w.push_back(byte_level_text(s));
    return w;
}
inline const std::vector<std::string> &controls() {
    static const std::vector<std::string> c = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<|audio|>"};
    return c;
}
inline int32_t vocab() { return int32_t(256 + words().size() + controls().size()); }
inline int32_t word_id(int i) { return 256 + i; }
inline int32_t control_id(int i) { return int32_t(256 + words().size()) + i; }
inline int32_t eos_id() { return control_id(2); }
inline int32_t audio_id() { return control_id(3); }
inline std::vector<int32_t> prefix() { return {control_id(0), 'u', '\n'}; }
// Head, the instruction's one token, tail.
inline std::vector<int32_t> suffix() { return {control_id(1), word_id(0), control_id(0)}; }

inline void set_i32s(gguf_context *k, const char *key, const std::vector<int32_t> &v) {
    gguf_set_arr_data(k, key, GGUF_TYPE_INT32, v.data(), v.size());
}

inline void set_keys(ModelWriter &f, const Dims &d) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "moss");
    const std::pair<const char *, int> u32s[] = {
        {"stt.moss.encoder.n_layers", d.enc_layers},
        {"stt.moss.encoder.d_model", d.d_model},
        {"stt.moss.encoder.n_heads", d.enc_heads},
        {"stt.moss.encoder.ffn_dim", d.ffn},
        {"stt.moss.encoder.num_mel_bins", d.mels},
        {"stt.moss.encoder.max_source_positions", d.window_samples / 320},
        {"stt.moss.adaptor.input_dim", d.d_model * d.merge},
        {"stt.moss.audio_merge_size", d.merge},
        {"stt.moss.audio_token_id", audio_id()},
        {"stt.moss.time_marker_every_seconds", 1},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.moss.encoder.activation", "gelu");
    gguf_set_val_str(k, "stt.moss.decoder.hidden_act", "silu");
    gguf_set_val_f32(k, "stt.moss.audio_tokens_per_second", 12.5f);
    set_i32s(k, "stt.moss.prompt_prefix_tokens", prefix());
    set_i32s(k, "stt.moss.prompt_suffix_tokens", suffix());
    set_i32s(k, "stt.moss.digit_tokens", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    gguf_set_val_str(k, "stt.moss.prompt_instruction", "Transcribe");
    set_i32s(k, "stt.moss.prompt_instruction_head_tokens", {control_id(1)});
    set_i32s(k, "stt.moss.prompt_instruction_tail_tokens", {control_id(0)});
    vellicor::fixtures::set_mel_frontend(k, d.mels);
    // Whisper's analysis: a 400-point window as long as the FFT.
    gguf_set_val_u32(k, "stt.frontend.n_fft", 400);
    gguf_set_val_str(k, "stt.frontend.normalize", "whisper_logmel");
    gguf_set_val_f32(k, "stt.frontend.pre_emphasis", 0.0f);
    gguf_set_val_u32(k, "stt.frontend.n_samples", uint32_t(d.window_samples));
    vellicor::fixtures::TokenizerKeys t = vellicor::fixtures::byte_level_bpe(words());
    vellicor::fixtures::append_pieces(t, controls(), vellicor::fixtures::kTokenControl);
    vellicor::fixtures::append_pieces(t, vellicor::fixtures::filler_pieces(d.extra_vocab),
                                      vellicor::fixtures::kTokenNormal);
    t.eos_id = eos_id();
    vellicor::fixtures::set_tokenizer(k, t);
}

// A whole model: matrices in `matrix`, convolution kernels in `conv`.
inline void fill_model(ModelWriter &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    lm_test::tied_qk_norm_decoder(d, "stt.moss.decoder.", vocab() + d.extra_vocab, matrix, seed).write(f);
    set_keys(f, d);  // after the decoder's, whose architecture it replaces
    std::mt19937 rng(seed);
    whisper_test::Dims e;
    e.d_model = d.d_model, e.heads = d.enc_heads, e.ffn = d.ffn, e.enc_layers = d.enc_layers;
    e.num_mels = d.mels, e.n_fft = 400, e.source_positions = d.window_samples / 320;
    whisper_test::fill_encoder(f, e, matrix, conv, rng);
    const int64_t A = int64_t(d.d_model) * d.merge, H = d.hidden;
    f.add_random("adaptor.fc1.weight", {A, H}, matrix, float(1.0 / std::sqrt(double(A))), rng);
    f.add_random("adaptor.fc1.bias", {H}, GGML_TYPE_F32, 0.1f, rng);
    f.add_random("adaptor.fc2.weight", {H, H}, matrix, float(1.0 / std::sqrt(double(H))), rng);
    f.add_random("adaptor.fc2.bias", {H}, GGML_TYPE_F32, 0.1f, rng);
    f.add_random("adaptor.norm_out.weight", {H}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
    f.add_random("adaptor.norm_out.bias", {H}, GGML_TYPE_F32, 0.1f, rng);
}

// One decoder layer that writes `script` (distinct ids) after the prompt,
// then `last` (the end token, or the script's last id again for a decoder
// that repeats it forever): attention adds nothing, each chain token's
// embedding is its own axis, and the feed-forward moves it to the next's.
inline void rig_decoder(ModelWriter &f, const Dims &d, const std::vector<int32_t> &script, int32_t last) {
    std::vector<int32_t> chain = {control_id(0)};  // the prompt's last token
    chain.insert(chain.end(), script.begin(), script.end());
    if (last != chain.back()) chain.push_back(last);
    const int64_t H = d.hidden, I = d.intermediate, V = vocab();
    std::vector<float> embd(size_t(H * V), 0.0f), gate(size_t(H * I), 0.0f), down(size_t(I * H), 0.0f);
    for (size_t k = 0; k < chain.size(); ++k) embd[size_t(chain[k]) * size_t(H) + k] = 1.0f;
    for (int64_t j = 0; j < H; ++j) gate[size_t(j * H + j)] = 1.0f;
    // A one-hot row normalises to sqrt(H) on its axis; SiLU(gate) x up of it.
    const double n = std::sqrt(double(H)), act = n / (1.0 + std::exp(-n)) * n;
    for (size_t k = 0; k + 1 < chain.size(); ++k) {
        down[(k + 1) * size_t(I) + k] = float(2.0 / act);
        down[k * size_t(I) + k] = float(-2.0 / act);
    }
    const auto ones = [](int64_t count) { return std::vector<float>(size_t(count), 1.0f); };
    f.add("dec.token_embd.weight", {H, V}, GGML_TYPE_F32, embd);
    f.add("dec.blocks.0.attn.o.weight", {int64_t(d.dec_heads) * d.head_dim, H}, GGML_TYPE_F32,
          std::vector<float>(size_t(d.dec_heads * d.head_dim * H), 0.0f));
    f.add("dec.blocks.0.ffn.gate.weight", {H, I}, GGML_TYPE_F32, gate);
    f.add("dec.blocks.0.ffn.up.weight", {H, I}, GGML_TYPE_F32, gate);
    f.add("dec.blocks.0.ffn.down.weight", {I, H}, GGML_TYPE_F32, down);
    for (const char *norm : {"dec.blocks.0.norm_ffn.weight", "dec.output_norm.weight"})
        f.add(norm, {H}, GGML_TYPE_F32, ones(H));
}

}  // namespace moss_test
