// MedASR's encoder graph: a dense projection, two stride-2 convolutions,
// conformer blocks whose residuals carry the file's weights, and the CTC head.
#include "blocks/graph_ops.h"
#include "blocks/rotary_attention.h"
#include "medasr.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/log.h"

namespace auralith::medasr {
namespace {

// A layer norm without bias, at the file's epsilon.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, float eps) {
    // ggml_norm works along the first dimension, so x must have its width there. The weight, one
    // value per channel, is broadcast over frames and batch.
    return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// A residual weight of exactly 1 leaves its operand alone.
ggml_tensor *scaled(ggml_context *ctx, ggml_tensor *x, float w) { return w == 1.0f ? x : ggml_scale(ctx, x, w); }

// Forms one weighted residual. Weights of 1 and 0.5 give x + 0.5y with a single scale node, since
// scaled adds none for the 1.
ggml_tensor *weighted_sum(ggml_context *ctx, ggml_tensor *x, float wx, ggml_tensor *y, float wy) {
    return ggml_add(ctx, scaled(ctx, x, wx), scaled(ctx, y, wy));
}

// Normalises, widens, applies SiLU and narrows again, without biases. The input is not added back
// here; callers do that through weighted_sum.
ggml_tensor *feed_forward(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *up, ggml_tensor *down,
                          float eps) {
    ggml_tensor *h = ggml_silu(ctx, mul_mat_f32acc(ctx, up, norm(ctx, x, norm_w, eps)));
    return mul_mat_f32acc(ctx, down, h);
}

// conv [T, C_in, B] -> ReLU(conv + bias) [T', C_out, B], unpadded, stride 2.
ggml_tensor *stage(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    // Stride 2, no padding and dilation 1 must stay in step with conv_frames, from which the graph
    // takes T2. With a kernel of 5, 100 frames become 48 and then 22.
    ggml_tensor *y = conv1d_im2col(ctx, w, x, 2, 0, 1);
    // Channels are the second dimension here, so the bias becomes [1, C_out, 1] to broadcast over
    // time and batch.
    return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, ggml_nelements(b), 1)));
}

// Returns its argument so that it can wrap an expression; the order of calls is the order of
// g.dumps.
ggml_tensor *marked(MedAsrEncoderGraph &g, ggml_tensor *t, const char *name, const char *stage) {
    name_tensor(t, name);
    debug_mark_output(t);
    g.dumps.push_back({t, stage});
    return t;
}

}  // namespace

