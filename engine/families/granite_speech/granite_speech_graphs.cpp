// The encoder graph (input projection, the Granite conformer layers with a
// CTC self-conditioning step half-way and the captured layer outputs) and
// the Q-Former projector over windows of encoder frames. The decoder's
// graphs are the shared layer's.
#include <algorithm>
#include <cmath>

#include "blocks/graph_ops.h"
#include "granite_speech.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"

namespace auralith::granite {
namespace {

// The weight and bias hold one value per feature and broadcast over the remaining dimensions. A
// null bias leaves out the shift.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    ggml_tensor *y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *marked(ggml_tensor *t, const char *name) {
    name_tensor(t, name);
    debug_mark_output(t);
    return t;
}

// Attention without a mask: queries [H*Dh, n_q, B], keys and values
// [H*Dh, n_k, B] -> [H*Dh, n_q, B].
ggml_tensor *qformer_mha(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int32_t heads,
                         int32_t head_dim) {
    auto split = [&](ggml_tensor *t) {
        ggml_tensor *r = ggml_reshape_4d(ctx, t, head_dim, heads, t->ne[1], t->ne[2]);
        return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));  // [Dh, n, H, B]
    };
    ggml_tensor *qh = split(q), *kh = split(k), *vh = split(v);
    // ggml_mul_mat sums over the first dimension of both operands, so the scores come out as [n_k,
    // n_q, H, B] and the softmax, which also runs along the first dimension, normalises over the
    // keys. A head_dim of 64 scales by 1/8.
    ggml_tensor *scores = ggml_scale(ctx, ggml_mul_mat(ctx, kh, qh), 1.0f / std::sqrt(float(head_dim)));
    ggml_tensor *probs = ggml_soft_max(ctx, scores);                      // [n_k, n_q, H, B]
    // The values need n_k in front for the same reason: the product with probs then sums over the
    // keys and leaves [Dh, n_q, H, B].
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [n_k, Dh, H, B]
    ggml_tensor *o = ggml_mul_mat(ctx, vt, probs);                        // [Dh, n_q, H, B]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                 // [Dh, H, n_q, B]
    return ggml_reshape_3d(ctx, o, int64_t(heads) * head_dim, q->ne[1], q->ne[2]);
}

}  // namespace

// Both builders below ask for this size, the largest of the three needs, so none of the graph
// kinds outgrows it.
size_t granite_graph_nodes(const GraniteModel &m) {
    return std::max({graph_nodes_for(kEncoderGraph, m.hp.enc_layers), graph_nodes_for(kProjectorGraph, m.hp.prj_layers),
                     lm_graph_nodes(m.dec)});
}

GraniteEncoderGraph granite_encoder_graph(ggml_context *ctx, const GraniteModel &m, int32_t T) {
    GraniteEncoderGraph r;
    const GraniteHParams &hp = m.hp;
    const GraniteTensors &w = m.t;
    if (!ctx || T < 1) {
        auralith_log(AURALITH_LOG_ERROR, "granite encoder: invalid arg (T=%d)", T);
        return r;
    }
    const int32_t c = hp.context_size, d = hp.enc_hidden;
    r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.input_dim, T), "enc.mel_in");
    // Two frames of one block lie between -(c - 1) and c - 1 apart, which makes 2c - 1 distances:
    // 399 rows for a context of 200.
    r.pos_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * c - 1), "enc.pos_rows");
    r.blocks = shaw_block_inputs(ctx, d, c, T, 1, "enc.last_block_mask", "enc.zero_pad");

    GraniteLayerOptions opt;
    opt.n_heads = hp.enc_heads;
    opt.head_dim = hp.enc_head_dim;
    opt.context = c;
    opt.pos_rows = r.pos_rows;
    opt.blocks = r.blocks;

    ggml_tensor *x = marked(linear(ctx, w.input_w, w.input_b, r.mel_in), "enc.input_linear.out");
    std::vector<ggml_tensor *> captured, named{x};
    // Integer division: 16 layers give half = 8. With a single layer half is 0, i + 1 never equals
    // it, and the self-conditioning step is left out.
    const int32_t L = int32_t(w.layers.size()), half = L / 2;
    for (int32_t i = 0; i < L; ++i) {
        x = granite_conformer_layer(ctx, x, w.layers[size_t(i)], opt);
        if (!x) return GraniteEncoderGraph{};
        // Entries count layers from 1; a repeated entry captures once.
        if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), i + 1) != hp.cat_hidden_layers.end())
            captured.push_back(x);
        // The capture above comes first, so a captured half-way layer holds its output before this
        // addition, while the next layer reads the sum. The CTC probabilities go back to the
        // hidden width through the bypass projection.
        if (i + 1 == half) {
            ggml_tensor *p = ggml_soft_max(ctx, linear(ctx, w.ctc_w, w.ctc_b, x));
            x = ggml_add(ctx, x, linear(ctx, w.bypass_w, w.bypass_b, p));
        }
        // The name and the output mark go on a copy, not on the x that the next layer reads. For
        // 16 layers these are blocks 0, 8 and 15.
        if (i == 0 || i == half || i == L - 1) {
            char name[48];
            std::snprintf(name, sizeof name, "enc.block.%d.out", int(i));
            named.push_back(marked(ggml_cont(ctx, x), name));
        }
    }
    ggml_tensor *out = x;
    // Walking backwards while prepending leaves the captures in layer order with the last layer at
    // the end: captures a and b give [a, b, x]. The width grows to hidden * (1 + captures), which
    // check() compares with the projector's input width.
    for (auto it = captured.rbegin(); it != captured.rend(); ++it) out = ggml_concat(ctx, *it, out, 0);
    r.out = name_tensor(out == x ? ggml_cont(ctx, x) : out, "enc.out");
    ggml_set_output(r.out);
    ggml_cgraph *g = new_graph_checked(ctx, granite_graph_nodes(m));
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return GraniteEncoderGraph{};
    }
    ggml_build_forward_expand(g, r.out);
    // The copies of the block outputs feed nothing that leads to r.out, so they must be added by
    // hand or they would not be computed.
    for (ggml_tensor *t : named) ggml_build_forward_expand(g, t);
    r.graph = g;
    return r;
}

