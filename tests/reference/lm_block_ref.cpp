/*
 * Runs decoder blocks token by token on nested vectors and keeps the intermediate tensors of a
 * block for comparison. A block first computes queries, keys and values for all tokens, then
 * attends and applies the feed-forward per token. The decoder chains blocks through their out
 * tensors, discards the rest of each trace, and finishes with a norm, the head and the logit
 * scale.
 */
#include "lm_block_ref.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace lmref {

namespace {

using Vec = std::vector<double>;

// Divides by the root mean square without removing the mean; eps inside the root keeps an all-zero
// vector finite.
Vec rms_norm(const Vec &x, const Vec &gain, double eps) {
    double sq = 0.0;
    for (double v : x) sq += v * v;
    const double inv = 1.0 / std::sqrt(sq / double(x.size()) + eps);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * gain[i];
    return y;
}

Vec apply(const Matrix &m, const Vec &x) {
    // Catches weights whose shape does not fit the vector before at() could read outside the row.
    if (int64_t(x.size()) != m.cols) throw std::invalid_argument("matrix and vector disagree");
    Vec y(size_t(m.rows), 0.0);
    for (int64_t r = 0; r < m.rows; ++r) {
        double s = 0.0;
        for (int64_t c = 0; c < m.cols; ++c) s += m.at(r, c) * x[size_t(c)];
        y[size_t(r)] = s;
    }
    return y;
}

// Per head: normalise over head_dim, then rotate pairs (i, i + head_dim/2).
void heads_norm_rope(Vec &v, int n_heads, int hd, const Vec &gain, double eps, int pos, double theta) {
    for (int h = 0; h < n_heads; ++h) {
        Vec head(v.begin() + h * hd, v.begin() + (h + 1) * hd);
        if (!gain.empty()) head = rms_norm(head, gain, eps);
        const int half = hd / 2;
        // Both members of a pair are computed from both old values, so the results go to a copy.
        Vec rotated(head);
        for (int i = 0; i < half; ++i) {
            // With hd = 4 and theta = 10000, pair 0 turns by pos and pair 1 by pos / 100.
            const double angle = double(pos) * std::pow(theta, -2.0 * i / hd);
            const double c = std::cos(angle), s = std::sin(angle);
            rotated[size_t(i)] = head[size_t(i)] * c - head[size_t(i + half)] * s;
            rotated[size_t(i + half)] = head[size_t(i)] * s + head[size_t(i + half)] * c;
        }
        std::copy(rotated.begin(), rotated.end(), v.begin() + h * hd);
    }
}

}  // namespace

BlockTrace run_block(const BlockParams &p, const BlockWeights &w, const std::vector<Vec> &x,
                     const std::vector<int> &positions) {
    const size_t T = x.size();
    const int hd = p.head_dim;
    // n_head must be a multiple of n_head_kv: 8 query heads over 2 kv heads give groups of 4, so
    // heads 0 to 3 read kv head 0.
    const int group = p.n_head / p.n_head_kv;
    BlockTrace tr;
    for (size_t t = 0; t < T; ++t) {
        Vec xn = rms_norm(x[t], w.attn_norm, p.rms_eps);
        Vec q = apply(w.wq, xn), k = apply(w.wk, xn), v = apply(w.wv, xn);
        // Queries and keys are traced after their norm and rotation; values are never rotated.
        heads_norm_rope(q, p.n_head, hd, w.q_norm, p.rms_eps, positions[t], p.rope_theta);
        heads_norm_rope(k, p.n_head_kv, hd, w.k_norm, p.rms_eps, positions[t], p.rope_theta);
        tr.attn_in.push_back(xn);
        tr.q.push_back(q);
        tr.k.push_back(k);
        tr.v.push_back(v);
    }
    const double scale = p.attn_scale > 0.0 ? p.attn_scale : 1.0 / std::sqrt(double(hd));
    // A second pass is needed because without the causal limit a token reads keys and values of
    // later tokens.
    for (size_t t = 0; t < T; ++t) {
        Vec att(size_t(p.n_head) * hd, 0.0);
        for (int h = 0; h < p.n_head; ++h) {
            const int j = h / group;  // the kv head serving query head h
            const size_t seen = p.causal ? t + 1 : T;
            Vec score(seen);
            double top = -INFINITY;
            for (size_t s = 0; s < seen; ++s) {
                double d = 0.0;
                for (int i = 0; i < hd; ++i) d += tr.q[t][size_t(h * hd + i)] * tr.k[s][size_t(j * hd + i)];
                score[s] = d * scale;
                top = std::max(top, score[s]);
            }
            // The scores are shifted by their maximum so that the exponentials stay at or below 1.
            double sum = 0.0;
            for (double &e : score) sum += (e = std::exp(e - top));
            for (size_t s = 0; s < seen; ++s) {
                for (int i = 0; i < hd; ++i) att[size_t(h * hd + i)] += score[s] / sum * tr.v[s][size_t(j * hd + i)];
            }
        }
        Vec proj = apply(w.wo, att);
        // The residual starts from the block input x[t], not from its normalised form.
        Vec h(x[t]);
        for (size_t i = 0; i < h.size(); ++i) h[i] += p.residual_scale * proj[i];
        Vec f = rms_norm(h, w.ffn_norm, p.rms_eps);
        Vec g = apply(w.gate, f), u = apply(w.up, f);
        Vec a(g.size());
        // SwiGLU: the SiLU of the gate projection multiplies the up projection elementwise.
        for (size_t i = 0; i < a.size(); ++i) a[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
        Vec d = apply(w.down, a);
        Vec out(h);
        for (size_t i = 0; i < out.size(); ++i) out[i] += p.residual_scale * d[i];
        tr.attn.push_back(att);
        tr.attn_res.push_back(h);
        tr.ffn_act.push_back(a);
        tr.out.push_back(out);
    }
    return tr;
}

std::vector<Vec> run_decoder(const BlockParams &p, const DecoderWeights &w, const std::vector<Vec> &x,
                             const std::vector<int> &positions) {
    std::vector<Vec> h = x;
    // The same positions serve every block, so each needs one entry per token of x.
    for (const BlockWeights &b : w.blocks) h = run_block(p, b, h, positions).out;
    std::vector<Vec> logits;
    for (const Vec &row : h) {
        Vec l = apply(w.head, rms_norm(row, w.output_norm, p.rms_eps));
        for (double &v : l) v *= w.logits_scale;
        logits.push_back(l);
    }
    return logits;
}

}  // namespace lmref
