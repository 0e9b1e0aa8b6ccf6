// Double-precision reference of the canary decoder: token rows plus learned
// position rows under a layer norm, then per layer x1 = x + SelfAttn(LN1 x)
// (causal), x2 = x1 + CrossAttn(LN2 x1) over the encoder output, x = x2 +
// Down(act(Up(LN3 x2))), and the head W (LN x) + b with its own weight.
// Arrays are flat in ggml's order as in conformer_reference.h.
#pragma once

#include <vector>

#include "conformer_reference.h"

namespace canary_ref {

using reference::Linear;
using reference::Vec;

struct Layer {
    Vec norm1_w, norm1_b, norm2_w, norm2_b, norm3_w, norm3_b;
    Linear self_q, self_k, self_v, self_o, cross_q, cross_k, cross_v, cross_o, up, down;
};

struct Decoder {
    int d_model = 0, heads = 0, vocab = 0;
    bool relu = true;  // else SiLU (the file's "silu" and "swish")
    Vec token_emb;     // [Dd, V]
    Vec pos_enc;       // [Dd, P]
    Vec emb_norm_w, emb_norm_b, norm_w, norm_b;
    Linear head;  // [Dd, V] with bias [V]
    std::vector<Layer> layers;
};

// One layer over x [Dd, n] at positions past .. past + n - 1, whose keys and
// values are appended to keys[l]/values[l] ([Dd, past] before); enc [Dd, t_enc].
Vec layer(const Decoder &d, int l, const Vec &x, int n, Vec &keys, Vec &values, const Vec &enc, int t_enc);

// Raw logits [V, n] of tokens at positions 0..n-1.
Vec decoder_logits(const Decoder &d, const std::vector<int> &tokens, const Vec &enc, int t_enc);

}  // namespace canary_ref
