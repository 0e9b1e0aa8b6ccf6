/*
 * Builds a conformer layer whose attention stays inside fixed blocks of context frames, with
 * learned relative positions added to the scores. The vector helpers compute position rows and
 * masks on the host, shaw_block_inputs creates the matching graph inputs, and
 * upload_shaw_block_inputs fills them once they have memory and before the graph runs. The layer
 * passes its frames through a feed-forward, the block attention, a convolution module and a second
 * feed-forward, then a closing norm. A subsampling layer halves the frames in its convolution
 * module, after the attention, so its block inputs follow the incoming length and the next layer
 * needs new ones.
 */
#include "blocks/granite_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "auralith.h"
#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "ggml-backend.h"

namespace auralith {

namespace {

// Bits 0xF149F2CA: large enough to silence a key, small enough that a row of
// them still sums to a finite softmax.
constexpr float kPadScore = -1e30f;

// Normalizes over the first dimension, the features of one frame; gain and bias may each be null
// and are then left out.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    ggml_tensor *y = ggml_norm(ctx, x, eps);
    if (w) y = ggml_mul(ctx, y, w);
    return b ? ggml_add(ctx, y, b) : y;
}

// [w->ne[0] * w->ne[1], ...] weights of a 1-wide convolution as a matrix.
ggml_tensor *as_matrix(ggml_context *ctx, ggml_tensor *w, int64_t in) {
    // A kernel [1, 1024, 4096] with in = 1024 becomes [1024, 4096]; one that already starts with
    // in passes through.
    return w->ne[0] == in ? w : ggml_reshape_2d(ctx, w, in, ggml_nelements(w) / in);
}

// Frames [from, from + n) of x [d, T, B] stepping by `step`, contiguous.
ggml_tensor *frames(ggml_context *ctx, ggml_tensor *x, int64_t from, int64_t n, int64_t step) {
    // Multiplying the row stride by step skips frames without a copy: from 1, n 3, step 2 reads
    // frames 1, 3 and 5. The last one, from + (n - 1) * step, must lie inside x.
    return ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], n, x->ne[2], step * x->nb[1], x->nb[2], from * x->nb[1]));
}

}  // namespace

std::vector<int32_t> make_shaw_position_rows(int32_t context, int32_t max_pos) {
    std::vector<int32_t> rows;
    if (context < 1) return rows;
    rows.resize(static_cast<size_t>(2 * context - 1));
    // Row k holds distance context - 1 - k, moved up by max_pos to index the table. Context 3 with
    // max_pos 512 gives 514, 513, 512, 511, 510. The table must have a row for each of these.
    for (int32_t k = 0; k < 2 * context - 1; ++k)
        rows[size_t(k)] = max_pos + std::clamp(context - 1 - k, -context, context);
    return rows;
}

std::vector<float> make_last_block_mask(int32_t context, int32_t valid) {
    const size_t c = context > 0 ? size_t(context) : 0;
    std::vector<float> mask(c * c, 0.0f);
    // Without a valid frame the mask stays all zero, because a row made only of -INFINITY would
    // turn into NaN in the softmax. With context 4 and valid 2, keys 2 and 3 are closed in every
    // row, padded queries included, so each row keeps two open keys.
    if (valid <= 0) return mask;
    for (size_t i = 0; i < c; ++i)
        for (size_t j = size_t(valid); j < c; ++j) mask[i * c + j] = -INFINITY;
    return mask;
}

std::vector<float> make_block_masks(int32_t context, int32_t n_frames, int32_t batch) {
    if (context < 1 || n_frames < 1 || batch < 1) return {};
    const int32_t n = (n_frames + context - 1) / context;
    const size_t block = size_t(context) * size_t(context);
    std::vector<float> masks(block * size_t(n) * size_t(batch), 0.0f);
    // Only the last block can be partial, so the others stay zero. 450 frames in blocks of 200
    // give 3 blocks, the last with 50 valid frames; every batch item gets the same mask.
    const std::vector<float> last = make_last_block_mask(context, n_frames - context * (n - 1));
    for (int32_t b = 0; b < batch; ++b)
        std::copy(last.begin(), last.end(), masks.begin() + std::ptrdiff_t(block * size_t(b * n + n - 1)));
    return masks;
}

