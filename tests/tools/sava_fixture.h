// sava model files for tests: the keys and tensors of any small geometry,
// with weights scaled so that no gate saturates.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"

namespace sava_test {

using File = vellicor::fixtures::ModelWriter;

// head_dim is set on its own and need not be the layer width divided by heads, since the
// projections in add_tensors map to and from heads * head_dim. It should be even: the rotary table
// has one frequency per pair of values.
struct Attn {
    int heads = 2, kv_heads = 1, head_dim = 4, window = 8;
    bool xsa = true;
    float alpha = 0.8f;
};

struct Dims {
    // `frame` has to be a multiple of `hop`, because t() divides without a remainder: 32 / 8 = 4
    // spectrogram columns per frame.
    int n_fft = 16, hop = 8, frame = 32, mels = 4;
    int hidden = 8, ffn = 12;
    // "mamba" selects the state-space tensors; any other string gets the attention ones in
    // add_tensors.
    std::vector<std::string> layers = {"mamba", "attention"};
    int expand = 2, m_head_dim = 4, state = 4, groups = 2, conv_kernel = 3;
    Attn attn;
    int vad_hidden = 8, vad_ffn = 8;
    // Filled by position, in the order heads, kv_heads, head_dim, window, xsa, alpha. Reordering
    // the fields of Attn would silently change both branches.
    Attn vad_attn = {2, 2, 4, 6, false, 1.0f};
    int turn_hidden = 8, turn_ffn = 8;
    Attn turn_attn = {2, 1, 4, 5, true, 1.0f};
    std::vector<int32_t> horizons = {0, 4, 8};
    int embed = 4, lookahead = 3;
    float no_speech_logit = -2.5f;
    double threshold = 0.5;
    float rope_theta = 10000.0f;
    // Used for the matrices only; norms, biases and small kernels stay F32. The default rows of
    // 34, 16, 12 or 8 values do not divide into blocks of 32, so a quantised type needs a wider
    // geometry.
    ggml_type matrix_type = GGML_TYPE_F32;