GraniteProjectorGraph granite_projector_graph(ggml_context *ctx, const GraniteModel &m, int32_t T_enc) {
    GraniteProjectorGraph r;
    const GraniteHParams &hp = m.hp;
    const GraniteTensors &w = m.t;
    if (!ctx || T_enc < 1) {
        auralith_log(AURALITH_LOG_ERROR, "granite projector: invalid arg (T_enc=%d)", T_enc);
        return r;
    }
    const int32_t q = hp.prj_hidden, heads = hp.prj_heads, hd = q / heads, W = hp.window_size, Q = hp.queries();
    const int32_t qe = hp.prj_encoder_hidden;
    // Rounds up to whole windows: 100 frames with W = 15 give 7 windows and 5 padding frames, 90
    // frames give 6 and none.
    const int32_t n_win = (T_enc + W - 1) / W, pad = n_win * W - T_enc;
    ggml_tensor *frames = r.enc_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, qe, T_enc), "proj.enc_in");
    // The padding is a graph input of its own, created only when needed, and whoever runs the
    // graph has to fill it. The attention has no mask, so these frames take part in it.
    if (pad > 0) {
        r.enc_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, qe, pad), "proj.enc_pad");
        frames = ggml_concat(ctx, frames, r.enc_pad, 1);
    }
    frames = ggml_reshape_3d(ctx, frames, qe, W, n_win);

    ggml_tensor *queries = ggml_cast(ctx, w.query, GGML_TYPE_F32);
    // Despite its tensor name, final_norm is applied to the stored queries here, ahead of the
    // first layer.
    queries = norm(ctx, ggml_reshape_2d(ctx, queries, q, kStoredQueries), w.qnorm_w, w.qnorm_b, hp.prj_eps);
    // Q must be a multiple of kStoredQueries for the repeat to work, which check() ensures.
    // Windows sit in the third dimension, so queries never attend across them.
    ggml_tensor *x = ggml_repeat_4d(ctx, queries, q, Q, n_win, 1);
    for (const QFormerLayer &l : w.qformer) {
        ggml_tensor *h = qformer_mha(ctx, linear(ctx, l.sq_w, l.sq_b, x), linear(ctx, l.sk_w, l.sk_b, x),
                                     linear(ctx, l.sv_w, l.sv_b, x), heads, hd);
        x = norm(ctx, ggml_add(ctx, linear(ctx, l.so_w, l.so_b, h), x), l.sn_w, l.sn_b, hp.prj_eps);
        h = qformer_mha(ctx, linear(ctx, l.cq_w, l.cq_b, x), linear(ctx, l.ck_w, l.ck_b, frames),
                        linear(ctx, l.cv_w, l.cv_b, frames), heads, hd);
        x = norm(ctx, ggml_add(ctx, linear(ctx, l.co_w, l.co_b, h), x), l.cn_w, l.cn_b, hp.prj_eps);
        ggml_tensor *f = linear(ctx, l.down_w, l.down_b, ggml_gelu_erf(ctx, linear(ctx, l.up_w, l.up_b, x)));
        x = norm(ctx, ggml_add(ctx, f, x), l.fn_w, l.fn_b, hp.prj_eps);
    }
    r.qformer_out = marked(x, "proj.qformer.out");
    // Windows are laid end to end as rows of decoder width: Q = 3 and 7 windows give 21 audio
    // positions, the n_audio reported below.
    r.out =
        name_tensor(linear(ctx, w.linear_w, w.linear_b, ggml_reshape_2d(ctx, x, q, int64_t(Q) * n_win)), "proj.out");
    ggml_set_output(r.out);
    ggml_cgraph *g = new_graph_checked(ctx, granite_graph_nodes(m));
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
        return GraniteProjectorGraph{};
    }
    ggml_build_forward_expand(g, r.out);
    ggml_build_forward_expand(g, r.qformer_out);
    r.graph = g;
    r.n_win = n_win;
    r.n_audio = Q * n_win;
    r.n_pad = pad;
    return r;
}

}  // namespace auralith::granite
