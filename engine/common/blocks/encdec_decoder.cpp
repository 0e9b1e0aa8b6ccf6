#include "blocks/encdec_decoder.h"

#include <cmath>

#include "auralith.h"
#include "blocks/graph_ops.h"
#include "runtime/graph_step.h"

namespace auralith {

namespace {

using S = EncDecSlotShape;
using W = EncDecBlockWeights;

// [E, T * S] -> [hd, T, heads, S].
ggml_tensor *heads_of(ggml_context *ctx, ggml_tensor *x, const EncDecShape &shape, int64_t t, int64_t s) {
    const int64_t hd = shape.width / shape.heads;
    return ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, shape.heads, t, s), 0, 2, 1, 3);
}

// Rows 0 .. rows - 1 of S sequences of one layer's slab, as [hd, rows, heads, S].
ggml_tensor *slab_view(ggml_context *ctx, ggml_tensor *cache, const EncDecShape &shape, int64_t rows, int64_t s,
                       int64_t rows_per_seq, int64_t slab_start) {
    const size_t es = ggml_element_size(cache);
    const int64_t e = shape.width, hd = e / shape.heads;
    return ggml_view_4d(ctx, cache, hd, rows, shape.heads, s, size_t(e) * es, size_t(hd) * es,
                        size_t(rows_per_seq * e) * es, size_t(slab_start) * es);
}

}  // namespace

const EncDecSlot kEncDecSlots[26] = {
    {&W::norm_self_w, "norm_self", "weight", S::vec_e, false},
    {&W::norm_self_b, "norm_self", "bias", S::vec_e, false},
    {&W::self_q_w, "self_attn", "q.weight", S::mat_ee, true},
    {&W::self_q_b, "self_attn", "q.bias", S::vec_e, false},
    {&W::self_k_w, "self_attn", "k.weight", S::mat_ee, true},
    {&W::self_k_b, "self_attn", "k.bias", S::vec_e, false},
    {&W::self_v_w, "self_attn", "v.weight", S::mat_ee, true},
    {&W::self_v_b, "self_attn", "v.bias", S::vec_e, false},
    {&W::self_out_w, "self_attn", "out.weight", S::mat_ee, true},
    {&W::self_out_b, "self_attn", "out.bias", S::vec_e, false},
    {&W::norm_cross_w, "norm_cross", "weight", S::vec_e, false},
    {&W::norm_cross_b, "norm_cross", "bias", S::vec_e, false},
    {&W::cross_q_w, "cross_attn", "q.weight", S::mat_ee, true},
    {&W::cross_q_b, "cross_attn", "q.bias", S::vec_e, false},
    {&W::cross_k_w, "cross_attn", "k.weight", S::mat_ee, true},
    {&W::cross_k_b, "cross_attn", "k.bias", S::vec_e, false},
    {&W::cross_v_w, "cross_attn", "v.weight", S::mat_ee, true},
    {&W::cross_v_b, "cross_attn", "v.bias", S::vec_e, false},
    {&W::cross_out_w, "cross_attn", "out.weight", S::mat_ee, true},
    {&W::cross_out_b, "cross_attn", "out.bias", S::vec_e, false},
    {&W::norm_ffn_w, "norm_ffn", "weight", S::vec_e, false},
    {&W::norm_ffn_b, "norm_ffn", "bias", S::vec_e, false},
    {&W::fc1_w, "ffn", "in.weight", S::mat_ef, true},
    {&W::fc1_b, "ffn", "in.bias", S::vec_f, false},
    {&W::fc2_w, "ffn", "out.weight", S::mat_fe, true},
    {&W::fc2_b, "ffn", "out.bias", S::vec_e, false},
};

float encdec_scale(const EncDecShape &shape) { return 1.0f / std::sqrt(float(shape.width / shape.heads)); }

ggml_tensor *encdec_embed(ggml_context *ctx, const EncDecDecoderWeights &d, ggml_tensor *ids, ggml_tensor *pos,
                          ggml_tensor **token, ggml_tensor **position) {
    ggml_tensor *t = ggml_get_rows(ctx, d.token_emb, ids);
    ggml_tensor *p = ggml_get_rows(ctx, d.pos_emb, pos);
    if (token) *token = t;
    if (position) *position = p;
    ggml_tensor *x = ggml_add(ctx, t, p);
    return d.emb_norm_w ? layer_norm(ctx, x, d.emb_norm_w, d.emb_norm_b) : x;
}

