// Voxtral model files for tests: a one-second window through a tiny
// Whisper-style encoder and projector, a tiny causal decoder under the
// family's keys, and a byte-level BPE vocabulary holding the prompt's control
// pieces, random and seeded; and decoders rigged to follow a successor map.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "lm_fixture.h"
#include "model_writer.h"
#include "tokenizer_builders.h"

namespace voxtral_test {

using vellicor::fixtures::ModelWriter;

struct Dims {
    int enc_layers = 1, d_model = 16, enc_heads = 2, ffn = 32, mels = 16;
    int positions = 50;  // one second of 100 frames
    int downsample = 5;  // 10 audio tokens a window
    int dec_layers = 1, hidden = 32, intermediate = 48, dec_heads = 4, kv_heads = 2, head_dim = 8;
    int max_positions = 1024;
    int extra_vocab = 0;  // plain pieces after the fixture's own
    int tokens_per_window() const { return positions / downsample; }
};

inline std::vector<std::string> words() {
    using vellicor::fixtures::byte_level_text;
    std::vector<std::string> w;
    for (const char *s : {" hello", " world", "lang", "Translate"}) w.push_back(byte_level_text(s));
    return w;
}
// Pieces no merge builds, for the rigged decoders' long walks: each decodes
// to its four characters.
constexpr int kFillers = 200;
inline std::vector<std::string> fillers() {
    std::vector<std::string> f;
    char name[8];
    for (int i = 0; i < kFillers; ++i) {
        std::snprintf(name, sizeof name, "a%03d", i);
        f.push_back(name);
    }
    return f;
}
inline const std::vector<std::string> &controls() {
    static const std::vector<std::string> c = {"<s>",     "</s>",    "[INST]",      "[BEGIN_AUDIO]",
                                               "[/INST]", "[AUDIO]", "[TRANSCRIBE]"};
    return c;
}
inline int32_t word_id(int i) { return 256 + i; }
inline int32_t filler_id(int i) { return int32_t(256 + words().size()) + i; }
inline int32_t vocab() { return int32_t(256 + words().size() + kFillers + controls().size()); }
inline int32_t control_id(int i) { return int32_t(256 + words().size()) + kFillers + i; }
inline int32_t bos_id() { return control_id(0); }
inline int32_t eos_id() { return control_id(1); }
inline int32_t inst_id() { return control_id(2); }
inline int32_t begin_audio_id() { return control_id(3); }
inline int32_t inst_end_id() { return control_id(4); }
inline int32_t audio_id() { return control_id(5); }
inline int32_t transcribe_id() { return control_id(6); }

inline lm_test::LmFixture decoder_of(const Dims &d, ggml_type matrix, uint32_t seed) {
    lm_test::LmFixture lm =
        lm_test::tied_qk_norm_decoder(d, "stt.voxtral.decoder.", vocab() + d.extra_vocab, matrix, seed);
    lm.qk_norm = false;
    lm.output_head = true;
    return lm;
}

inline void set_keys(ModelWriter &f, const Dims &d) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "voxtral");
    const std::pair<const char *, int> u32s[] = {
        {"stt.voxtral.encoder.n_layers", d.enc_layers},
        {"stt.voxtral.encoder.d_model", d.d_model},
        {"stt.voxtral.encoder.n_heads", d.enc_heads},
        {"stt.voxtral.encoder.head_dim", d.d_model / d.enc_heads},
        {"stt.voxtral.encoder.ffn_dim", d.ffn},
        {"stt.voxtral.encoder.num_mel_bins", d.mels},
        {"stt.voxtral.encoder.max_source_positions", d.positions},
        {"stt.voxtral.projector.downsample_factor", d.downsample},
        {"stt.voxtral.projector.input_dim", d.d_model * d.downsample},
        {"stt.voxtral.audio_token_id", audio_id()},
        // Windows of 50 positions a second (100 frames at a 160-sample hop).
        {"stt.frontend.chunk_length", d.positions / 50},
        {"stt.frontend.n_samples", 320 * d.positions},
        {"stt.frontend.nb_max_frames", 2 * d.positions},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.voxtral.encoder.activation", "gelu");
    gguf_set_val_str(k, "stt.voxtral.projector.hidden_act", "gelu");
    gguf_set_val_str(k, "stt.voxtral.decoder.hidden_act", "silu");
    vellicor::fixtures::set_mel_frontend(k, d.mels);
    gguf_set_val_str(k, "stt.frontend.normalize", "global");
    const char *languages[] = {"en", "fr", "de"};
    gguf_set_arr_str(k, "general.languages", languages, 3);
    vellicor::fixtures::TokenizerKeys t = vellicor::fixtures::byte_level_bpe(words());
    vellicor::fixtures::append_pieces(t, fillers(), vellicor::fixtures::kTokenNormal);
    vellicor::fixtures::append_pieces(t, controls(), vellicor::fixtures::kTokenControl);
    vellicor::fixtures::append_pieces(t, vellicor::fixtures::filler_pieces(d.extra_vocab),
                                      vellicor::fixtures::kTokenNormal);
    t.bos_id = bos_id();
    t.eos_id = eos_id();
    vellicor::fixtures::set_tokenizer(k, t);
}

