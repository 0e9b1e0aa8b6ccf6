/*
 * Builds the ggml nodes of multi-head self-attention with relative positions: a query's score for
 * a key is the content product of (q + bias u) with the key plus the product of (q + bias v) with
 * the projected position of their distance. rel_pos_mhsa checks the shapes, projects the inputs
 * and takes one of three routes: chunked windows, flash attention with the position scores carried
 * in its mask, or explicit scores through a softmax. All three rely on rel_shift to turn distance
 * columns into key columns, and end in the same output projection. Nothing is computed here; a
 * refused input gives a line on stderr and a null tensor, so callers test the result before
 * building on it.
 */
#include "blocks/rel_pos_attention.h"

#include <cmath>
#include <cstdio>

namespace auralith {

namespace {

// The largest float32 score tensor (all heads) the exact attention path makes
// for float32 keys; longer inputs take the flash path, whose mask is float16.
constexpr int64_t kExactScoreBytes = int64_t(256) << 20;

// A null b returns x itself and adds no node, so optional biases and masks need no test at the
// call.
ggml_tensor *add_opt(ggml_context *ctx, ggml_tensor *x, ggml_tensor *b) { return b ? ggml_add(ctx, x, b) : x; }

ggml_tensor *project(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    return add_opt(ctx, mul_mat_f32acc(ctx, w, x), b);
}

ggml_tensor *refuse(const char *why) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: %s\n", why);
    return nullptr;
}

// Columns of -inf, [n, rows, heads, batch].
ggml_tensor *neg_inf_columns(ggml_context *ctx, int64_t n, const ggml_tensor *like) {
    // This tensor gets no data of its own: the fill node writes the -inf when the graph runs, so
    // it is not an input to be set.
    ggml_tensor *t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, like->ne[1], like->ne[2], like->ne[3]);
    return ggml_fill(ctx, t, -INFINITY);
}

// Brings the position axis (distances left..-right) to n+1+far entries
// (distances n..-far, far = keys-1), -inf outside the context. far = n for
// square attention; a longer key sequence gets a longer axis, so the shifted
// view never reads past the scores.
ggml_tensor *limit_context(ggml_context *ctx, ggml_tensor *bd, int64_t n, int64_t far, int64_t left, int64_t right) {
    const size_t es = ggml_element_size(bd);
    // Expects left + right + 1 columns. With 5 queries and 5 keys (n = 4, far = 4), left 2 and
    // right 1, the 4 columns gain 2 in front and 3 behind: 9 = n + 1 + far.
    int64_t cols = bd->ne[0];
    int64_t skip = 0;
    // A context wider than the input is trimmed first. With n = 4, far = 4, left 10 and right 1,
    // the first 6 of 12 columns go, leaving distances 4..-1, and 3 columns of -inf behind bring
    // the 6 to 9.
    if (left > n) {
        skip = left - n;
        cols -= skip;
    }
    if (right > far) cols -= right - far;
    if (skip > 0 || cols != bd->ne[0])
        bd = ggml_view_4d(ctx, bd, cols, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3], skip * es);
    if (n > left) bd = ggml_concat(ctx, neg_inf_columns(ctx, n - left, bd), bd, 0);
    if (far > right) bd = ggml_concat(ctx, bd, neg_inf_columns(ctx, far - right, bd), 0);
    return bd;
}

// GGML_TYPE_COUNT stands for "no cast". The two special settings must be handled before the
// static_cast, and rel_pos_mhsa has by then checked that any other number is in ggml's range. The
// automatic setting goes by the stored key weight: float16 when it is not float32, otherwise no
// cast.
ggml_type flash_kv_cast_type(const ConformerLayerWeights &w, int32_t kv_type) {
    if (kv_type == kFlashKvKeep) return GGML_TYPE_COUNT;
    if (kv_type == kFlashKvAuto)
        return w.attn_k_w && w.attn_k_w->type != GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_COUNT;
    return static_cast<ggml_type>(kv_type);
}

ggml_tensor *cast_to(ggml_context *ctx, ggml_tensor *t, ggml_type type) {
    if (type == GGML_TYPE_COUNT || t->type == type) return t;
    return ggml_cast(ctx, t, type);
}

