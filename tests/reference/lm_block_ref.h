// A plain double-precision model of one causal language-model decoder block
// (RMS norms, rotary embedding in NEOX order, grouped-query attention over the
// prompt so far, SwiGLU feed-forward), for comparing the engine's graphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lmref {

// Row-major: row r (an output unit) holds cols input weights.
struct Matrix {
    int64_t rows = 0;
    int64_t cols = 0;
    std::vector<double> data;
    double at(int64_t r, int64_t c) const { return data[static_cast<std::size_t>(r * cols + c)]; }
};

struct BlockParams {
    int n_head = 0;
    int n_head_kv = 0;
    int head_dim = 0;
    double rms_eps = 1e-6;
    double rope_theta = 10000.0;
    double attn_scale = 0.0;  // 0: 1/sqrt(head_dim)
    double residual_scale = 1.0;
    bool causal = true;  // false: every token sees all of x
};

struct BlockWeights {
    std::vector<double> attn_norm, ffn_norm;
    std::vector<double> q_norm, k_norm;  // empty: not used
    Matrix wq, wk, wv, wo;
    Matrix gate, up, down;
};

// Every tensor of one block for T tokens, token-major: entry [t][i].
struct BlockTrace {
    std::vector<std::vector<double>> attn_in, q, k, v, attn, attn_res, ffn_act, out;
};

// Token t sees tokens 0..t of x (all of x when not causal); positions give the rotary angle of each.
BlockTrace run_block(const BlockParams &p, const BlockWeights &w, const std::vector<std::vector<double>> &x,
                     const std::vector<int> &positions);

// A whole decoder: blocks, the final RMS norm and the output head, whose
// logits are multiplied by logits_scale.
struct DecoderWeights {
    std::vector<BlockWeights> blocks;
    std::vector<double> output_norm;
    Matrix head;
    double logits_scale = 1.0;
};

// Logits of every token of x (the embeddings as the first block takes them).
std::vector<std::vector<double>> run_decoder(const BlockParams &p, const DecoderWeights &w,
                                             const std::vector<std::vector<double>> &x,
                                             const std::vector<int> &positions);

}  // namespace lmref