std::vector<float> make_block_pad_masks(int32_t context, int32_t n_frames, const std::vector<int32_t> &lengths) {
    if (context < 1 || n_frames < 1) return {};
    const int32_t n = (n_frames + context - 1) / context;
    const size_t batch = lengths.empty() ? 1 : lengths.size();
    const size_t c = size_t(context);
    std::vector<float> masks(c * c * size_t(n) * batch, 0.0f);
    for (size_t b = 0; b < batch; ++b) {
        // An empty list means one item of full length, and a length beyond n_frames is cut to it.
        const int32_t valid = lengths.empty() ? n_frames : std::min(lengths[b], n_frames);
        for (int32_t blk = 0; blk < n; ++blk) {
            // left is the number of valid frames from this block's start onward and may be
            // negative. With context 200, 450 frames and length 250, block 0 stays open, block 1
            // closes keys from 50 on, and block 2 (left -150) closes all of them, which the finite
            // kPadScore allows without a NaN.
            const int32_t left = valid - blk * context;
            if (left >= context) continue;
            float *m = masks.data() + c * c * (b * size_t(n) + size_t(blk));
            for (size_t i = 0; i < c; ++i)
                for (size_t j = size_t(std::max(left, 0)); j < c; ++j) m[i * c + j] = kPadScore;
        }
    }
    return masks;
}

namespace granite_conformer {

ggml_tensor *shaw_block_attn(ggml_context *ctx, ggml_tensor *x, ggml_tensor *zero_pad, ggml_tensor *mask,
                             const ShawAttnWeights &w, float eps, int32_t n_heads, int32_t head_dim,
                             int32_t context_size, int32_t n_blocks, int32_t n_frames, ggml_tensor *pos_rows) {
    const int64_t c = context_size, n = n_blocks, t = n_frames;
    const int64_t hd = head_dim, heads = n_heads, inner = hd * heads;
    const int64_t batch = x ? x->ne[2] : 0;
    const int64_t t_pad = c * n;
    // n_blocks must be exactly t / c rounded up: 450 frames in blocks of 200 pass with 3 blocks
    // and fail with 4. The null test on x comes first because the later ones read its shape.
    if (!x || c < 1 || hd < 1 || heads < 1 || t < 1 || t > t_pad || t_pad - c >= t || x->ne[1] != t || !pos_rows ||
        pos_rows->ne[0] != 2 * c - 1 || !mask || ggml_nelements(mask) != c * c * n * batch) {
        auralith_log(AURALITH_LOG_ERROR, "granite_conformer::shaw_block_attn: inputs do not fit the blocks");
        return nullptr;
    }
    ggml_tensor *h = norm(ctx, x, w.norm_w, w.norm_b, eps);
    if (t < t_pad) {
        if (!zero_pad) {
            auralith_log(AURALITH_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        // The zeros join after the norm, whose bias would make them non-zero. The products below
        // have no bias, so padded frames get zero queries, keys and values.
        h = ggml_concat(ctx, h, zero_pad, 1);  // [d, c*N, B]
    }
    ggml_tensor *q = mul_mat_f32acc(ctx, w.q_w, h);
    ggml_tensor *kv = mul_mat_f32acc(ctx, w.kv_w, h);
    // One product yields both: the first inner features of each frame are keys, the next inner are
    // values. The copies make them contiguous for the reshapes.
    ggml_tensor *k = ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, t_pad, batch, kv->nb[1], kv->nb[2], 0));
    ggml_tensor *v =
        ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, t_pad, batch, kv->nb[1], kv->nb[2], inner * kv->nb[0]));
    // Block n of item b is index n + N*b of the last dimension.
    auto blocks = [&](ggml_tensor *y) {
        // Moving the block index to the last dimension makes each block a separate matrix product,
        // so no frame attends outside its block.
        y = ggml_reshape_4d(ctx, y, hd, heads, c, n * batch);
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [Dh, c, H, N*B]
    };
    q = blocks(q);
    ggml_tensor *kb = blocks(k);
    ggml_tensor *scores = ggml_mul_mat(ctx, kb, q);  // [c keys, c queries, H, N*B]

    // The same position rows serve every head and block. They must run from distance c - 1
    // downward, as make_shaw_position_rows orders them, for rel_shift to line them up with the
    // keys.
    ggml_tensor *rows = ggml_get_rows(ctx, w.pos_table, pos_rows);  // [Dh, 2c - 1]
    ggml_tensor *by_distance = ggml_mul_mat(ctx, rows, q);          // [2c - 1, c, H, N*B]
    scores = ggml_add(ctx, scores, rel_shift(ctx, by_distance));
    // Scaling after the sum applies to the content and position scores alike; the mask is added
    // later and stays unscaled.
    scores = ggml_scale(ctx, scores, 1.0f / std::sqrt(static_cast<float>(hd)));
    scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, mask, c, c, 1, n * batch));
    ggml_tensor *probs = ggml_soft_max(ctx, scores);

    ggml_tensor *vb = ggml_reshape_4d(ctx, v, hd, heads, c, n * batch);
    vb = ggml_cont(ctx, ggml_permute(ctx, vb, 1, 2, 0, 3));  // [c, Dh, H, N*B]
    ggml_tensor *o = ggml_mul_mat(ctx, vb, probs);           // [Dh, c, H, N*B]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));    // [Dh, H, c, N*B]
    o = ggml_reshape_3d(ctx, o, inner, t_pad, batch);
    // Drops the padded frames again, so the result has the length of x and the caller can add it
    // as a residual.
    if (t < t_pad) o = ggml_cont(ctx, ggml_view_3d(ctx, o, inner, t, batch, o->nb[1], o->nb[2], 0));
    return linear(ctx, w.out_w, w.out_b, o);
}

}  // namespace granite_conformer