// A tensor that ggml can broadcast onto [n0, n1, n2, n3].
bool broadcasts_to(const ggml_tensor *m, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    // Each size must divide the score's size: for scores [50, 50, 8, 2] a mask [50, 50, 1, 2]
    // passes and [50, 50, 3, 2] does not. The test for sizes below 1 comes first because it guards
    // the remainder.
    const int64_t ne[4] = {n0, n1, n2, n3};
    if (m->type != GGML_TYPE_F32) return false;
    for (int i = 0; i < 4; ++i)
        if (m->ne[i] < 1 || ne[i] % m->ne[i] != 0) return false;
    return true;
}

// Filled once by rel_pos_mhsa after it has checked that h divides d, so hd * h is exactly d and
// the reshapes between [d, t] and [hd, h, t] keep the element count. The scale is 1 / sqrt(hd).
struct Heads {
    int64_t d, h, hd, batch;
    float scale;
};

// Key or value windows of the chunked geometry: [W, hd, H, B*n].
ggml_tensor *attn_chunk_windows(ggml_context *ctx, ggml_tensor *proj, const Heads &g, int64_t t, int64_t pad,
                                int64_t chunk, int64_t window, int64_t window_left, int64_t n_chunks,
                                ggml_type col_type, bool *ok) {
    // The steps move time to the innermost axis and fold the heads back into d channels, the
    // length-by-channels layout a one-dimensional im2col reads. Padding goes at the end of time
    // only, so frame indices stay as they were.
    ggml_tensor *x = ggml_reshape_4d(ctx, proj, g.hd, g.h, t, g.batch);
    if (pad > 0) x = ggml_pad(ctx, x, 0, 0, static_cast<int>(pad), 0);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [T_pad, hd, H, B]
    x = ggml_reshape_3d(ctx, x, t + pad, g.d, g.batch);
    // im2col reads only the kernel's sizes.
    ggml_tensor *shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, window, g.d);
    // The stride is the chunk and the padding is window_left, so window i starts at frame i *
    // chunk - window_left. With chunk 12, window 24 and window_left 12, window 0 covers frames
    // -12..11 and window 1 covers 0..23; frames outside the input read as zeros.
    ggml_tensor *cols = ggml_im2col(ctx, shape, x, static_cast<int>(chunk), 0, static_cast<int>(window_left), 0, 1, 0,
                                    false, col_type);  // [D*W, OW, B]
    // im2col pads both ends by window_left, so there are enough windows only while window <= chunk
    // + 2 * window_left, that is, while the right context is no longer than the left.
    if (cols->ne[1] < n_chunks) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
        *ok = false;
        return nullptr;
    }
    // The padding on the right can yield extra windows: 36 padded frames with chunk 12, window 24
    // and window_left 12 give 4 for 3 chunks. The view drops the surplus in every batch entry, and
    // the copy makes the result contiguous for the reshape.
    if (cols->ne[1] > n_chunks)
        cols = ggml_cont(ctx, ggml_view_3d(ctx, cols, cols->ne[0], n_chunks, g.batch, cols->nb[1], cols->nb[2], 0));
    return ggml_reshape_4d(ctx, cols, window, g.hd, g.h, n_chunks * g.batch);
}