ggml_tensor *encdec_self_attention(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const EncDecBlockWeights &b,
                                   const KvCache &cache, int32_t layer, const EncDecShape &shape,
                                   const EncDecAttend &at) {
    const int64_t e = shape.width, t = at.n_tokens, s = at.n_seqs;
    const size_t es = ggml_element_size(cache.k);
    ggml_tensor *a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor *q = linear(ctx, b.self_q_w, b.self_q_b, a);
    ggml_tensor *k = linear(ctx, b.self_k_w, b.self_k_b, a);
    ggml_tensor *v = linear(ctx, b.self_v_w, b.self_v_b, a);
    const int64_t slab = int64_t(layer) * cache.n_ctx * cache.n_seq * e;
    // Expanded first, so that the writes land before the attention reads the cache.
    if (at.rows) {
        const size_t seq_bytes = size_t(cache.n_ctx) * size_t(e) * es;
        for (auto [from, to] : {std::pair{k, cache.k}, std::pair{v, cache.v}}) {
            ggml_tensor *dst = ggml_view_3d(ctx, to, e, cache.n_ctx, s, size_t(e) * es, seq_bytes, size_t(slab) * es);
            ggml_build_forward_expand(graph, ggml_set_rows(ctx, dst, ggml_reshape_3d(ctx, from, e, t, s), at.rows));
        }
    } else {
        const size_t write_at = size_t(slab + int64_t(at.n_past) * e) * es;
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k, t * e, write_at)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v, t * e, write_at)));
    }
    ggml_tensor *keys = slab_view(ctx, cache.k, shape, at.n_kv, s, cache.n_ctx, slab);
    ggml_tensor *values = slab_view(ctx, cache.v, shape, at.n_kv, s, cache.n_ctx, slab);
    ggml_tensor *att =
        attend(ctx, heads_of(ctx, q, shape, t, s), keys, values, at.self_mask, encdec_scale(shape), shape.flash);
    return ggml_add(ctx, x, linear(ctx, b.self_out_w, b.self_out_b, att));
}

ggml_tensor *encdec_cross_attention(ggml_context *ctx, ggml_tensor *x, const EncDecBlockWeights &b,
                                    const KvCache &cache, int32_t layer, const EncDecShape &shape,
                                    const EncDecAttend &at) {
    const int64_t e = shape.width, t = at.n_tokens, s = at.n_seqs;
    ggml_tensor *c = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    ggml_tensor *q = linear(ctx, b.cross_q_w, b.cross_q_b, c);
    const int64_t slab = int64_t(layer) * cache.n_cross * cache.n_seq * e;
    ggml_tensor *keys = slab_view(ctx, cache.cross_k, shape, at.n_cross, s, cache.n_cross, slab);
    ggml_tensor *values = slab_view(ctx, cache.cross_v, shape, at.n_cross, s, cache.n_cross, slab);
    ggml_tensor *att =
        attend(ctx, heads_of(ctx, q, shape, t, s), keys, values, at.cross_mask, encdec_scale(shape), shape.flash);
    return ggml_add(ctx, x, linear(ctx, b.cross_out_w, b.cross_out_b, att));
}

ggml_tensor *encdec_ffn(ggml_context *ctx, ggml_tensor *x, const EncDecBlockWeights &b, const EncDecShape &shape) {
    ggml_tensor *f = linear(ctx, b.fc1_w, b.fc1_b, layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b));
    switch (shape.activation) {
        case FfnActivation::relu: f = ggml_relu(ctx, f); break;
        case FfnActivation::silu: f = ggml_silu(ctx, f); break;
        case FfnActivation::gelu_erf: f = ggml_gelu_erf(ctx, f); break;
    }
    return ggml_add(ctx, x, linear(ctx, b.fc2_w, b.fc2_b, f));
}

ggml_tensor *encdec_block(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const EncDecBlockWeights &b,
                          const KvCache &cache, int32_t layer, const EncDecShape &shape, const EncDecAttend &at) {
    x = encdec_self_attention(ctx, graph, x, b, cache, layer, shape, at);
    x = encdec_cross_attention(ctx, x, b, cache, layer, shape, at);
    return encdec_ffn(ctx, x, b, shape);
}

ggml_tensor *encdec_head(ggml_context *ctx, const EncDecDecoderWeights &d, ggml_tensor *x, ggml_tensor **before) {
    ggml_tensor *y = layer_norm(ctx, x, d.final_norm_w, d.final_norm_b);
    if (before) *before = y;
    ggml_tensor *logits = mul_mat_f32acc(ctx, d.token_emb, y);
    return d.head_bias ? ggml_add(ctx, logits, d.head_bias) : logits;
}

