// Double-precision reference of the FastConformer load-time values: the
// folded batch norm and the relative-position table.
#pragma once

#include <vector>

namespace reference {

// scale = gamma / sqrt(var + 1e-5); shift = beta - scale * mean.
void fold_batch_norm(const std::vector<double> &gamma, const std::vector<double> &beta, const std::vector<double> &mean,
                     const std::vector<double> &var, std::vector<double> &scale, std::vector<double> &shift);

// rows x d: row k is position top - k as sin, cos pairs of 10000^(-2i/d).
std::vector<double> rel_pos_table(int d, int rows, int top);

}  // namespace reference

#include "conformer_reference.h"

namespace reference {

// The whole FastConformer encoder: subsampling, x sqrt(d) when xscaling,
// then the layers. Each layer's attention limits pick its position table:
// L + R + 1 rows from L when limited, else 2T - 1 rows from T - 1. A score
// mask [T, T] (0 or -inf), when given, is added in every layer. Out [D, T'].
// x + W3 relu(W0 (x * s) + b0) + b3 with s the speaker mask per frame, then
// (with a background kernel) x + V3 relu(V0 (x * g) + c0) + c3 with the
// background mask g; no masks mean s = 1 and g = 0.
struct SpeakerKernel {
    Linear first, second;
    bool background = false;
    Linear bg_first, bg_second;
};

struct FastConformerEncoder {
    SubsamplingParams sub;
    bool xscaling = false;
    // Applied in order after the scaling: frames kept (indices into the
    // subsampled frames), then the speaker kernels with their masks [T].
    std::vector<int> keep;
    std::vector<SpeakerKernel> kernels;
    Vec spk_mask, bg_mask;
    std::vector<LayerParams> layers;
    Vec score_mask;
};
Vec fastconformer_encoder(const FastConformerEncoder &e, const Vec &features, int t, int n_mels, int &t_out);

// A voice-activity head over x [D, T]: SiLU(W_p x + b_p) [A, T], a same-padded
// 1-D convolution over time of kernel [B, A, A] (k + B * (in + A * out)),
// SiLU, then sigmoid(w_o . h + b_o) per frame.
Vec vad_head(const Vec &x, int d, int t, const Vec &proj_w, const Vec &proj_b, const Vec &ctx_w, const Vec &ctx_b,
             int kernel, const Vec &out_w, double out_b);

}  // namespace reference
