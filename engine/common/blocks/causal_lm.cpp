/*
 * Builds the ggml graph of one transformer layer over a key/value cache, and packs separate gate
 * and up matrices into the single feed-forward tensor that graph multiplies by. The public block
 * functions only fill a Call; build_block then checks the shapes, writes new keys and values to
 * the cache, attends over the cached rows and adds the feed-forward branch. The blocks only
 * describe the work, so the caller runs the graph afterwards. Where a model stores gate and up
 * apart, pack_gate_up runs first, and free_packed_weights releases the result once no graph needs
 * it.
 */
#include "blocks/causal_lm.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "blocks/graph_ops.h"
#include "blocks/step_nodes.h"
#include "runtime/backend_set.h"
#include "runtime/env.h"

namespace auralith {

namespace {

// The form decides how the cache is written, which inputs are demanded and the shape of the
// result. Prefill alone writes the cache without a row index; Full alone has no cache.
enum class Form { Prefill, Step, Chunk, StepBatched, PrefillBatched, Full };

const char *form_name(Form form) {
    switch (form) {
        case Form::Prefill:
            return "block_prefill";
        case Form::Step:
            return "block_step";
        case Form::Chunk:
            return "block_prefill_chunk";
        case Form::StepBatched:
            return "block_step_batched";
        case Form::PrefillBatched:
            return "block_prefill_batched";
        case Form::Full:
            return "block_bidirectional";
    }
    return "block";
}

bool batched(Form form) { return form == Form::StepBatched || form == Form::PrefillBatched; }

// Lets one builder serve all forms: T is what is written, n_rows what is read. A step that stores
// row 9 and attends to it has T 1 and n_rows of at least 10; a prefill of 10 tokens has both at
// 10.
struct Call {
    Form form;
    int32_t layer;
    int32_t T;        // tokens per sequence in this call
    int32_t n_rows;   // cache rows attended
    int32_t n_batch;  // sequences computed at once
    int32_t n_seq;    // sequences the cache must hold
    int32_t seq;      // block_prefill's sequence
    bool flash;
    bool last_only;
};

// Returns null so that a check can return it directly. build_block finishes its checks before it
// adds to the graph, so a refused call leaves gf as it was.
ggml_tensor *refuse(Form form, const char *what) {
    auralith_log(AURALITH_LOG_ERROR, "causal_lm %s: %s", form_name(form), what);
    return nullptr;
}

// With ne[0] equal to n and n elements in all, the other dimensions must be 1, so the vector
// broadcasts over the tokens.
bool is_norm(const ggml_tensor *t, int64_t n) {
    return t && t->type == GGML_TYPE_F32 && t->ne[0] == n && ggml_nelements(t) == n;
}

// A weight matrix ggml can multiply: a float or quantized type, not transposed.
bool is_matrix(const ggml_tensor *t, int64_t ne0, int64_t ne1) {
    if (!t || t->ne[0] != ne0 || t->ne[1] != ne1 || t->ne[2] != 1 || t->ne[3] != 1 || ggml_is_transposed(t)) {
        return false;
    }
    return t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16 ||
           ggml_is_quantized(t->type);
}

// Contiguity matters because these inputs may be reshaped later, and ggml's reshape asserts on a
// tensor with gaps.
bool is_input(const ggml_tensor *t, ggml_type type, int64_t n) {
    return t && t->type == type && ggml_nelements(t) == n && ggml_is_contiguous(t);
}

// Gives names such as "lm.q-3"; returning t lets the call wrap an expression.
ggml_tensor *named(ggml_tensor *t, const char *what, int32_t layer) {
    ggml_format_name(t, "lm.%s-%d", what, layer);
    return t;
}

// The norm runs along ne[0]: a whole token for the block norms, but a single head for q_norm and
// k_norm, whose inputs are already split into head_dim pieces.
ggml_tensor *rms_norm_scaled(ggml_context *ctx, ggml_tensor *x, ggml_tensor *weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

// All head_dim values are rotated, value i paired with i + head_dim / 2, hence the even head_dim
// demanded below. Frequency scale 1 and extension factor 0 leave the rotation unextended, so the
// two trailing beta values have no effect.
ggml_tensor *rope(ggml_context *ctx, ggml_tensor *t, ggml_tensor *positions, const LmAttnParams &p) {
    return ggml_rope_ext(ctx, t, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig, p.rope_theta, 1.0f,
                         0.0f, 1.0f, 32.0f, 1.0f);
}

// Returns the layer's output, or null once a check has logged its reason. Only the cache writes
// are expanded into gf here; the output is left for the caller to expand or feed to the next
// layer.
ggml_tensor *build_block(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                         const LmAttnParams &p, KvCache &cache, const Call &c, ggml_tensor *mask,
                         ggml_tensor *positions, ggml_tensor *kv_idx) {
    const Form form = c.form;
    // The manual attention path lays q out for one sequence (hd x n_head x T), so several
    // sequences need flash attention.
    if (batched(form) && !c.flash) {
        return refuse(form, form == Form::StepBatched ? "non-flash path unsupported" : "non-flash unsupported");
    }
    // Full writes no cache, so it never uses gf and may pass null.
    if (!ctx || (!gf && form != Form::Full)) return refuse(form, "no graph context");

    // Geometry first: every later check and view relies on it.
    if (p.n_head < 1 || p.n_head_kv < 1 || p.n_head % p.n_head_kv != 0 || p.head_dim < 2 || p.head_dim % 2 != 0) {
        return refuse(form, "attention geometry is unusable (heads, kv heads or head_dim)");
    }
    // ggml's norm kernels assert on a negative epsilon.
    if (!(p.rms_eps >= 0.0f) || !std::isfinite(p.rms_eps) || !(p.rope_theta > 0.0f) || !std::isfinite(p.rope_theta)) {
        return refuse(form, "rms_eps or rope_theta out of range");
    }
    // attn_scale 0 is valid and selects the default further down, while residual_scale 0 would
    // erase both branches. The negated comparisons also refuse NaN, which fails every ordered
    // test.
    if (!(p.attn_scale >= 0.0f) || !std::isfinite(p.attn_scale) || !(p.residual_scale > 0.0f) ||
        !std::isfinite(p.residual_scale)) {
        return refuse(form, "attention or residual scale out of range");
    }
    if (c.T < 1 || c.n_rows < 1 || c.n_batch < 1 || c.layer < 0) return refuse(form, "token or row count below 1");
    const int64_t hd = p.head_dim;
    const int64_t q_dim = int64_t(p.n_head) * hd;
    const int64_t kv_dim = int64_t(p.n_head_kv) * hd;
    const int64_t T = c.T;
    const int64_t nb = c.n_batch;

    if (!x || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return refuse(form, "input is not contiguous F32");
    // The width comes from x itself. Its other dimensions may be arranged freely as long as the
    // element count fits, since x is reshaped to n_embd x T x n_batch below.
    const int64_t n_embd = x->ne[0];
    if (n_embd < 1 || ggml_nelements(x) != n_embd * T * nb)
        return refuse(form, "input does not hold n_embd x T tokens");

    if (!is_norm(w.attn_norm, n_embd) || !is_norm(w.ffn_norm, n_embd)) return refuse(form, "norm weight shape");
    if (w.ffn_scale && !is_norm(w.ffn_scale, n_embd)) return refuse(form, "ffn_scale shape");
    // With 8 heads, 2 kv heads and head_dim 64, wq and wo span 512 values on the head side, wk and
    // wv 128.
    if (!is_matrix(w.wq, n_embd, q_dim) || !is_matrix(w.wk, n_embd, kv_dim) || !is_matrix(w.wv, n_embd, kv_dim) ||
        !is_matrix(w.wo, q_dim, n_embd)) {
        return refuse(form, "attention projection shape");
    }
    if ((w.q_norm && !is_norm(w.q_norm, hd)) || (w.k_norm && !is_norm(w.k_norm, hd))) {
        return refuse(form, "q_norm or k_norm shape");
    }
    // Gate and up share one tensor, so its row count must be even and ffn_down takes half of it:
    // 8192 packed rows need 4096 inputs. The null tests come first because ne is read in the same
    // condition.
    if (!w.ffn_gate_up || !w.ffn_down || w.ffn_gate_up->ne[1] < 2 || w.ffn_gate_up->ne[1] % 2 != 0 ||
        !is_matrix(w.ffn_gate_up, n_embd, w.ffn_gate_up->ne[1]) ||
        !is_matrix(w.ffn_down, w.ffn_gate_up->ne[1] / 2, n_embd)) {
        return refuse(form, "feed-forward weight shape");
    }

    if (!is_input(positions, GGML_TYPE_I32, T * nb)) return refuse(form, "positions are not T x n_batch int32");
    // The bidirectional form attends to its own tokens only: no cache, no mask.
    const bool cached = form != Form::Full;
    if (cached) {
        // The sequence count must match exactly, not merely suffice: it sets the stride between
        // layers, and a different count would put every layer after the first at a wrong offset.
        if (!cache.k || !cache.v || cache.k->type != cache.v->type ||
            (cache.k->type != GGML_TYPE_F32 && cache.k->type != GGML_TYPE_F16) ||
            ggml_nelements(cache.k) != ggml_nelements(cache.v) || cache.n_ctx < 1 || cache.n_seq != c.n_seq) {
            return refuse(form, "cache is empty or holds another sequence count");
        }
        // The elements one layer occupies. With 2 sequences, 512 rows and kv_dim 256 that is
        // 262144, so a tensor of 24 such slabs holds layers 0 to 23.
        const int64_t slab = int64_t(cache.n_seq) * cache.n_ctx * kv_dim;
        if (ggml_nelements(cache.k) % slab != 0 || c.layer >= ggml_nelements(cache.k) / slab) {
            return refuse(form, "cache does not hold this layer with these kv heads");
        }
        if (c.n_rows > cache.n_ctx || T > c.n_rows || c.seq < 0 || c.seq >= cache.n_seq) {
            return refuse(form, "rows attended exceed the cache");
        }
        // Prefill fills rows 0 to T - 1 and needs no index. The other forms name a row for each
        // token; only type and count can be checked here, as the values are read when the graph
        // runs, so the caller must keep them within n_ctx.
        if (form != Form::Prefill && !is_input(kv_idx, GGML_TYPE_I64, T * nb)) {
            return refuse(form, "kv index is not T x n_batch int64");
        }
        if (!mask || mask->type != GGML_TYPE_F16 || !ggml_is_contiguous(mask) || mask->ne[0] != c.n_rows) {
            return refuse(form, "mask is not contiguous F16 of the rows attended");
        }
        // A batch may bring one mask per sequence or share one. For T 4, 16 rows and 3 sequences,
        // 192 elements are separate masks and 64 a shared one, whose last dimension of 1
        // broadcasts over the batch.
        if (batched(form)) {
            const int64_t per_seq = T * c.n_rows;
            if (ggml_nelements(mask) == per_seq * nb) {
                mask = ggml_reshape_4d(ctx, mask, c.n_rows, T, 1, nb);
            } else if (ggml_nelements(mask) == per_seq) {
                mask = ggml_reshape_4d(ctx, mask, c.n_rows, T, 1, 1);
            } else {
                return refuse(form, "mask does not hold T rows per sequence");
            }
        } else if (mask->ne[1] < T || mask->ne[2] != 1 || mask->ne[3] != 1) {
            return refuse(form, "mask has fewer than T rows");
        }
    }

    // The cache type was limited to F32 and F16 above, so each element has a whole byte size and
    // the strides below are exact. Without a cache the strides are 0 and go unused.
    const size_t es = cached ? ggml_type_size(cache.k->type) : 0;
    const size_t row_bytes = size_t(kv_dim) * es;
    const int32_t layer = c.layer;

    if (ggml_n_dims(positions) > 1) positions = ggml_reshape_1d(ctx, positions, T * nb);
    x = ggml_reshape_3d(ctx, x, n_embd, T, nb);

    // Attention input and projections.
    ggml_tensor *xn = named(rms_norm_scaled(ctx, x, w.attn_norm, p.rms_eps), "attn_in", layer);
    // The sequences are flattened to T x n_batch tokens because ggml's rope takes one position for
    // each index of the third dimension.
    ggml_tensor *q = ggml_reshape_3d(ctx, mul_mat_f32acc(ctx, w.wq, xn), hd, p.n_head, T * nb);
    ggml_tensor *k = ggml_reshape_3d(ctx, mul_mat_f32acc(ctx, w.wk, xn), hd, p.n_head_kv, T * nb);
    // Values get neither norm nor rotation, so they can stay whole rows of kv_dim.
    ggml_tensor *v = mul_mat_f32acc(ctx, w.wv, xn);
    if (w.q_norm) q = rms_norm_scaled(ctx, q, w.q_norm, p.rms_eps);
    if (w.k_norm) k = rms_norm_scaled(ctx, k, w.k_norm, p.rms_eps);
    q = named(rope(ctx, q, positions, p), "q", layer);
    k = named(rope(ctx, k, positions, p), "k", layer);

    // Cache writes, expanded before the attention that reads them.
    ggml_tensor *k_rows = ggml_reshape_3d(ctx, k, kv_dim, T, nb);
    ggml_tensor *v_rows = ggml_reshape_3d(ctx, v, kv_dim, T, nb);
    size_t read_offset = 0;
    size_t seq_stride = size_t(cache.n_ctx) * row_bytes;
    // Layers are the outer dimension and sequences the inner one: layer 2, sequence 1 of a
    // 4-sequence cache starts 2 * 4 + 1 = 9 sequence strides in. The T rows are consecutive there,
    // so a flat copy is enough, and it converts to the cache's type.
    if (form == Form::Prefill) {
        read_offset = (size_t(layer) * cache.n_seq + c.seq) * seq_stride;
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k_rows, ggml_view_1d(ctx, cache.k, T * kv_dim, read_offset)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v_rows, ggml_view_1d(ctx, cache.v, T * kv_dim, read_offset)));
    } else if (cached) {
        read_offset = size_t(layer) * cache.n_seq * seq_stride;
        ggml_tensor *idx = ggml_reshape_2d(ctx, kv_idx, T, nb);
        // Each sequence gets its own window of n_ctx rows, so an index counts within its sequence:
        // 5 in column 2 of idx writes row 5 of sequence 2.
        for (auto [cur, all] : {std::pair{k_rows, cache.k}, std::pair{v_rows, cache.v}}) {
            ggml_tensor *dst = ggml_view_3d(ctx, all, kv_dim, cache.n_ctx, nb, row_bytes, seq_stride, read_offset);
            ggml_build_forward_expand(gf, ggml_set_rows(ctx, dst, cur, idx));
        }
    }

    const int64_t n_rows = c.n_rows;
    // The default for head_dim 64 is 1 / 8 = 0.125.
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / sqrtf(float(p.head_dim));
    ggml_tensor *k_view, *v_view;
    if (cached) {
        // A cache row holds its heads side by side, so strides alone turn it into hd x n_rows x
        // heads without a copy. The views read the cache tensor itself, not the result of the
        // writes; no graph edge links the two, and only the earlier expansion puts the writes
        // first.
        k_view = ggml_view_4d(ctx, cache.k, hd, n_rows, p.n_head_kv, nb, row_bytes, hd * es, seq_stride, read_offset);
        v_view = ggml_view_4d(ctx, cache.v, hd, n_rows, p.n_head_kv, nb, row_bytes, hd * es, seq_stride, read_offset);
    } else {
        // The fresh keys and values laid out as the cache views lay them.
        k_view = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
        v_view = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, hd, p.n_head_kv, T), 0, 2, 1, 3));
    }
    ggml_tensor *attn;
    ggml_tensor *q4 = ggml_reshape_4d(ctx, q, hd, p.n_head, T, nb);
    if (c.flash) {
        ggml_tensor *qp = ggml_cont(ctx, ggml_permute(ctx, q4, 0, 2, 1, 3));
        // A null from step_attention means it did not take this call, and the general flash
        // operator is used instead.
        ggml_tensor *out = step_attention(ctx, qp, k_view, v_view, mask, scale);
        if (!out) out = ggml_flash_attn_ext(ctx, qp, k_view, v_view, mask, scale, 0.0f, 0.0f);
        attn = ggml_reshape_3d(ctx, out, q_dim, T, nb);
    } else {
        // Query heads that share one key/value head.
        const int64_t g = p.n_head / p.n_head_kv;
        // Repeats each kv head g times in place, so that neighbours share it: with 8 heads and 2
        // kv heads, query heads 0-3 read kv head 0 and 4-7 read kv head 1. Repeating before the
        // heads are merged keeps this order.
        auto widen = [&](ggml_tensor *view) {
            ggml_tensor *t = ggml_reshape_4d(ctx, ggml_cont(ctx, view), hd, n_rows, 1, p.n_head_kv);
            t = ggml_repeat_4d(ctx, t, hd, n_rows, g, p.n_head_kv);
            return ggml_reshape_3d(ctx, t, hd, n_rows, p.n_head);
        };
        ggml_tensor *kh = widen(k_view);
        ggml_tensor *vh = widen(v_view);
        ggml_tensor *qp = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, p.n_head, T), 0, 2, 1, 3));
        // Gives n_rows x T x n_head, so the softmax runs over the attended rows and each token's
        // weights sum to 1.
        ggml_tensor *scores = ggml_mul_mat(ctx, kh, qp);
        ggml_tensor *probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        // Rows must come first in the values for the product to sum over them. The result, hd x T
        // x n_head, is permuted back so that a token's heads lie together and merge into q_dim.
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));
        ggml_tensor *out = ggml_mul_mat(ctx, vt, probs);
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
        attn = ggml_reshape_3d(ctx, out, q_dim, T, 1);
    }
    named(attn, "attn", layer);

    // A scaled branch keeps its own nodes.
    const auto add_branch = [&](ggml_tensor *to, ggml_tensor *weight, ggml_tensor *in) {
        // The factor applies to the branch and not to the stream it joins: 0.5 gives to + 0.5 *
        // branch.
        if (p.residual_scale == 1.0f) return linear_residual(ctx, weight, nullptr, in, to);
        return ggml_add(ctx, to, ggml_scale(ctx, mul_mat_f32acc(ctx, weight, in), p.residual_scale));
    };
    ggml_tensor *h = named(add_branch(x, w.wo, attn), "attn_res", layer);
    // Cut only after attention, so the cache has received all T rows while the feed-forward part
    // runs for the last token alone. The copy makes the view contiguous.
    if (c.last_only && T > 1) {
        h = ggml_cont(ctx, ggml_view_3d(ctx, h, n_embd, 1, nb, h->nb[1], h->nb[2], size_t(T - 1) * h->nb[1]));
    }

    ggml_tensor *f = rms_norm_scaled(ctx, h, w.ffn_norm, p.rms_eps);
    if (w.ffn_scale) f = ggml_mul(ctx, f, w.ffn_scale);
    // swiglu splits each row in two, applies SiLU to the first half and multiplies by the second;
    // this is why gate has to come before up in the packed tensor.
    ggml_tensor *a = named(ggml_swiglu(ctx, mul_mat_f32acc(ctx, w.ffn_gate_up, f)), "ffn_act", layer);
    ggml_tensor *out = add_branch(h, w.ffn_down, a);
    // Batched forms keep the sequence dimension. The token count is read from the result, since
    // last_only may have reduced T to 1.
    if (!batched(form)) out = ggml_reshape_2d(ctx, out, n_embd, out->ne[1]);
    return named(out, "out", layer);
}

}  // namespace

