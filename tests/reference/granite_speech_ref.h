// Double-precision reference of the Granite Speech audio path: the input
// projection, the conformer layers with the CTC self-conditioning step
// half-way and the captured layer outputs, then the windowed Q-Former and
// its projection to the decoder's width. Arrays are flat in ggml's order, as
// in conformer_reference.h.
#pragma once

#include <vector>

#include "granite_reference.h"

namespace reference {

struct QFormerLayerParams {
    Linear self_q, self_k, self_v, self_out, cross_q, cross_k, cross_v, cross_out, up, down;
    Vec self_norm_w, self_norm_b, cross_norm_w, cross_norm_b, ffn_norm_w, ffn_norm_b;
};

struct GraniteSpeechParams {
    Linear input, ctc, bypass;
    std::vector<GraniteLayerParams> layers;
    std::vector<int> captures;  // layer numbers counted from 1
    int width = 0, heads = 0, window = 0, queries = 0;
    double eps = 1e-5;
    Vec query;  // [width, 3]
    Vec query_norm_w, query_norm_b;
    std::vector<QFormerLayerParams> qformer;
    Linear out;
};

// Stacked features [n_in, T] -> encoder frames [d * (1 + captures), T].
Vec granite_speech_encoder(const GraniteSpeechParams &p, const Vec &x, int t);

// Encoder frames [qe, T] -> audio embeddings [D, queries * windows].
Vec granite_speech_projector(const GraniteSpeechParams &p, const Vec &enc, int t, int &n_audio);

}  // namespace reference
