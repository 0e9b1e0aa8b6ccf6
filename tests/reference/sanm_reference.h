// Double-precision reference of a SANM layer and of the SenseVoice encoder:
// activations are frames of values, weights in ggml's layout (a [in, out]
// matrix is out rows of in values; a memory kernel [K, 1, C] is C rows of K).
#pragma once

#include <vector>

namespace reference {

using Frames = std::vector<std::vector<double>>;

struct SanmLayerRef {
    std::vector<double> norm_attn_w, norm_attn_b, qkv_w, qkv_b, out_w, out_b, fsmn_w;
    std::vector<double> norm_ffn_w, norm_ffn_b, fc1_w, fc1_b, fc2_w, fc2_b;
};

struct SanmDims {
    int d_model = 0, n_heads = 0, d_ff = 0, kernel = 0;
};

Frames sanm_layer_norm(const Frames &x, const std::vector<double> &w, const std::vector<double> &b);
// One utterance's frames through a layer (residual false: the first layer).
Frames sanm_layer(const Frames &x, const SanmLayerRef &l, const SanmDims &d, bool residual);
// n rows of dim.
Frames sinusoid_table(int dim, int n);

struct SenseVoiceRef {
    SanmDims dims;
    int d_input = 0;
    std::vector<double> embed;  // 16 rows of d_input
    SanmLayerRef first;
    std::vector<SanmLayerRef> layers, tp_layers;
    std::vector<double> after_norm_w, after_norm_b, tp_norm_w, tp_norm_b, ctc_w, ctc_b;
};

// features: T frames of d_input; rows: language, text normalisation. Gives
// T + 4 frames of log-probabilities.
Frames sensevoice_encoder(const SenseVoiceRef &m, const Frames &features, int lid, int textnorm);

}  // namespace reference