void encdec_cross_kv(ggml_context *ctx, ggml_cgraph *graph, const std::vector<EncDecBlockWeights> &blocks,
                     const KvCache &cache, ggml_tensor *enc) {
    const int64_t e = enc->ne[0], t = enc->ne[1], s = enc->ne[2];
    const size_t es = ggml_element_size(cache.cross_k);
    for (size_t l = 0; l < blocks.size(); ++l) {
        const EncDecBlockWeights &b = blocks[l];
        const size_t slab = l * size_t(cache.n_cross) * size_t(cache.n_seq) * size_t(e) * es;
        for (auto [w, bias, to] : {std::tuple{b.cross_k_w, b.cross_k_b, cache.cross_k},
                                   std::tuple{b.cross_v_w, b.cross_v_b, cache.cross_v}}) {
            ggml_tensor *dst =
                ggml_view_3d(ctx, to, e, t, s, size_t(e) * es, size_t(e) * size_t(cache.n_cross) * es, slab);
            ggml_build_forward_expand(graph, ggml_cpy(ctx, linear(ctx, w, bias, enc), dst));
        }
    }
}

EncDecStep encdec_step_graph(ggml_context *ctx, const EncDecDecoderWeights &d, const EncDecShape &shape,
                             const KvCache &cache, int32_t max_n_kv, int32_t n_cross, bool cross_masked, size_t nodes,
                             bool argmax, const char *owner) {
    EncDecStep r;
    r.max_n_kv = max_n_kv;
    if (!ctx || n_cross < 1 || max_n_kv < 1 || !cache.k || !cache.cross_k || n_cross > cache.n_cross || !d.blocks) {
        auralith_log(AURALITH_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", owner, max_n_kv, n_cross);
        return r;
    }
    if (max_n_kv > cache.n_ctx) {
        auralith_log(AURALITH_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", owner, max_n_kv,
                     cache.n_ctx);
        return r;
    }
    r.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    r.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    EncDecAttend at;
    at.rows = r.kv_idx;
    at.n_kv = max_n_kv;
    at.self_mask = r.mask;
    at.n_cross = n_cross;
    if (cross_masked) {
        r.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_cross, 1), "step.cross_mask");
        at.cross_mask = ggml_cast(ctx, r.cross_mask, GGML_TYPE_F16);
    }
    ggml_cgraph *g = new_graph_checked(ctx, nodes);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "%s step: ggml_new_graph_custom failed", owner);
        return r;
    }
    ggml_tensor *x = encdec_embed(ctx, d, r.token_id, r.pos_id);
    for (size_t l = 0; l < d.blocks->size(); ++l) x = encdec_block(ctx, g, x, (*d.blocks)[l], cache, int32_t(l), shape, at);
    ggml_tensor *out = encdec_head(ctx, d, x);
    if (argmax) {
        out = r.argmax = name_tensor(ggml_argmax(ctx, out), "step.argmax");
    } else {
        out = r.logits = name_tensor(out, "step.logits_raw");
    }
    ggml_set_output(out);
    ggml_build_forward_expand(g, out);
    r.graph = g;
    return r;
}

EncDecBatchedStep encdec_batched_step_graph(ggml_context *ctx, const EncDecDecoderWeights &d,
                                            const EncDecShape &shape, const KvCache &cache, int32_t n_kv,
                                            int32_t n_cross, int32_t n, size_t nodes, bool argmax) {
    EncDecBatchedStep r;
    r.n_kv = n_kv;
    r.n = n;
    if (!ctx || !d.blocks || n_kv < 1 || n_cross < 1 || n < 1) return r;
    if (!shape.flash) {
        auralith_log(AURALITH_LOG_ERROR, "batched decoder step: requires flash path");
        return r;
    }
    if (!cache.k || !cache.cross_k || n > cache.n_seq || n_kv > cache.n_ctx || n_cross > cache.n_cross) return r;
    r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
    r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
    r.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    r.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n), "step.self_mask");
    r.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_cross, 1, 1, n), "step.cross_mask");
    // Uploaded once per graph while the graph runs many steps: as an output
    // the allocator never lends its memory to an intermediate.
    ggml_set_output(r.cross_mask);
    ggml_cgraph *g = new_graph_checked(ctx, nodes);
    if (!g) return r;
    EncDecAttend at;
    at.n_seqs = n;
    at.rows = r.kv_idx;
    at.n_kv = n_kv;
    at.self_mask = r.self_mask;
    at.n_cross = n_cross;
    at.cross_mask = r.cross_mask;
    ggml_tensor *x = encdec_embed(ctx, d, r.token_ids, r.pos_ids);  // [E, n]
    for (size_t l = 0; l < d.blocks->size(); ++l) x = encdec_block(ctx, g, x, (*d.blocks)[l], cache, int32_t(l), shape, at);
    ggml_tensor *out = encdec_head(ctx, d, x);
    if (argmax) {
        out = r.argmax = name_tensor(ggml_argmax(ctx, out), "step.argmax");
    } else {
        out = r.logits = name_tensor(out, "step.logits_raw_b");
    }
    ggml_set_output(out);
    ggml_build_forward_expand(g, out);
    r.graph = g;
    return r;
}

}  // namespace auralith
