// Double-precision reference of the non-autoregressive Granite family's own
// computations: the windowed pooling of its BPE head and its windowed
// query-transformer projector. Arrays flat in ggml's order, as in
// conformer_reference.h.
#pragma once

#include <functional>
#include <vector>

#include "conformer_reference.h"

namespace reference {

// x [d, T] pooled over windows of W frames, each frame weighted by its
// non-blank mass 1 - blank[t] over the window's mass (clamped at 1e-9);
// frames past T count as zero. Returns [d, n_w]; mass gets the n_w masses.
Vec bpe_window_pool(const Vec &x, const Vec &blank, int d, int t, int window, Vec &mass);

struct QFormerLayer {
    Vec attn_norm_w, attn_norm_b, ffn_norm_w, ffn_norm_b;
    Linear q, k, v, o, fc1, fc2;
};

struct QFormerParams {
    int captures = 0, enc_dim = 0, hidden = 0, heads = 0, block = 0, downsample = 0;
    double eps = 1e-5;
    std::vector<Vec> capture_norm_w, capture_norm_b;
    Linear layer_projector, out_linear;
    Vec out_norm_w, out_norm_b;
    Vec query;             // [p, Q]
    Vec window_positions;  // [p, block]
    std::vector<QFormerLayer> layers;
    // The projection's GELU; the tanh form unless a kernel's rounding is
    // modelled.
    std::function<double(double)> gelu;
};

double gelu_tanh(double v);

// cat [captures * enc_dim, T] -> [out, Q * n_win], windows of `block` frames
// (the last padded with zero frames after the GELU projection).
Vec qformer_projector(const QFormerParams &q, const Vec &cat, int t);

}  // namespace reference
