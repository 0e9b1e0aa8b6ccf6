// Double-precision reference of the Fun-ASR-Nano adaptor: two linears with a
// ReLU between them, then pre-norm transformer blocks (full attention over
// every frame, a ReLU feed-forward). Activations are frames of values,
// weights in ggml's layout (a [in, out] matrix is out rows of in values).
#pragma once

#include <vector>

namespace reference {

struct AdaptorBlockRef {
    std::vector<double> norm_attn_w, norm_attn_b, q_w, q_b, k_w, k_b, v_w, v_b, out_w, out_b;
    std::vector<double> norm_ffn_w, norm_ffn_b, fc1_w, fc1_b, fc2_w, fc2_b;
};

struct AdaptorRef {
    int enc_dim = 0, pre_ffn = 0, llm_dim = 0, block_ffn = 0, heads = 0;
    double eps = 1e-5;
    std::vector<double> linear1_w, linear1_b, linear2_w, linear2_b;
    std::vector<AdaptorBlockRef> blocks;
};

// T frames of enc_dim -> T frames of llm_dim.
std::vector<std::vector<double>> funasr_adaptor(const AdaptorRef &m, const std::vector<std::vector<double>> &x);

}  // namespace reference