// Each chunk of queries attends to its own window of keys, with chunks folded into the batch axis
// as n * B. The last chunk is filled up with zero frames: t = 30 with chunk 12 gives n = 3, t_pad
// = 36 and pad = 6. Zero frames among the keys are kept out only by attn_mask, which is therefore
// required here. The biases in w must already be [hd, h].
ggml_tensor *windowed_attention(ggml_context *ctx, const Heads &g, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v,
                                ggml_tensor *pp, const ConformerLayerWeights &w, const ConformerBlockOptions &opt,
                                int64_t t, int64_t p) {
    const int64_t chunk = opt.chunk_size;
    const int64_t window = opt.window_size;
    const int64_t n = (t + chunk - 1) / chunk;
    const int64_t t_pad = chunk * n;
    const int64_t pad = t_pad - t;
    const ggml_tensor *m = opt.attn_mask;
    const bool mask_ok = m && m->type == GGML_TYPE_F32 && ggml_is_contiguous(m) && m->ne[0] == window &&
                         m->ne[1] == chunk && m->ne[2] == g.batch * n && m->ne[3] == 1;
    // The position axis must hold every distance between a chunk and its window, chunk + window -
    // 1 entries: chunk 12 and window 24 need p = 35. The caller has made sure that chunk is at
    // least 1, so the division above is defined.
    if (n < 1 || window < 1 || opt.window_left < 0 || chunk + window != p + 1 || !mask_ok) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                     "pos=%lld)\n",
                     static_cast<long long>(t), static_cast<long long>(g.batch), static_cast<long long>(chunk),
                     static_cast<long long>(window), static_cast<long long>(n), static_cast<long long>(p));
        return nullptr;
    }
    auto chunks = [&](ggml_tensor *x) {
        if (pad > 0) x = ggml_pad(ctx, x, 0, 0, static_cast<int>(pad), 0);
        // The chunk index runs faster than the batch index, the same order attn_chunk_windows
        // gives the keys and values; otherwise queries would meet another chunk's window.
        x = ggml_reshape_4d(ctx, x, g.hd, g.h, chunk, n * g.batch);
        return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [hd, C, H, B*n]
    };
    ggml_tensor *qu = chunks(ggml_add(ctx, q, w.attn_pos_bias_u));
    ggml_tensor *qv = chunks(ggml_add(ctx, q, w.attn_pos_bias_v));

    const bool half_cols = opt.flash_attn && (opt.flash_kv_type == GGML_TYPE_F16 ||
                                              (opt.flash_kv_type == kFlashKvAuto && w.attn_k_w->type != GGML_TYPE_F32));
    const ggml_type col_type = half_cols ? GGML_TYPE_F16 : GGML_TYPE_F32;
    bool ok = true;
    ggml_tensor *kw = attn_chunk_windows(ctx, k, g, t, pad, chunk, window, opt.window_left, n, col_type, &ok);
    if (!ok) return nullptr;
    ggml_tensor *vw = attn_chunk_windows(ctx, v, g, t, pad, chunk, window, opt.window_left, n, col_type, &ok);
    if (!ok) return nullptr;
    ggml_tensor *keys = ggml_cont(ctx, ggml_permute(ctx, kw, 1, 0, 2, 3));  // [hd, W, H, B*n]

    ggml_tensor *bd = ggml_mul_mat(ctx, pp, qv);  // [P, C, H, B*n]
    ggml_tensor *x = rel_shift(ctx, bd, window, chunk - 1);
    ggml_tensor *mask4 = ggml_reshape_4d(ctx, opt.attn_mask, window, chunk, 1, n * g.batch);

    ggml_tensor *o;
    if (opt.flash_attn) {
        ggml_tensor *values = ggml_cont(ctx, ggml_permute(ctx, vw, 1, 0, 2, 3));
        // Flash attention scales only the query-key product and adds its mask as given, so the
        // position scores are scaled beforehand. The -inf entries stay -inf under the scaling.
        ggml_tensor *fm = ggml_cast(ctx, ggml_scale(ctx, ggml_add(ctx, x, mask4), g.scale), GGML_TYPE_F16);
        o = ggml_flash_attn_ext(ctx, qu, keys, values, fm, g.scale, 0.0f, 0.0f);  // [hd, H, C, B*n]
    } else {
        ggml_tensor *ac = ggml_mul_mat(ctx, keys, qu);  // [W, C, H, B*n]
        ggml_tensor *probs = ggml_soft_max_ext(ctx, ggml_add(ctx, ggml_add(ctx, ac, x), mask4), nullptr, g.scale, 0.0f);
        // vw still has the window axis innermost, so this product sums over the window's keys
        // without another transpose.
        o = ggml_mul_mat(ctx, vw, probs);  // [hd, C, H, B*n]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    }
    // Chunks lie one after another in time, so a reshape joins them; the output frames of the
    // padded queries are then cut off to return to t.
    o = ggml_reshape_3d(ctx, o, g.d, t_pad, g.batch);
    if (pad > 0) o = ggml_cont(ctx, ggml_view_3d(ctx, o, g.d, t, g.batch, o->nb[1], o->nb[2], 0));
    return o;
}

}  // namespace

