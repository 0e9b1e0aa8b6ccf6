// Double-precision reference of the cohere decoder: learned positions, pre-norm
// layers of causal self-attention, cross-attention over the encoder output
// and a ReLU or SiLU feed-forward, then a head tied to the token embedding.
// Arrays are flat in ggml's order as in conformer_reference.h.
#pragma once

#include <vector>

#include "conformer_reference.h"

namespace cohere_ref {

using reference::Linear;
using reference::Vec;

struct DecoderLayer {
    Vec norm_self_w, norm_self_b, norm_cross_w, norm_cross_b, norm_ff_w, norm_ff_b;
    Linear self_q, self_k, self_v, self_out, cross_q, cross_k, cross_v, cross_out, ff_in, ff_out;
};

struct Decoder {
    int hidden = 0, heads = 0, vocab = 0;
    bool relu = true;
    Vec token_emb;  // [E, V]
    Vec pos_enc;    // [E, L]
    Vec emb_norm_w, emb_norm_b, final_norm_w, final_norm_b, head_bias;
    std::vector<DecoderLayer> layers;
};

// Raw logits [V, n] of tokens at positions 0..n-1, each seeing the ones before
// it and the whole encoder output enc [E, t_enc].
Vec decoder_logits(const Decoder &d, const std::vector<int> &tokens, const Vec &enc, int t_enc);

}  // namespace cohere_ref
