/*
 * Computes logits for each position of a token sequence in one pass, without a key/value cache.
 * Embedded tokens run through the layers in order, each adding self-attention, cross-attention and
 * feed-forward results to the running x, and the normalized result is scored against the token
 * table itself.
 */
#include "cohere_decoder_ref.h"

#include <algorithm>
#include <cmath>

namespace cohere_ref {
namespace {

void add_into(Vec &x, const Vec &y) {
    for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

}  // namespace

Vec decoder_logits(const Decoder &d, const std::vector<int> &tokens, const Vec &enc, int t_enc) {
    const int e = d.hidden, n = int(tokens.size());
    Vec x(size_t(e) * n);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < e; ++c)
            x[size_t(i) * e + c] = d.token_emb[size_t(tokens[size_t(i)]) * e + c] + d.pos_enc[size_t(i) * e + c];
    x = reference::layer_norm(x, d.emb_norm_w, d.emb_norm_b, e, n);
    for (const DecoderLayer &l : d.layers) {
        const Vec a = reference::layer_norm(x, l.norm_self_w, l.norm_self_b, e, n);
        const Vec q = reference::linear(l.self_q, a, n, 1), k = reference::linear(l.self_k, a, n, 1),
                  v = reference::linear(l.self_v, a, n, 1);
        // Queries and keys cover the same n positions, so the causal limit in dot_attention comes
        // down to keys 0..i for query i.
        add_into(x, reference::linear(l.self_out, reference::dot_attention(q, n, k, v, n, e, d.heads, true), n, 1));
        const Vec c = reference::layer_norm(x, l.norm_cross_w, l.norm_cross_b, e, n);
        // Keys and values come from enc as given, with no norm applied here; only the query side
        // is normalized.
        const Vec cq = reference::linear(l.cross_q, c, n, 1), ck = reference::linear(l.cross_k, enc, t_enc, 1),
                  cv = reference::linear(l.cross_v, enc, t_enc, 1);
        add_into(
            x, reference::linear(l.cross_out, reference::dot_attention(cq, n, ck, cv, t_enc, e, d.heads, false), n, 1));
        Vec f = reference::linear(l.ff_in, reference::layer_norm(x, l.norm_ff_w, l.norm_ff_b, e, n), n, 1);
        for (double &z : f) z = d.relu ? std::max(0.0, z) : z / (1.0 + std::exp(-z));
        add_into(x, reference::linear(l.ff_out, f, n, 1));
    }
    const Vec y = reference::layer_norm(x, d.final_norm_w, d.final_norm_b, e, n);
    Vec logits(size_t(d.vocab) * n);
    for (int i = 0; i < n; ++i)
        for (int t = 0; t < d.vocab; ++t) {
            // Each logit is the dot product of the output row with that token's embedding row,
            // plus the token's bias, so a change to token_emb alters both the input and the head.
            double s = d.head_bias[size_t(t)];
            for (int c = 0; c < e; ++c) s += d.token_emb[size_t(t) * e + c] * y[size_t(i) * e + c];
            logits[size_t(i) * d.vocab + t] = s;
        }
    return logits;
}

}  // namespace cohere_ref