// A whole model: matrices in `matrix`, convolution kernels in `conv`.
inline void fill_model(ModelWriter &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    decoder_of(d, matrix, seed).write(f);
    set_keys(f, d);  // after the decoder's, whose architecture it replaces
    std::mt19937 rng(seed);
    const int64_t D = d.d_model, F = d.ffn, M = d.mels, P = d.positions;
    f.add_random("enc.conv.0.weight", {3, M, D}, conv, float(1.0 / std::sqrt(3.0 * M)), rng);
    f.add_random("enc.conv.0.bias", {D}, GGML_TYPE_F32, 0.1f, rng);
    f.add_random("enc.conv.1.weight", {3, D, D}, conv, float(1.0 / std::sqrt(3.0 * D)), rng);
    f.add_random("enc.conv.1.bias", {D}, GGML_TYPE_F32, 0.1f, rng);
    f.add_random("enc.pos_emb.weight", {D, P}, GGML_TYPE_F32, 0.2f, rng);
    const auto norm = [&](const std::string &name, int64_t n) {
        f.add_random(name + ".weight", {n}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
        f.add_random(name + ".bias", {n}, GGML_TYPE_F32, 0.1f, rng);
    };
    const auto lin = [&](const std::string &name, int64_t in, int64_t out, bool bias) {
        f.add_random(name + ".weight", {in, out}, matrix, float(1.0 / std::sqrt(double(in))), rng);
        if (bias) f.add_random(name + ".bias", {out}, GGML_TYPE_F32, 0.1f, rng);
    };
    norm("enc.ln_post", D);
    for (int l = 0; l < d.enc_layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        norm(b + "norm_attn", D);
        lin(b + "attn.q", D, D, true);
        lin(b + "attn.k", D, D, false);
        lin(b + "attn.v", D, D, true);
        lin(b + "attn.out", D, D, true);
        norm(b + "norm_ffn", D);
        lin(b + "ffn.fc1", D, F, true);
        lin(b + "ffn.fc2", F, D, true);
    }
    lin("proj.linear_1", D * d.downsample, d.hidden, false);
    lin("proj.linear_2", d.hidden, d.hidden, false);
}

// The decoder rigged so that the token after t is succ[t] whatever came
// before: attention and feed-forward add nothing, each token's embedding is a
// random sign vector, and the head row of succ[t] holds t's embedding (with
// those of its other predecessors), so that it wins by the width against
// chance overlaps of a few.
inline void rig_decoder(ModelWriter &f, const Dims &d, const std::map<int32_t, int32_t> &succ, uint32_t seed) {
    std::mt19937 rng(seed);
    const int64_t H = d.hidden, V = vocab();
    std::vector<float> embd(size_t(H * V)), head(size_t(H * V), 0.0f);
    for (float &v : embd) v = rng() & 1 ? 1.0f : -1.0f;
    for (const auto &[from, to] : succ) {
        for (int64_t i = 0; i < H; ++i) head[size_t(to * H + i)] += embd[size_t(from * H + i)];
    }
    f.add("dec.token_embd.weight", {H, V}, GGML_TYPE_F32, embd);
    f.add("dec.output.weight", {H, V}, GGML_TYPE_F32, head);
    f.add("dec.output_norm.weight", {H}, GGML_TYPE_F32, std::vector<float>(size_t(H), 1.0f));
    const int64_t Q = int64_t(d.dec_heads) * d.head_dim;
    for (int l = 0; l < d.dec_layers; ++l) {
        const std::string b = "dec.blocks." + std::to_string(l) + ".";
        f.add(b + "attn.o.weight", {Q, H}, GGML_TYPE_F32, std::vector<float>(size_t(Q * H), 0.0f));
        f.add(b + "ffn.down.weight", {d.intermediate, H}, GGML_TYPE_F32,
              std::vector<float>(size_t(d.intermediate) * size_t(H), 0.0f));
    }
}

}  // namespace voxtral_test
