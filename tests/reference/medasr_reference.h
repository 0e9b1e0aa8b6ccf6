// Double-precision reference of what the MedASR family computes itself: its
// encoder (a dense projection, two stride-2 convolutions, conformer blocks
// with weighted residuals and rotary attention, the CTC head). Layouts as in
// conformer_reference.h.
#pragma once

#include <vector>

#include "conformer_reference.h"

namespace reference::medasr {

struct Block {
    Vec ff1_norm, ff2_norm, attn_norm, conv_norm, post_norm;
    Linear ff1_up, ff1_down, ff2_up, ff2_down;
    AttentionParams attn;   // q, k, v, out without biases
    ConvModuleParams conv;  // bn_scale and bn_shift unset: folded from the statistics below
    Vec bn_gamma, bn_beta, bn_mean, bn_var;
};

struct Encoder {
    int n_mels = 0, d = 0, channels = 0, kernel = 0;  // kernel of both convolutions
    double eps = 1e-5, rope_base = 10000.0;
    double ff_w0 = 1, ff_w1 = 1, conv_w0 = 1, conv_w1 = 1;
    Linear dense0, dense1, ctc;
    Vec conv0, conv0_b;  // [S, d, d]: conv0[k + S*(c + d*o)]
    Vec conv1, conv1_b;  // [S, d, channels]
    std::vector<Block> blocks;
    Vec out_norm;
};

// Frame-major mel [n_mels, T] of one utterance -> CTC scores [vocab, T2].
Vec scores(const Encoder &e, const Vec &mel, int t, int &t_out);

}  // namespace reference::medasr
