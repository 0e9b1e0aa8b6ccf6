// Double-precision scalar reference of the Granite conformer block: attention
// inside blocks of c frames with one embedding per query-key distance, and
// the layer around it. Arrays are flat in ggml's order, as in
// conformer_reference.h.
#pragma once

#include <vector>

#include "conformer_reference.h"

namespace reference {

struct ShawParams {
    int d = 0, heads = 0, head_dim = 0, context = 0, max_pos = 0;
    Vec norm_w, norm_b;
    Linear q, kv, out;  // q and kv without bias
    Vec pos_table;      // [Dh, 2P + 1]
};

// x [d, T, B] -> [d, T, B]; frame t sees the frames of its own block
// floor(t / c) only, key s with the embedding of distance t - s.
Vec shaw_attention(const ShawParams &a, const Vec &x, int t, int batch);

struct GraniteLayerParams {
    int d = 0, inner = 0, kernel = 0;
    Vec ff1_norm_w, ff1_norm_b, ff2_norm_w, ff2_norm_b;
    Linear ff1_up, ff1_down, ff2_up, ff2_down;
    ShawParams attn;
    Vec conv_norm_w, conv_norm_b;
    Linear pw1, pw2;  // [d, 2 inner], [inner, d]
    Vec dw;           // [K, inner]: dw[k + K*ch]
    Vec bn_scale, bn_shift;
    Vec post_norm_w, post_norm_b;
};

// x [d, T, B] -> [d, T', B]; with subsample the depthwise convolution steps
// by 2 and the residual averages frame pairs (T' = T / 2).
Vec granite_layer(const GraniteLayerParams &l, const Vec &x, int t, int batch, bool subsample);

}  // namespace reference