bool medasr_encoder_graph(MedAsrEncoderGraph &g, ggml_context *ctx, const MedAsrModel &m, int32_t T, int32_t n_batch,
                          bool padded) {
    // Clearing the record first means a failed build cannot leave tensors of an earlier context in
    // it. g.graph stays null on every false return.
    g = {};
    const MedAsrHParams &hp = m.hp;
    const MedAsrWeights &w = m.w;
    const int64_t B = n_batch < 1 ? 1 : n_batch;
    const int64_t T2 = encoder_frames(T, hp.sub_kernel);
    // T2 is 0 when either convolution gets fewer frames than its kernel. With a kernel of 5 the
    // shortest accepted input is 13 frames, which become 5 and then 1.
    if (!ctx || T < 1 || T2 < 1) {
        auralith_log(AURALITH_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", (void *)ctx, T);
        return false;
    }
    const float eps = hp.layer_norm_eps;
    g.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mels, T, B), "mel.in");
    ggml_tensor *x = ggml_relu(ctx, linear(ctx, w.dense0_w, w.dense0_b, g.mel_in));  // [H, T, B]
    // The convolutions run along the first dimension, so time is swapped to the front for both and
    // swapped back for dense1.
    x = stage(ctx, swap01(ctx, x), w.conv0_w, w.conv0_b);                            // [T1, H, B]
    x = stage(ctx, x, w.conv1_w, w.conv1_b);                                         // [T2, C, B]
    x = linear(ctx, w.dense1_w, w.dense1_b, swap01(ctx, x));                         // [H, T2, B]
    marked(g, x, "enc.subsampling.out", "encoder.subsampling");

    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T2), "enc.positions");
    const bool masks = padded && B > 1;
    if (masks) {
        // Both masks hold one value per frame and utterance but broadcast differently: the
        // attention mask keeps the batch in the fourth dimension, the convolution mask in the
        // third.
        g.attn_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T2, 1, 1, B), "enc.attn_pad_mask");
        g.conv_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T2, 1, B, 1), "enc.conv_pad_mask");
    }
    bool flash = true, unused = true;
    apply_flash_attn_env(flash, unused);

    ConformerBlockOptions opt;
    opt.d_model = hp.hidden;
    opt.n_heads = hp.n_heads;
    opt.conv_kernel = hp.conv_kernel;
    opt.conv_norm_kind = 0;
    // The two pads add up to kernel - 1, which keeps the frame count and so lets the residual add
    // up. A kernel of 32 gets 15 on the left and 16 on the right.
    opt.conv_pad_left = (hp.conv_kernel - 1) / 2;
    opt.conv_pad_right = hp.conv_kernel - 1 - opt.conv_pad_left;
    opt.conv_mask = g.conv_pad_mask;
    opt.switches.direct_pw = direct_pw_conv_enabled(m.backend_name.c_str());
    opt.switches.direct_dw = 1;
    opt.rotary = RotarySite::qk;
    opt.rope_positions = g.positions;
    opt.rope_base = hp.rope_theta;
    opt.score_pad_mask = g.attn_pad_mask;
    // The padding mask is passed as a score mask, so a padded batch turns flash attention off
    // whatever the environment says.
    opt.flash_attn = flash && !g.attn_pad_mask;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const ConformerLayerWeights &l = w.layers[size_t(i)];
        const bool first = i == 0;
        ggml_tensor *x1 = weighted_sum(ctx, x, hp.ff_residual_w0,
                                       feed_forward(ctx, x, l.ff1_norm_w, l.ff1_w1, l.ff1_w2, eps), hp.ff_residual_w1);
        ggml_tensor *att = rotary_mhsa(ctx, norm(ctx, x1, l.attn_norm_w, eps), l, opt);
        if (!att) return false;
        // Attention is added unweighted; only the feed-forward and convolution residuals use
        // weights from the file.
        ggml_tensor *x2 = ggml_add(ctx, x1, att);
        ggml_tensor *conv = conformer_conv_module(ctx, norm(ctx, x2, l.conv_norm_w, eps), l, opt);
        ggml_tensor *x3 = weighted_sum(ctx, x2, hp.conv_residual_w0, conv, hp.conv_residual_w1);
        ggml_tensor *x4 = weighted_sum(ctx, x3, hp.ff_residual_w0,
                                       feed_forward(ctx, x3, l.ff2_norm_w, l.ff2_w1, l.ff2_w2, eps), hp.ff_residual_w1);
        if (first) {
            marked(g, x1, "enc.block.0.post_ff1", "encoder.block.0");
            marked(g, x2, "enc.block.0.post_attn", "encoder.block.0");
            marked(g, x3, "enc.block.0.post_conv", "encoder.block.0");
            marked(g, x4, "enc.block.0.post_ff2", "encoder.block.0");
        }
        x = norm(ctx, x4, l.out_norm_w, eps);
        ggml_format_name(x, "enc.block.%d.out", i);
        debug_mark_output(x);
        g.dumps.push_back({x, "encoder.block"});
    }
    x = marked(g, norm(ctx, x, w.out_norm_w, eps), "enc.out_norm.out", "encoder.out_norm");
    // The head is stored as a convolution of kernel 1, [1, hidden, vocab_size]. Dropping the
    // leading 1 lets it act as a plain matrix.
    ggml_tensor *head = ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size);
    g.scores = name_tensor(linear(ctx, head, w.ctc_b, x), "enc.ctc_logits.raw");
    // The scores are read after the graph has run, and the output flag keeps the allocator from
    // reusing their memory.
    ggml_set_output(g.scores);
    g.graph = new_graph_checked(ctx, graph_nodes_for(kEncoderGraph, hp.n_layers));
    if (!g.graph) return false;
    ggml_build_forward_expand(g.graph, g.scores);
    if (debug_dump_active()) {
        ggml_tensor *time_major = marked(g, swap01(ctx, g.scores), "enc.ctc_logits", "encoder.ctc_logits");
        // Nothing in the scores depends on this swapped copy, so it has to be added to the graph
        // separately.
        ggml_build_forward_expand(g.graph, time_major);
    }
    return true;
}

}  // namespace auralith::medasr