// Attends to just the T rows it writes. n_seq tells how many sequences the cache was made for,
// with anything below 1 taken as 1, and opts.seq picks the one to fill.
ggml_tensor *block_prefill(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                           const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t T, ggml_tensor *mask,
                           ggml_tensor *positions, const LmPrefillOptions &opts, int32_t n_seq) {
    const Call c{Form::Prefill, layer, T, T, 1, std::max(n_seq, 1), opts.seq, opts.flash, opts.last_only};
    return build_block(ctx, gf, x, w, p, cache, c, mask, positions, nullptr);
}

ggml_tensor *block_step(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                        const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t n_kv, ggml_tensor *mask,
                        ggml_tensor *positions, ggml_tensor *kv_idx, bool flash) {
    const Call c{Form::Step, layer, 1, n_kv, 1, 1, 0, flash, false};
    return build_block(ctx, gf, x, w, p, cache, c, mask, positions, kv_idx);
}

// Continues a single sequence: n_kv covers the rows already cached plus this chunk, so it may not
// be below T.
ggml_tensor *block_prefill_chunk(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                                 const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t T, int32_t n_kv,
                                 ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx, bool flash) {
    const Call c{Form::Chunk, layer, T, n_kv, 1, 1, 0, flash, false};
    return build_block(ctx, gf, x, w, p, cache, c, mask, positions, kv_idx);
}

