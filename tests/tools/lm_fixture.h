// A tiny causal language-model decoder as the speech families store theirs:
// the decoder keys under a prefix and the dec.* tensors, random and seeded.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"

namespace lm_test {

struct LmFixture {
    std::string prefix = "stt.tiny_lm.decoder.";
    int n_layers = 2;
    int hidden = 64;
    int intermediate = 96;
    int n_heads = 4;
    int n_kv_heads = 2;
    int head_dim = 16;
    int vocab = 48;
    int max_positions = 64;
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    ggml_type matrix = GGML_TYPE_F32;
    bool qk_norm = true;
    bool output_head = true;  // false: the head is the token table
    // Granite's scales, written when above 0.
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
    uint32_t seed = 11;
    std::string block_prefix = "dec.blocks.";

    std::string block(int layer, const char *suffix) const {
        return block_prefix + std::to_string(layer) + "." + suffix;
    }

    void write(vellicor::fixtures::ModelWriter &w) const {
        gguf_context *k = w.keys();
        gguf_set_val_str(k, "general.architecture", "tiny_lm");
        const std::pair<const char *, int> sizes[] = {{"n_layers", n_layers},
                                                      {"hidden_size", hidden},
                                                      {"intermediate_size", intermediate},
                                                      {"n_heads", n_heads},
                                                      {"n_kv_heads", n_kv_heads},
                                                      {"head_dim", head_dim},
                                                      {"vocab_size", vocab},
                                                      {"max_position_embeddings", max_positions}};
        for (const auto &[name, v] : sizes) gguf_set_val_u32(k, (prefix + name).c_str(), uint32_t(v));
        gguf_set_val_f32(k, (prefix + "rms_norm_eps").c_str(), rms_eps);
        gguf_set_val_f32(k, (prefix + "rope_theta").c_str(), rope_theta);
        const std::pair<const char *, float> scales[] = {{"embedding_multiplier", embedding_multiplier},
                                                         {"logits_scaling", logits_scaling},
                                                         {"attention_multiplier", attention_multiplier},
                                                         {"residual_multiplier", residual_multiplier}};
        for (const auto &[name, v] : scales) {
            if (v > 0.0f) gguf_set_val_f32(k, (prefix + name).c_str(), v);
        }

        std::mt19937 rng(seed);
        const int64_t H = hidden, Q = int64_t(n_heads) * head_dim, KV = int64_t(n_kv_heads) * head_dim;
        auto matrix_of = [&](const std::string &name, int64_t cols, int64_t rows) {
            w.add_random(name, {cols, rows}, matrix, float(1.5 / std::sqrt(double(cols))), rng);
        };
        auto gain = [&](const std::string &name, int64_t n) {
            w.add_random(name, {n}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
        };
        w.add_random("dec.token_embd.weight", {H, vocab}, matrix, 1.0f, rng);
        for (int l = 0; l < n_layers; ++l) {
            gain(block(l, "norm_attn.weight"), H);
            gain(block(l, "norm_ffn.weight"), H);
            matrix_of(block(l, "attn.q.weight"), H, Q);
            matrix_of(block(l, "attn.k.weight"), H, KV);
            matrix_of(block(l, "attn.v.weight"), H, KV);
            matrix_of(block(l, "attn.o.weight"), Q, H);
            if (qk_norm) {
                gain(block(l, "attn.q_norm.weight"), head_dim);
                gain(block(l, "attn.k_norm.weight"), head_dim);
            }
            // Gate then up, back to back as converters write them.
            matrix_of(block(l, "ffn.gate.weight"), H, intermediate);
            matrix_of(block(l, "ffn.up.weight"), H, intermediate);
            matrix_of(block(l, "ffn.down.weight"), intermediate, H);
        }
        gain("dec.output_norm.weight", H);
        if (output_head) matrix_of("dec.output.weight", H, vocab);
    }
};

// The decoder of an audio family's tiny file under its key prefix: q/k
// norms, the head tied to the token table, the sizes named as the families'
// fixtures name them.
template <class Dims>
LmFixture tied_qk_norm_decoder(const Dims &d, const char *prefix, int32_t vocab, ggml_type matrix, uint32_t seed) {
    LmFixture lm;
    lm.prefix = prefix;
    lm.n_layers = d.dec_layers;
    lm.hidden = d.hidden;
    lm.intermediate = d.intermediate;
    lm.n_heads = d.dec_heads;
    lm.n_kv_heads = d.kv_heads;
    lm.head_dim = d.head_dim;
    lm.vocab = vocab;
    lm.max_positions = d.max_positions;
    lm.matrix = matrix;
    lm.qk_norm = true;
    lm.output_head = false;
    lm.seed = seed + 1;
    return lm;
}

}  // namespace lm_test

namespace lm_test {

// Rewrites a written decoder into a successor map: attention silenced, each
// named token embedded as its own one-hot row, and the first layer's
// feed-forward carrying token t's row onto next[t]'s, so the tied head picks
// next[t] after t at every position whatever the rest of the prompt holds.
// Tokens not named embed as zeros. The named tokens must fit the width and
// the feed-forward size.
inline void rig_successors(vellicor::fixtures::ModelWriter &w, const LmFixture &lm,
                           const std::vector<std::pair<int32_t, int32_t>> &next) {
    std::vector<int32_t> named;
    const auto dim = [&](int32_t token) {
        for (size_t i = 0; i < named.size(); ++i)
            if (named[i] == token) return int64_t(i);
        named.push_back(token);
        return int64_t(named.size() - 1);
    };
    const int64_t H = lm.hidden, I = lm.intermediate;
    std::vector<float> down(size_t(I * H), 0.0f);
    for (const auto &[from, to] : next) {
        const int64_t a = dim(from), b = dim(to);
        if (a < H && b < H && a < I) down[size_t(b * I + a)] = 16.0f;
    }
    for (vellicor::fixtures::WriterTensor &t : w.tensors()) {
        if (t.name.rfind(lm.block_prefix, 0) != 0) continue;
        t.type = GGML_TYPE_F32;
        t.values.assign(t.values.size(), 0.0f);
        t.bytes.clear();
    }
    std::vector<float> eye(size_t(H * I), 0.0f);
    for (int64_t i = 0; i < std::min(H, I); ++i) eye[size_t(i * H + i)] = 1.0f;
    w.add(lm.block(0, "ffn.gate.weight"), {H, I}, GGML_TYPE_F32, eye);
    w.add(lm.block(0, "ffn.up.weight"), {H, I}, GGML_TYPE_F32, eye);
    w.add(lm.block(0, "ffn.down.weight"), {I, H}, GGML_TYPE_F32, down);
    w.add(lm.block(0, "norm_ffn.weight"), {H}, GGML_TYPE_F32, std::vector<float>(size_t(H), 1.0f));
    w.add("dec.output_norm.weight", {H}, GGML_TYPE_F32, std::vector<float>(size_t(H), 1.0f));
    std::vector<float> embd(size_t(H * lm.vocab), 0.0f);
    for (size_t i = 0; i < named.size() && int64_t(i) < H; ++i) embd[size_t(named[i]) * size_t(H) + i] = 1.0f;
    w.add("dec.token_embd.weight", {H, lm.vocab}, GGML_TYPE_F32, embd);
}

}  // namespace lm_test