ShawBlockInputs shaw_block_inputs(ggml_context *ctx, int64_t d, int32_t context, int32_t n_frames, int32_t batch,
                                  const char *mask_name, const char *pad_name) {
    ShawBlockInputs in;
    if (context < 1 || n_frames < 1 || batch < 1) return in;
    in.n_frames = n_frames;
    in.n_blocks = (n_frames + context - 1) / context;
    in.mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, context, context, int64_t(in.n_blocks) * batch), mask_name);
    // A length that fills its blocks needs no padding tensor: 400 frames in blocks of 200 leave
    // zero_pad unset, 450 need 150 frames.
    const int64_t pad = int64_t(context) * in.n_blocks - n_frames;
    if (pad > 0) in.zero_pad = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, pad, batch), pad_name);
    return in;
}

void upload_shaw_block_inputs(const ShawBlockInputs &in, const std::vector<float> &masks) {
    // The vector must hold exactly one value per mask element, otherwise the mask is not written.
    // The padding is cleared explicitly because backend memory does not start out as zeros.
    if (in.mask && masks.size() == size_t(ggml_nelements(in.mask)))
        ggml_backend_tensor_set(in.mask, masks.data(), 0, ggml_nbytes(in.mask));
    if (in.zero_pad) ggml_backend_tensor_memset(in.zero_pad, 0, 0, ggml_nbytes(in.zero_pad));
}

ShawAttnWeights GraniteConformerLayerWeights::attention() const {
    ShawAttnWeights a;
    a.norm_w = norm_attn_w;
    a.norm_b = norm_attn_b;
    a.q_w = attn_q_w;
    a.kv_w = attn_kv_w;
    a.pos_table = attn_rel_pos;
    a.out_w = attn_out_w;
    a.out_b = attn_out_b;
    return a;
}