// One new token for each sequence. n_batch also stands as the cache's sequence count, so the whole
// cache advances together and a part of its sequences cannot be stepped alone.
ggml_tensor *block_step_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                                const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t n_kv, int32_t n_batch,
                                ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx, bool flash) {
    const Call c{Form::StepBatched, layer, 1, n_kv, n_batch, n_batch, 0, flash, false};
    return build_block(ctx, gf, x, w, p, cache, c, mask, positions, kv_idx);
}

ggml_tensor *block_prefill_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                                   const LmAttnParams &p, KvCache &cache, int32_t layer, int32_t T, int32_t n_batch,
                                   ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx, bool flash) {
    const Call c{Form::PrefillBatched, layer, T, T, n_batch, n_batch, 0, flash, false};
    return build_block(ctx, gf, x, w, p, cache, c, mask, positions, kv_idx);
}

// The empty cache only satisfies the reference parameter. With no mask, every token attends to all
// T.
ggml_tensor *block_bidirectional(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const LmBlockWeights &w,
                                 const LmAttnParams &p, int32_t layer, int32_t T, ggml_tensor *positions, bool flash) {
    KvCache none;
    const Call c{Form::Full, layer, T, T, 1, 1, 0, flash, false};
    return build_block(ctx, gf, x, w, p, none, c, nullptr, positions, nullptr);
}

