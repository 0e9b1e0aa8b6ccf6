/*
 * Adds the nodes of a self-attention that encodes position by rotating queries and keys to a ggml
 * graph; nothing is computed here. The geometry is checked before the first node is made, so a
 * misfit leaves the graph untouched. The rotation falls either on the input ahead of the query and
 * key projections or on their results, while the values come from the unrotated input. A padding
 * mask selects spelled-out softmax attention; without one, attend does the work.
 */
#include "blocks/rotary_attention.h"

#include <cmath>
#include <cstdio>

namespace auralith {

namespace {

// x [D, T, B] viewed as heads [hd, H, T, B] and rotated by position.
ggml_tensor *rotate(ggml_context *ctx, ggml_tensor *x, const ConformerBlockOptions &opt, int64_t hd) {
    // ggml_rope_ext takes its positions along the third axis, so time must sit there and the heads
    // second. The reshape needs contiguous memory, hence the ggml_cont.
    const int64_t heads = x->ne[0] / hd;
    ggml_tensor *v = ggml_reshape_4d(ctx, ggml_cont(ctx, x), hd, heads, x->ne[1], x->ne[2]);
    v = ggml_rope_ext(ctx, v, opt.rope_positions, nullptr, int(hd), opt.rope_mode, 0, opt.rope_base, 1.0f, 0.0f, 1.0f,
                      32.0f, 1.0f);
    return ggml_reshape_3d(ctx, v, x->ne[0], x->ne[1], x->ne[2]);
}

// [D, T, B] -> [hd, T, H, B], contiguous.
ggml_tensor *heads_of(ggml_context *ctx, ggml_tensor *x, int64_t hd) {
    ggml_tensor *v = ggml_reshape_4d(ctx, x, hd, x->ne[0] / hd, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
}

// Returns the first misfit as text, or null when all fits. The test for fewer than one head comes
// first because the later ones divide by n_heads.
const char *geometry_problem(const ggml_tensor *h, const ConformerBlockOptions &opt) {
    if (opt.n_heads < 1 || opt.d_model % opt.n_heads != 0) return "heads do not divide the model width";
    if ((opt.d_model / opt.n_heads) % 2 != 0) return "rotary heads need an even size";
    const ggml_tensor *p = opt.rope_positions;
    if (!p || p->type != GGML_TYPE_I32 || ggml_nelements(p) != h->ne[1]) return "rotary positions do not fit";
    // The mask is [T, 1, 1, B]: one value per key frame, broadcast over queries and heads.
    const ggml_tensor *m = opt.score_pad_mask;
    if (m &&
        (m->type != GGML_TYPE_F32 || m->ne[0] != h->ne[1] || m->ne[1] != 1 || m->ne[2] != 1 || m->ne[3] != h->ne[2]))
        return "padding mask does not fit the scores";
    return nullptr;
}

}  // namespace

ggml_tensor *rotary_mhsa(ggml_context *ctx, ggml_tensor *h, const ConformerLayerWeights &w,
                         const ConformerBlockOptions &opt) {
    if (const char *problem = geometry_problem(h, opt)) {
        std::fprintf(stderr, "conformer rotary attention: %s\n", problem);
        return nullptr;
    }
    // With d_model 512 and 8 heads, hd is 64 and the scale below is 1/8.
    const int64_t d = opt.d_model, hd = d / opt.n_heads, t = h->ne[1], batch = h->ne[2];
    const bool input_site = opt.rotary == RotarySite::input;
    ggml_tensor *r = input_site ? rotate(ctx, h, opt, hd) : h;
    ggml_tensor *q = linear(ctx, w.attn_q_w, w.attn_q_b, r);
    ggml_tensor *k = linear(ctx, w.attn_k_w, w.attn_k_b, r);
    ggml_tensor *v = linear(ctx, w.attn_v_w, w.attn_v_b, h);
    if (!input_site) {
        q = rotate(ctx, q, opt, hd);
        k = rotate(ctx, k, opt, hd);
    }
    q = heads_of(ctx, q, hd);
    k = heads_of(ctx, k, hd);
    v = heads_of(ctx, v, hd);
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor *o;
    if (opt.score_pad_mask) {
        ggml_tensor *scores = ggml_mul_mat(ctx, k, q);  // [T keys, T queries, H, B]
        ggml_mul_mat_set_prec(scores, GGML_PREC_F32);
        // The scale multiplies the masked scores; -1e30 stays far below any score.
        scores = ggml_soft_max_ext(ctx, ggml_add(ctx, scores, opt.score_pad_mask), nullptr, scale, 0.0f);
        // ggml_mul_mat sums over the first axis of both operands, so time must lead in the values
        // to be summed against the key axis of the scores.
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
        o = ggml_mul_mat(ctx, vt, scores);                     // [hd, T, H, B]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [hd, H, T, B]
        o = ggml_reshape_2d(ctx, o, d, t * batch);
    } else {
        o = attend(ctx, q, k, v, nullptr, scale, opt.flash_attn);
    }
    o = ggml_reshape_3d(ctx, o, d, t, batch);
    return linear(ctx, w.attn_out_w, w.attn_out_b, o);
}

}  // namespace auralith