    int t() const { return frame / hop; }
    // The mel values of all columns in a frame plus one scalar: 4 * 4 + 1 = 17.
    int in_width() const { return mels * t() + 1; }
    int d_inner() const { return hidden * expand; }
    // m_head_dim must divide d_inner: 16 / 4 = 4 heads.
    int n_mheads() const { return d_inner() / m_head_dim; }
    // The convolution runs over the inner signal together with two state projections per group: 16
    // + 2 * 2 * 4 = 32 channels.
    int conv_dim() const { return d_inner() + 2 * groups * state; }
    int bins() const { return n_fft / 2 + 1; }
};

// `p` comes without a trailing dot. Theta is a separate argument because the trunk and both
// branches share one value from Dims.
inline void set_attention(gguf_context *k, const std::string &p, const Attn &a, float theta) {
    gguf_set_val_u32(k, (p + ".num_heads").c_str(), uint32_t(a.heads));
    gguf_set_val_u32(k, (p + ".num_kv_heads").c_str(), uint32_t(a.kv_heads));
    gguf_set_val_u32(k, (p + ".head_dim").c_str(), uint32_t(a.head_dim));
    gguf_set_val_u32(k, (p + ".sliding_window").c_str(), uint32_t(a.window));
    gguf_set_val_f32(k, (p + ".rope_theta").c_str(), theta);
    gguf_set_val_bool(k, (p + ".xsa").c_str(), a.xsa);
    gguf_set_val_f32(k, (p + ".xsa_alpha").c_str(), a.alpha);
}

inline void set_keys(gguf_context *k, const Dims &d) {
    // The context is the overlap that the first window of a frame needs from earlier audio: 16 - 8
    // = 8 samples. With it, 8 + 32 = 40 samples hold (40 - 16) / 8 + 1 = 4 windows, which is t().
    // The mixer's 2 context frames are matched by the factor 2 in the width of mixer.proj, so
    // change both together.
    const std::pair<const char *, int> u32s[] = {
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", d.n_fft},
        {"stt.frontend.hop_length", d.hop},
        {"stt.frontend.num_mels", d.mels},
        {"stt.sava.frame_samples", d.frame},
        {"stt.sava.context_samples", d.n_fft - d.hop},
        {"stt.sava.hidden_size", d.hidden},
        {"stt.sava.ffn_size", d.ffn},
        {"stt.sava.mixer_context_frames", 2},
        {"stt.sava.mamba.expand", d.expand},
        {"stt.sava.mamba.head_dim", d.m_head_dim},
        {"stt.sava.mamba.state_size", d.state},
        {"stt.sava.mamba.num_groups", d.groups},
        {"stt.sava.mamba.conv_kernel", d.conv_kernel},
        {"stt.sava.vad_branch.hidden_size", d.vad_hidden},
        {"stt.sava.vad_branch.ffn_size", d.vad_ffn},
        {"stt.sava.turn_branch.hidden_size", d.turn_hidden},
        {"stt.sava.turn_branch.ffn_size", d.turn_ffn},
        {"stt.sava.vad_embed_size", d.embed},
        {"stt.sava.lookahead_frames", d.lookahead},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_f32(k, "stt.sava.mel_floor", 1e-10f);
    gguf_set_val_f32(k, "stt.sava.log_energy_floor", 1e-5f);
    gguf_set_val_f32(k, "stt.sava.rms_eps", 1e-6f);
    gguf_set_val_f32(k, "stt.sava.no_speech_logit", d.no_speech_logit);
    gguf_set_val_f64(k, "stt.sava.threshold", d.threshold);
    // Holds pointers into the strings of d.layers, so it is valid only as long as those are not
    // changed.
    std::vector<const char *> kinds;
    for (const std::string &s : d.layers) kinds.push_back(s.c_str());
    gguf_set_arr_str(k, "stt.sava.layers", kinds.data(), kinds.size());
    gguf_set_arr_data(k, "stt.sava.turn_horizons", GGUF_TYPE_INT32, d.horizons.data(), d.horizons.size());
    set_attention(k, "stt.sava.attention", d.attn, d.rope_theta);
    set_attention(k, "stt.sava.vad_branch.attention", d.vad_attn, d.rope_theta);
    set_attention(k, "stt.sava.turn_branch.attention", d.turn_attn, d.rope_theta);
}

inline void add_tensors(File &f, const Dims &d, uint32_t seed) {
    // All random tensors draw from this generator in turn, so their order below decides the values
    // for a given seed.
    std::mt19937 rng(seed);
    const ggml_type W = d.matrix_type, F32 = GGML_TYPE_F32;
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add_random(name, {in, out}, W, 1.2f / std::sqrt(float(in)), rng);
    };
    auto norm = [&](const std::string &name, int64_t n) { f.add_random(name, {n}, F32, 0.2f, rng, 1.0f); };
    auto attention = [&](const std::string &p, int64_t X, const Attn &a) {
        norm(p + ".norm_attn.weight", X);
        // Queries, keys and values come from one matrix, with fewer heads for the last two: (2 + 2
        // * 1) * 4 = 16 outputs in the trunk, (2 + 2 * 2) * 4 = 24 in the VAD branch.
        mat(p + ".attn.qkv.weight", X, int64_t(a.heads + 2 * a.kv_heads) * a.head_dim);
        // The norms are only head_dim long because the heads share them.
        norm(p + ".attn.q_norm.weight", a.head_dim);
        norm(p + ".attn.k_norm.weight", a.head_dim);
        mat(p + ".attn.out.weight", int64_t(a.heads) * a.head_dim, X);
    };
    // A gated feed-forward: `gate` and `up` have the same shape so that their outputs can be
    // multiplied element by element before `down` returns to width X.
    auto ffn = [&](const std::string &p, int64_t X, int64_t Y) {
        norm(p + ".norm_mlp.weight", X);
        mat(p + ".mlp.gate.weight", X, Y);
        mat(p + ".mlp.up.weight", X, Y);
        mat(p + ".mlp.down.weight", Y, X);
    };
    const int64_t D = d.hidden;
    mat("mixer.proj.weight", 2 * int64_t(d.in_width()), D);
    norm("mixer.norm_out.weight", D);
    for (size_t i = 0; i < d.layers.size(); ++i) {
        const std::string p = "trunk." + std::to_string(i);
        if (d.layers[i] == "mamba") {
            norm(p + ".norm_mix.weight", D);
            // One projection yields the gate (d_inner), the input of the convolution (conv_dim)
            // and a step size per head: 16 + 32 + 4 = 52 outputs.
            mat(p + ".ssm.in.weight", D, int64_t(d.d_inner()) + d.conv_dim() + d.n_mheads());
            // One short kernel per channel, with no mixing between channels. Its rows are only
            // conv_kernel long, which is why it stays F32 even when the matrices are quantised.
            f.add_random(p + ".ssm.conv1d.weight", {d.conv_kernel, d.conv_dim()}, F32, 0.6f, rng);
            f.add_random(p + ".ssm.conv1d.bias", {d.conv_dim()}, F32, 0.1f, rng);
            f.add_random(p + ".ssm.dt.bias", {d.n_mheads()}, F32, 0.5f, rng);
            f.add_random(p + ".ssm.a", {1, d.n_mheads()}, F32, 0.4f, rng, -0.8f);
            f.add_random(p + ".ssm.d", {d.n_mheads()}, F32, 0.5f, rng, 0.5f);
            norm(p + ".ssm.norm_gated.weight", d.d_inner());
            mat(p + ".ssm.out.weight", d.d_inner(), D);
        } else {
            attention(p, D, d.attn);
        }
        // Both kinds of layer end with the same feed-forward block, under the same prefix.
        ffn(p, D, d.ffn);
    }
    norm("trunk.norm_out.weight", D);
    norm("head.vad.norm_in.weight", D);
    mat("head.vad.down.weight", D, d.vad_hidden);
    attention("head.vad.blk", d.vad_hidden, d.vad_attn);
    ffn("head.vad.blk", d.vad_hidden, d.vad_ffn);
    norm("head.vad.norm_out.weight", d.vad_hidden);
    mat("head.vad.readout.weight", d.vad_hidden, 1);
    f.add_random("head.vad.readout.bias", {1}, F32, 0.3f, rng);
    // A second readout of the same features, with its own weight and bias; each of the two gives
    // one logit.
    mat("head.vad.readout_la.weight", d.vad_hidden, 1);
    f.add_random("head.vad.readout_la.bias", {1}, F32, 0.3f, rng);
    norm("head.turn.norm_in.weight", D);
    // A vector rather than a matrix: it spreads a single number over `embed` values.
    f.add_random("head.turn.speech_embed.weight", {d.embed}, F32, 1.0f, rng);
    f.add_random("head.turn.speech_embed.bias", {d.embed}, F32, 0.3f, rng);
    // The input is the trunk's output joined with that embedding: 8 + 4 = 12 values.
    mat("head.turn.down.weight", D + d.embed, d.turn_hidden);
    attention("head.turn.blk", d.turn_hidden, d.turn_attn);
    ffn("head.turn.blk", d.turn_hidden, d.turn_ffn);
    norm("head.turn.norm_out.weight", d.turn_hidden);
    // One logit per entry of turn_horizons, in the same order as the key: 3 by default.
    mat("head.turn.readout.weight", d.turn_hidden, int64_t(d.horizons.size()));
    f.add_random("head.turn.readout.bias", {int64_t(d.horizons.size())}, F32, 0.3f, rng);

    std::vector<float> freqs(size_t(d.attn.head_dim / 2));
    // For head_dim 4 and theta 10000 the plain values are 1 and 0.01; the factor makes them 0.7
    // and 0.007. They thus differ from what rope_theta alone gives, so a reader that computes the
    // table instead of loading it gets other results.
    for (size_t k = 0; k < freqs.size(); ++k)
        freqs[k] = std::pow(d.rope_theta, -2.0f * float(k) / float(d.attn.head_dim)) * 0.7f;
    f.add("rope.freqs", {int64_t(freqs.size())}, F32, freqs);
    // Positive weights: every band sees some power.
    f.add_random("frontend.mel_filterbank", {d.bins(), d.mels}, F32, 0.5f, rng, 0.5f);
}

// Keys and tensors must come from the same `d`, since the shapes are derived from the values
// written as keys. The seed affects the tensors alone.
inline void fill_model(File &f, const Dims &d, uint32_t seed) {
    gguf_set_val_str(f.keys(), "general.architecture", "sava");
    set_keys(f.keys(), d);
    add_tensors(f, d, seed);
}

}  // namespace sava_test
