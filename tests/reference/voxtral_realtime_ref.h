// Double-precision reference of the voxtral_realtime audio side: the causal
// two-convolution stem, the sliding-window rotary encoder with its gated
// feed-forward, the final norm and the frame-stacking projector; and the
// decoder's time conditioning.
#pragma once

#include <cstdint>
#include <vector>

namespace voxtral_realtime_ref {

// Weights in ggml's layout, innermost first: a matrix [in, out] holds
// w[i + in * o]; a kernel [3, C_in, C_out] holds w[k + 3 * (c + C_in * o)].
struct Block {
    std::vector<float> norm_attn, q_w, q_b, k_w, v_w, v_b, out_w, out_b, norm_ffn, gate, up, down_w, down_b;
};

struct Encoder {
    int M = 0, D = 0, heads = 0, head_dim = 0, F = 0, ds = 0, window = 0, E = 0;
    double eps = 1e-5, theta = 1e6;
    std::vector<float> conv0_w, conv0_b, conv1_w, conv1_b, final_norm, proj_1, proj_2;
    std::vector<Block> blocks;
};

// Frame-major mel [n_frames][M] into the stem's frames [T_enc][D].
std::vector<double> stem(const Encoder &e, const std::vector<float> &mel, int n_frames);

// The stem's frames through the blocks and the final norm, every frame
// attending to the window before it.
std::vector<double> encode(const Encoder &e, const std::vector<double> &frames, int T);

// Encoder frames into audio tokens [T / ds][E].
std::vector<double> project(const Encoder &e, const std::vector<double> &frames, int T);

// 1 + W2 GELU(W1 [cos(t f), sin(t f)]) for one layer's ada matrices ([E, A] and [A, E]).
std::vector<double> time_scale(const std::vector<float> &inv_freq, const std::vector<float> &w1,
                               const std::vector<float> &w2, int E, int A, int t);

}  // namespace voxtral_realtime_ref