ggml_tensor *granite_conformer_layer(ggml_context *ctx, ggml_tensor *x, const GraniteConformerLayerWeights &w,
                                     const GraniteLayerOptions &opt, GraniteLayerStages *stages) {
    GraniteLayerStages local;
    GraniteLayerStages &st = stages ? *stages : local;
    const int64_t d = x->ne[0], t = x->ne[1], batch = x->ne[2];
    // Half of one frame would be an empty output.
    if (opt.subsample && t < 2) {
        auralith_log(AURALITH_LOG_ERROR, "granite conformer layer: %lld frame(s) cannot be halved",
                     static_cast<long long>(t));
        return nullptr;
    }
    ggml_tensor *x1 =
        ffn_half_residual(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w, w.ff1_down_b);
    st.post_ff1 = x1;
    ggml_tensor *a = granite_conformer::shaw_block_attn(ctx, x1, opt.blocks.zero_pad, opt.blocks.mask, w.attention(),
                                                        1e-5f, opt.n_heads, opt.head_dim, opt.context,
                                                        opt.blocks.n_blocks, static_cast<int32_t>(t), opt.pos_rows);
    if (!a) return nullptr;
    ggml_tensor *x2 = ggml_add(ctx, x1, a);
    st.post_attn = x2;

    // Convolution module: pointwise, gated linear unit, depthwise over time,
    // folded batch norm, SiLU, pointwise.
    const int64_t inner = w.conv_dw_w->ne[2];
    const int64_t kernel = w.conv_dw_w->ne[0];
    ggml_tensor *h = norm(ctx, x2, w.norm_conv_w, w.norm_conv_b, 1e-5f);
    ggml_tensor *y = linear(ctx, as_matrix(ctx, w.conv_pw1_w, d), w.conv_pw1_b, h);  // [2 inner, T, B]
    ggml_tensor *lo = ggml_view_3d(ctx, y, inner, t, batch, y->nb[1], y->nb[2], 0);
    ggml_tensor *hi = ggml_view_3d(ctx, y, inner, t, batch, y->nb[1], y->nb[2], inner * y->nb[0]);
    ggml_tensor *g = ggml_mul(ctx, ggml_cont(ctx, lo), ggml_sigmoid(ctx, ggml_cont(ctx, hi)));
    // The mask applies before the depthwise convolution, which mixes neighbouring frames, so a
    // frame it zeroes cannot leak into the others.
    if (opt.frame_mask) g = ggml_mul(ctx, g, opt.frame_mask);
    g = swap01(ctx, g);  // [T, inner, B]
    // For an odd kernel this keeps the length at stride 1: kernel 15 pads 7 on each side.
    const int pad = static_cast<int>((kernel - 1) / 2);
    ggml_tensor *z;
    if (opt.subsample || opt.direct_conv) {
        ggml_tensor *k4 = ggml_reshape_4d(ctx, w.conv_dw_w, kernel, 1, 1, inner);
        z = conv2d_f32(ctx, k4, ggml_reshape_4d(ctx, g, t, 1, inner, batch), opt.subsample ? 2 : 1, 1, pad, 0, 1, 1);
        z = ggml_reshape_3d(ctx, z, z->ne[0], inner, batch);
    } else {
        z = depthwise_conv1d(ctx, w.conv_dw_w, g, 1, pad, 1);
    }
    // The folded batch norm is one scale and shift per channel, applied while the channels are
    // still the second dimension.
    z = ggml_silu(ctx, channel_affine(ctx, z, w.conv_bn_scale, w.conv_bn_shift));
    z = swap01(ctx, z);  // [inner, T', B]
    ggml_tensor *u = linear(ctx, as_matrix(ctx, w.conv_pw2_w, inner), w.conv_pw2_b, z);

    ggml_tensor *x3;
    if (opt.subsample) {
        const int64_t half = t / 2;
        // The residual has to shrink along with the convolution, so neighbouring frames are
        // averaged in pairs. With 5 frames half is 2: pairs (0, 1) and (2, 3) remain and frame 4
        // is dropped.
        ggml_tensor *pooled =
            ggml_scale(ctx, ggml_add(ctx, frames(ctx, x2, 0, half, 2), frames(ctx, x2, 1, half, 2)), 0.5f);
        // With an odd kernel the stride-2 convolution rounds up, giving 3 frames from 5, so the
        // extra one is cut to match the pooled residual.
        if (u->ne[1] > half) u = frames(ctx, u, 0, half, 1);
        x3 = ggml_add(ctx, pooled, u);
    } else {
        x3 = ggml_add(ctx, x2, u);
    }
    st.post_conv = x3;
    ggml_tensor *x4 =
        ffn_half_residual(ctx, x3, w.norm_ff2_w, w.norm_ff2_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w, w.ff2_down_b);
    st.post_ff2 = x4;
    return norm(ctx, x4, w.norm_post_w, w.norm_post_b, 1e-5f);
}

}  // namespace auralith
