// Sortformer's speaker head in double precision: the encoder projection, the
// post-LN transformer layers, fc1 and the sigmoid speaker head. Matrices are
// [out][in] row-major (a ggml [in, out] tensor's data), activations frame-major.
#pragma once

#include <vector>

namespace sortformer_ref {

struct TransformerLayer {
    std::vector<float> norm_1_w, norm_1_b, q_w, q_b, k_w, k_b, v_w, v_b, out_w, out_b;
    std::vector<float> norm_2_w, norm_2_b, ff_in_w, ff_in_b, ff_out_w, ff_out_b;
};

struct Head {
    int E = 0, D = 0, F = 0, S = 0, heads = 0;
    std::vector<float> proj_w, proj_b, fc1_w, fc1_b, spk_w, spk_b;
    std::vector<TransformerLayer> layers;
};

// One post-LN layer over x [T][D].
std::vector<double> transformer_layer(const TransformerLayer &l, const std::vector<double> &x, int T, int D, int F,
                                      int heads);
// x [T][E] -> probabilities [T][S].
std::vector<double> speaker_probs(const Head &h, const std::vector<double> &x, int T);

}  // namespace sortformer_ref