// ---- gate/up packing ------------------------------------------------------

namespace {

// Entry r - 1 explains reason r of copy_reason, so the two must be changed together.
const char *const kCopyReasons[] = {
    "disabled by AURALITH_NO_GATE_UP_ALIAS",
    "gate/up in different buffers",
    "gate/up is a view",
    "gate/up not contiguous",
    "up does not follow gate",
    "mapping split into several views",
    "padded tensor storage",
};

// 0 when gate and up can serve as the packed tensor in place, else the reason.
int copy_reason(bool alias_off, const ggml_tensor *gate, const ggml_tensor *up, const ggml_tensor *packed) {
    // The order matters: the buffer and data tests must pass before the later ones use them.
    // Adjacency is exact, so a gate of 1000 bytes at offset 4096 needs its up at 5096, and a
    // single byte of padding forces a copy.
    if (alias_off) return 1;
    if (!gate->buffer || gate->buffer != up->buffer || !gate->data || !up->data) return 2;
    if (gate->view_src || up->view_src) return 3;
    if (!ggml_is_contiguous(gate) || !ggml_is_contiguous(up)) return 4;
    if (static_cast<const char *>(up->data) != static_cast<const char *>(gate->data) + ggml_nbytes(gate)) return 5;
    const size_t max_size = ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(gate->buffer));
    const size_t size = ggml_backend_buffer_get_size(gate->buffer);
    if (max_size != 0 && max_size < size + 16384) return 6;
    // A backend that would store the packed tensor in more than its plain bytes could not use the
    // two originals as they lie.
    if (ggml_backend_buffer_get_alloc_size(gate->buffer, packed) != ggml_nbytes(packed)) return 7;
    return 0;
}

}  // namespace

