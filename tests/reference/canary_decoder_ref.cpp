/*
 * Turns a whole token sequence into logits for each position with a pre-norm transformer decoder.
 * decoder_logits builds the input rows, then calls layer once per entry of d.layers, each output
 * becoming the next input. Inside layer, self-attention, cross-attention over enc and the
 * feed-forward each read a normalized copy of x and add their result back to the unnormalized one.
 */
#include "canary_decoder_ref.h"

#include <algorithm>
#include <cmath>

namespace canary_ref {
namespace {

void add_into(Vec &x, const Vec &y) {
    for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

}  // namespace

Vec layer(const Decoder &d, int l, const Vec &x_in, int n, Vec &keys, Vec &values, const Vec &enc, int t_enc) {
    const Layer &p = d.layers[size_t(l)];
    const int e = d.d_model;
    Vec x = x_in;
    const Vec a = reference::layer_norm(x, p.norm1_w, p.norm1_b, e, n);
    const Vec q = reference::linear(p.self_q, a, n, 1), k = reference::linear(p.self_k, a, n, 1),
              v = reference::linear(p.self_v, a, n, 1);
    // Appending before attending lets the new positions see themselves as well as the cached ones.
    // With 3 cached positions and n = 2, nk becomes 5, and the causal rule lets the first new
    // query reach keys 0..3 and the second 0..4.
    keys.insert(keys.end(), k.begin(), k.end());
    values.insert(values.end(), v.begin(), v.end());
    const int nk = int(keys.size() / size_t(e));
    add_into(x, reference::linear(p.self_o, reference::dot_attention(q, n, keys, values, nk, e, d.heads, true), n, 1));
    const Vec c = reference::layer_norm(x, p.norm2_w, p.norm2_b, e, n);
    const Vec cq = reference::linear(p.cross_q, c, n, 1), ck = reference::linear(p.cross_k, enc, t_enc, 1),
              cv = reference::linear(p.cross_v, enc, t_enc, 1);
    add_into(x, reference::linear(p.cross_o, reference::dot_attention(cq, n, ck, cv, t_enc, e, d.heads, false), n, 1));
    Vec f = reference::linear(p.up, reference::layer_norm(x, p.norm3_w, p.norm3_b, e, n), n, 1);
    for (double &z : f) z = d.relu ? std::max(0.0, z) : z / (1.0 + std::exp(-z));
    add_into(x, reference::linear(p.down, f, n, 1));
    return x;
}

Vec decoder_logits(const Decoder &d, const std::vector<int> &tokens, const Vec &enc, int t_enc) {
    const int e = d.d_model, n = int(tokens.size());
    Vec x(size_t(e) * size_t(n));
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < e; ++c)
            x[size_t(i) * e + c] = d.token_emb[size_t(tokens[size_t(i)]) * e + c] + d.pos_enc[size_t(i) * e + c];
    x = reference::layer_norm(x, d.emb_norm_w, d.emb_norm_b, e, n);
    for (int l = 0; l < int(d.layers.size()); ++l) {
        // Empty for each layer, so nk equals n and self-attention covers just the tokens given
        // here.
        Vec keys, values;
        x = layer(d, l, x, n, keys, values, enc, t_enc);
    }
    return reference::linear(d.head, reference::layer_norm(x, d.norm_w, d.norm_b, e, n), n, 1);
}

}  // namespace canary_ref