// Queries default to x and still go through the query projection. Keys and values count as
// precomputed only when both are given, and are then used without projection; one alone is
// ignored. Such a call, or one with separate queries, is treated as rectangular even if the
// lengths agree: it takes neither flash attention nor windows.
ggml_tensor *rel_pos_mhsa(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const ConformerLayerWeights &w,
                          const ConformerBlockOptions &opt, ggml_tensor *queries, ggml_tensor *keys,
                          ggml_tensor *values) {
    if (!x || opt.n_heads < 1 || opt.d_model < 1 || opt.d_model % opt.n_heads != 0 || x->ne[0] != opt.d_model)
        return refuse("model width, head count and input do not match");
    Heads g;
    g.d = opt.d_model;
    g.h = opt.n_heads;
    g.hd = g.d / g.h;
    g.batch = x->ne[2];
    g.scale = 1.0f / std::sqrt(static_cast<float>(g.hd));

    ggml_tensor *qsrc = queries && queries != x ? queries : x;
    const bool precomputed = keys && values;
    const bool rectangular = precomputed || qsrc != x;
    const int64_t t = x->ne[1];
    const int64_t tq = qsrc->ne[1];
    const int64_t tkv = precomputed ? keys->ne[1] : t;
    if (qsrc->ne[0] != g.d || qsrc->ne[2] != g.batch ||
        (precomputed && (keys->ne[0] != g.d || values->ne[0] != g.d || values->ne[1] != tkv || keys->ne[2] != g.batch ||
                         values->ne[2] != g.batch)))
        return refuse("queries, keys and values do not match");
    if (opt.pos_proj) {
        if (opt.pos_proj->ne[0] != g.hd || opt.pos_proj->ne[2] != g.h || opt.pos_proj->ne[3] != 1)
            return refuse("positional projection does not match the heads");
    } else if (!pos_emb || pos_emb->ne[0] != g.d || !w.attn_pos_w) {
        return refuse("positional embedding does not match the model width");
    }
    if (!w.attn_pos_bias_u || !w.attn_pos_bias_v || ggml_nelements(w.attn_pos_bias_u) != g.d ||
        ggml_nelements(w.attn_pos_bias_v) != g.d)
        return refuse("position biases do not match the model width");
    // flash_kv_cast_type turns any number but the two special ones into a ggml_type, so an
    // out-of-range value has to stop here.
    if (opt.flash_attn && opt.flash_kv_type != kFlashKvKeep && opt.flash_kv_type != kFlashKvAuto &&
        (opt.flash_kv_type < 0 || opt.flash_kv_type >= GGML_TYPE_COUNT))
        return refuse("unknown key/value type for flash attention");
    // The windowed route checks its mask itself, against a different shape. Without windows,
    // attn_mask is read only for att_style 1, while attn_bias is read for every style.
    if (opt.chunk_size < 1) {
        if (opt.att_style == 1 && opt.attn_mask && !broadcasts_to(opt.attn_mask, tkv, tq, g.h, g.batch))
            return refuse("attention mask does not fit the scores");
        if (opt.attn_bias && !broadcasts_to(opt.attn_bias, tkv, tq, g.h, g.batch))
            return refuse("attention bias does not fit the scores");
    }
    const int64_t p = opt.pos_proj ? opt.pos_proj->ne[1] : pos_emb->ne[1];
    // One entry per distance from T_q - 1 down to -(T_kv - 1): 3 queries over 10 keys need 12.
    // Square input is not held to this, since a limited context may bring a table of another
    // length for limit_context to fit.
    if (rectangular && p != tq - 1 + tkv) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(p), static_cast<long long>(tq - 1 + tkv));
        return nullptr;
    }

    ggml_tensor *q = ggml_reshape_4d(ctx, project(ctx, w.attn_q_w, w.attn_q_b, qsrc), g.hd, g.h, tq, g.batch);
    // Works on a copy so the caller's weights keep their tensors. As [hd, h] the biases broadcast
    // over time and batch when added to q, whatever shape of d elements they were stored in.
    ConformerLayerWeights wb = w;
    wb.attn_pos_bias_u = ggml_reshape_2d(ctx, w.attn_pos_bias_u, g.hd, g.h);
    wb.attn_pos_bias_v = ggml_reshape_2d(ctx, w.attn_pos_bias_v, g.hd, g.h);
    ggml_tensor *k = precomputed ? keys : project(ctx, w.attn_k_w, w.attn_k_b, x);
    ggml_tensor *v = precomputed ? values : project(ctx, w.attn_v_w, w.attn_v_b, x);
    // Precomputed keys and values may be views with gaps, and the reshapes further on accept
    // contiguous tensors only.
    if (!ggml_is_contiguous(k)) k = ggml_cont(ctx, k);
    if (!ggml_is_contiguous(v)) v = ggml_cont(ctx, v);
    // Without windows: flash attention unless a limited context needs the
    // explicit scores, its mask made head by head unless a mask or bias joins it.
    const bool limited = opt.att_style != 1 && opt.att_left >= 0 && opt.att_right >= 0;
    // Flash attention takes the position scores through its mask, which ggml
    // holds in float16: keys and values kept in float32 get the exact scores
    // while those of all heads fit kExactScoreBytes.
    const ggml_type kv_cast = flash_kv_cast_type(w, opt.flash_kv_type);
    // With 8 heads and a batch of 1, 2896 frames need 268378112 bytes and stay within the limit of
    // 268435456; 2897 need 268563488 and go over it. Keys cast to another type, such as float16,
    // do not count as fitting at any length.
    const bool exact_fits = (kv_cast == GGML_TYPE_COUNT || kv_cast == GGML_TYPE_F32) &&
                            tkv * tq * g.h * g.batch * int64_t(sizeof(float)) <= kExactScoreBytes;
    const bool flash =
        opt.chunk_size < 1 && opt.flash_attn && !exact_fits && !rectangular && (opt.att_style == 1 || !limited);
    const bool head_masks = flash && opt.att_style != 1 && !opt.attn_bias;
    ggml_tensor *pp = opt.pos_proj;
    if (!pp) {
        // The per-head position products take ggml's float32 tiles only with
        // their rows in fours; the zero rows added lie past every column the
        // relative shift reads.
        const int64_t rows = head_masks ? (p + 3) / 4 * 4 : p;
        ggml_tensor *pos = pos_emb;
        // For 50 frames p is 99 and rows 100, so one zero row is added. Code below must take the
        // row count from pp, not from p.
        if (rows > p) {
            ggml_tensor *zeros = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, pos_emb->ne[0], rows - p);
            pos = ggml_concat(ctx, pos_emb, ggml_fill(ctx, zeros, 0.0f), 1);
        }
        pp = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, w.attn_pos_w, pos), g.hd, g.h, rows, 1);
        pp = ggml_cont(ctx, ggml_permute(ctx, pp, 0, 2, 1, 3));  // [hd, P, H, 1]
    }

    ggml_tensor *o;
    if (opt.chunk_size >= 1) {
        if (rectangular) {
            std::fprintf(stderr,
                         "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld "
                         "N=%lld pos=%lld)\n",
                         static_cast<long long>(t), static_cast<long long>(g.batch),
                         static_cast<long long>(opt.chunk_size), static_cast<long long>(opt.window_size),
                         static_cast<long long>((t + opt.chunk_size - 1) / opt.chunk_size), static_cast<long long>(p));
            return nullptr;
        }
        o = windowed_attention(ctx, g, q, k, v, pp, wb, opt, t, p);
        if (!o) return nullptr;
    } else {
        // The position axis starts at distance n, the last query against the first key, and falls
        // to -(tkv - 1), the first query against the last key. rel_shift needs n to find where
        // each query's keys begin.
        const int64_t n = tq - 1;
        ggml_tensor *qu = ggml_permute(ctx, ggml_add(ctx, q, wb.attn_pos_bias_u), 0, 2, 1, 3);  // [hd, Tq, H, B]
        ggml_tensor *qv = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q, wb.attn_pos_bias_v), 0, 2, 1, 3));
        ggml_tensor *k4 = ggml_permute(ctx, ggml_reshape_4d(ctx, k, g.hd, g.h, tkv, g.batch), 0, 2, 1, 3);
        ggml_tensor *extra_mask = opt.att_style == 1 ? opt.attn_mask : nullptr;
        if (flash) {
            ggml_tensor *mask;
            if (head_masks) {
                // Head by head, so the float32 position scores of all heads never exist at once.
                mask = nullptr;
                for (int64_t hh = 0; hh < g.h; ++hh) {
                    ggml_tensor *pp_h =
                        ggml_view_4d(ctx, pp, g.hd, pp->ne[1], 1, 1, pp->nb[1], pp->nb[2], pp->nb[3], hh * pp->nb[2]);
                    ggml_tensor *qv_h =
                        ggml_view_4d(ctx, qv, g.hd, tq, 1, g.batch, qv->nb[1], qv->nb[2], qv->nb[3], hh * qv->nb[2]);
                    ggml_tensor *x_h = rel_shift(ctx, ggml_mul_mat(ctx, pp_h, qv_h), tkv, n);
                    // Scaled here for the same reason as in the windowed route. Each head is
                    // already float16 when it joins the others along axis 2, so the finished mask
                    // is [tkv, tq, h, batch].
                    ggml_tensor *m_h = ggml_cast(ctx, ggml_scale(ctx, ggml_cont(ctx, x_h), g.scale), GGML_TYPE_F16);
                    mask = mask ? ggml_concat(ctx, mask, m_h, 2) : m_h;
                }
            } else {
                ggml_tensor *xs = rel_shift(ctx, ggml_mul_mat(ctx, pp, qv), tkv, n);
                xs = ggml_cont(ctx, xs);
                xs = add_opt(ctx, xs, extra_mask);
                // Mask and bias go in before the scaling, so a finite bias is scaled together with
                // the scores, just as the softmax does on the explicit route.
                xs = add_opt(ctx, xs, opt.attn_bias);
                mask = ggml_cast(ctx, ggml_scale(ctx, xs, g.scale), GGML_TYPE_F16);
            }
            ggml_tensor *kf = cast_to(ctx, k4, kv_cast);
            ggml_tensor *vf =
                cast_to(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, g.hd, g.h, tkv, g.batch), 0, 2, 1, 3), kv_cast);
            // The result already has the heads next to hd, so a reshape merges them; the explicit
            // route has to permute first.
            o = ggml_flash_attn_ext(ctx, qu, kf, vf, mask, g.scale, 0.0f, 0.0f);  // [hd, H, Tq, B]
            o = ggml_reshape_3d(ctx, o, g.d, tq, g.batch);
        } else {
            ggml_tensor *bd = ggml_mul_mat(ctx, pp, qv);  // [P, Tq, H, B]
            // Must come before rel_shift: the -inf columns are laid out by distance, and the shift
            // then carries them to the right keys for each query.
            if (limited) bd = limit_context(ctx, bd, n, tkv - 1, opt.att_left, opt.att_right);
            ggml_tensor *xs = rel_shift(ctx, bd, tkv, n);
            ggml_tensor *scores = ggml_add(ctx, ggml_mul_mat(ctx, k4, qu), xs);  // [Tkv, Tq, H, B]
            // A mask of 0 and -inf the size of the scores joins the softmax,
            // which adds it after the scaling: the same values, one node less.
            const bool joined = extra_mask && !opt.attn_bias && extra_mask->ne[0] == tkv && extra_mask->ne[1] == tq &&
                                ggml_is_contiguous(extra_mask);
            // A mask that broadcasts, such as one of width 1, cannot be handed to
            // ggml_soft_max_ext, which wants full-width contiguous rows; the add expands it
            // instead.
            if (!joined) scores = add_opt(ctx, scores, extra_mask);
            scores = add_opt(ctx, scores, opt.attn_bias);
            ggml_tensor *probs = ggml_soft_max_ext(ctx, scores, joined ? extra_mask : nullptr, g.scale, 0.0f);
            // Puts the keys innermost so that the product with probs sums over them. The copy is
            // needed because ggml_mul_mat does not take a transposed first operand.
            ggml_tensor *vt =
                ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, g.hd, g.h, tkv, g.batch), 1, 2, 0, 3));
            o = ggml_mul_mat(ctx, vt, probs);  // [hd, Tq, H, B]
            o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
            o = ggml_reshape_3d(ctx, o, g.d, tq, g.batch);
        }
    }
    return project(ctx, w.attn_out_w, w.attn_out_b, o);
}

}  // namespace auralith