// Points each pair's out at a tensor with gate's rows followed by up's, sharing the original
// memory where possible and copying otherwise. packed must arrive empty, since its context is
// overwritten. After a failure some outs may already be set, and packed still holds what was made,
// for free_packed_weights to release.
auralith_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                             const std::vector<GateUpPair> &pairs, PackedWeights &packed, const char *name) {
    if (!name) name = "causal_lm";
    if (hidden <= 0 || intermediate <= 0 || !backend || pairs.empty()) {
        auralith_log(AURALITH_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name,
                     hidden, intermediate, pairs.size());
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // no_alloc is true, so the context holds only tensor headers, one per pair; the data comes
    // from aliasing or from the backend buffer.
    ggml_init_params params = {pairs.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    packed.ctx = ggml_init(params);
    if (!packed.ctx) {
        auralith_log(AURALITH_LOG_ERROR, "%s: pack_gate_up ggml_init failed", name);
        return AURALITH_STATUS_OUT_OF_MEMORY;
    }

    std::vector<ggml_tensor *> made(pairs.size(), nullptr);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const GateUpPair &pair = pairs[i];
        if (!pair.gate || !pair.up || !pair.out) {
            auralith_log(AURALITH_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", name, i);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        if (pair.gate->type != pair.up->type) {
            auralith_log(AURALITH_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                         int(pair.gate->type), int(pair.up->type));
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        // Equal byte sizes alone would let a gate of twice the rows and an
        // empty up through; the rows must be the model's.
        if (!is_matrix(pair.gate, hidden, intermediate) || !is_matrix(pair.up, hidden, intermediate)) {
            auralith_log(AURALITH_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up are not %d x %d", name, i, hidden,
                         intermediate);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_tensor *t = ggml_new_tensor_2d(packed.ctx, pair.gate->type, hidden, int64_t(2) * intermediate);
        if (!t) {
            auralith_log(AURALITH_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return AURALITH_STATUS_OUT_OF_MEMORY;
        }
        const size_t want = ggml_nbytes(t), gate_bytes = ggml_nbytes(pair.gate), up_bytes = ggml_nbytes(pair.up);
        // Both copying and aliasing rely on gate's bytes and up's bytes filling the packed tensor
        // exactly. For F16 at 1024 x 4096, that is 8 MiB each and 16 MiB packed.
        if (want != gate_bytes + up_bytes) {
            auralith_log(AURALITH_LOG_ERROR, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", name, i,
                         want, gate_bytes, up_bytes);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_format_name(t, "blk.%zu.ffn_gate_up", i);
        *pair.out = t;
        made[i] = t;
    }

    const bool alias_off = env_flag("AURALITH_NO_GATE_UP_ALIAS");
    // Indexed by reason, so slot 0 stays unused.
    size_t reason_count[8] = {};
    std::vector<size_t> copies;
    size_t aliased = 0;
    size_t aliased_bytes = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        ggml_tensor *gate = pairs[i].gate;
        ggml_tensor *t = made[i];
        const int reason = copy_reason(alias_off, gate, pairs[i].up, t);
        if (reason != 0) {
            ++reason_count[reason];
            copies.push_back(i);
            continue;
        }
        // ggml asserts rather than fails when the address leaves the buffer.
        char *base = static_cast<char *>(ggml_backend_buffer_get_base(gate->buffer));
        char *at = static_cast<char *>(gate->data);
        const bool inside =
            at >= base && size_t(at - base) + ggml_nbytes(t) <= ggml_backend_buffer_get_size(gate->buffer);
        // An aliased tensor lives in the gate's buffer, which must therefore outlive packed.
        if (!inside || ggml_backend_tensor_alloc(gate->buffer, t, gate->data) != GGML_STATUS_SUCCESS) {
            auralith_log(AURALITH_LOG_ERROR, "%s: pack_gate_up could not alias gate/up at block %zu", name, i);
            return AURALITH_STATUS_BACKEND_ERROR;
        }
        ++aliased;
        aliased_bytes += ggml_nbytes(t);
    }

    // This has to follow the aliasing: ggml allocates only the context's tensors that have no data
    // yet, so just the copies take memory. With nothing left to allocate it would return null,
    // which would read as a failure here.
    if (!copies.empty()) {
        packed.buffer = ggml_backend_alloc_ctx_tensors(packed.ctx, backend);
        if (!packed.buffer) {
            auralith_log(AURALITH_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", name);
            return AURALITH_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_buffer_set_usage(packed.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // The bytes pass through host memory because source and target may sit in different
        // backends. One scratch vector, sized for the larger half, serves both transfers.
        std::vector<uint8_t> scratch;
        for (size_t i : copies) {
            const size_t gate_bytes = ggml_nbytes(pairs[i].gate), up_bytes = ggml_nbytes(pairs[i].up);
            scratch.resize(std::max(gate_bytes, up_bytes));
            ggml_backend_tensor_get(pairs[i].gate, scratch.data(), 0, gate_bytes);
            ggml_backend_tensor_set(made[i], scratch.data(), 0, gate_bytes);
            ggml_backend_tensor_get(pairs[i].up, scratch.data(), 0, up_bytes);
            // Rows are the outer dimension, so up starts right where gate's bytes end.
            ggml_backend_tensor_set(made[i], scratch.data(), gate_bytes, up_bytes);
        }
    }

    std::string reasons;
    // Builds text such as "gate/up is a view x2, up does not follow gate x1". When nothing was
    // aliased each pair has a reason, so the list is not empty.
    for (int r = 1; r <= 7; ++r) {
        if (reason_count[r] == 0) continue;
        if (!reasons.empty()) reasons += ", ";
        reasons += std::string(kCopyReasons[r - 1]) + " x" + std::to_string(reason_count[r]);
    }
    if (aliased > 0) {
        const bool some_copied = !copies.empty();
        auralith_log(AURALITH_LOG_INFO, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", name,
                     aliased, pairs.size(), double(aliased_bytes) / double(1 << 20), some_copied ? "; copied " : "",
                     some_copied ? reasons.c_str() : "");
    } else {
        auralith_log(AURALITH_LOG_INFO, "%s: gate+up packed by copying (%zu blocks; %s)", name, pairs.size(),
                     reasons.c_str());
    }
    return AURALITH_STATUS_OK;
}

// Only the copied tensors' memory is released; aliased ones leave the gate's buffer untouched. The
// outs handed out by pack_gate_up dangle afterwards, because their headers live in the context.
void free_packed_weights(PackedWeights &packed) {
    guarded_buffer_free(packed.buffer);
    packed.buffer = nullptr;
    if (packed.ctx) ggml_free(packed.ctx);
    packed.ctx = nullptr;
}

}  // namespace auralith
