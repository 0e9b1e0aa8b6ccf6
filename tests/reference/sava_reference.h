// The sava network in double precision, one frame at a time the plain way: a
// direct DFT per analysis window, the Mamba-2 recurrence written out per head
// and state, sliding-window attention over the kept history of rotated keys
// and values, the projection of each head's own value (XSA), both branches.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace sava_ref {

struct Attn {
    int heads = 0, kv_heads = 0, head_dim = 0, window = 0;
    bool xsa = false;
    double alpha = 1.0;
};

struct Geometry {
    int n_fft = 0, hop = 0, frame = 0, mels = 0;
    double mel_floor = 0.0, log_energy_floor = 0.0, eps = 0.0;
    int hidden = 0, ffn = 0;
    std::vector<bool> mamba;  // per trunk layer
    int expand = 0, m_head_dim = 0, state = 0, groups = 0, conv_kernel = 0;
    Attn attn, vad_attn, turn_attn;
    int vad_hidden = 0, vad_ffn = 0, turn_hidden = 0, turn_ffn = 0, horizons = 0, embed = 0, lookahead = 0;
    double no_speech_logit = 0.0;
};

// A tensor's values by name, first dimension fastest.
using Weights = std::function<const std::vector<float> &(const std::string &)>;

struct AttnHistory {
    std::deque<std::vector<double>> k, v;  // per position: kv_heads x head_dim
};

struct State {
    std::vector<float> carry;
    std::vector<double> prev_col;
    double prev_prob = 0.0;
    std::vector<std::vector<double>> conv;  // per layer: (K - 1) x conv_dim, oldest first
    std::vector<std::vector<double>> ssm;   // per layer: heads x head_dim x state
    std::vector<AttnHistory> attn;          // trunk attention layers, VAD block, turn block
    int64_t position = 0;
};

void reset(const Geometry &g, State &s);

// The front end of one frame into its column (mel values frame-major, then
// the log energy); the carry moves on.
void frontend(const Geometry &g, const Weights &w, State &s, const float *x, std::vector<double> &col);

struct Frame {
    double vad = 0.0, turn = 0.0;  // what the hooks report
    double la_logit = 0.0, vad_logit = 0.0;
    std::vector<double> turn_logits;
};

// The frames of samples (frame after frame) through the network; the state
// carries over.
std::vector<Frame> run(const Geometry &g, const Weights &w, State &s, const float *samples, int64_t frames);

// One Mamba-2 step of a layer on the residual x (its norm included): the
// convolution and SSM states move on.
std::vector<double> mamba_step(const Geometry &g, const Weights &w, const std::string &prefix,
                               const std::vector<double> &x, std::vector<double> &conv, std::vector<double> &ssm);

// One attention step at position p with its rope frequencies.
std::vector<double> attention_step(const Geometry &g, const Attn &a, const Weights &w, const std::string &prefix,
                                   const std::vector<double> &x, AttnHistory &h, int64_t p);

}  // namespace sava_ref
