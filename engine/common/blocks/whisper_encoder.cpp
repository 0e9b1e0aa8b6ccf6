/*
 * Builds the graph of a Whisper-style encoder from a model's tensors: mel input, two convolutions,
 * positions, attention blocks and final norm. Arguments are checked before any tensor is created,
 * so a refusal returns an empty result. The tensors between the steps are kept in the result
 * beside the graph, for callers that want an inner activation. The caller fills the mel input and
 * runs the graph.
 */
#include "blocks/whisper_encoder.h"

#include <cmath>
#include <cstdio>

#include "auralith.h"
#include "blocks/graph_ops.h"
#include "ggml.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"

namespace auralith {
namespace {

ggml_tensor *named(ggml_tensor *t, const char *name) { return debug_named_output(t, name); }

// Convolution over [T, C_in] with its bias and GELU; the result [T', C_out].
ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, int stride, bool f32_input) {
    // Both branches use the same stride and differ in whether the input is kept in float32. The
    // bias is then shaped [1, C_out, 1, 1] to broadcast over time and windows.
    x = f32_input ? conv1d_im2col_f32(ctx, w, x, stride, 1, 1) : conv1d_im2col(ctx, w, x, stride, 1, 1);
    if (b) x = ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, b->ne[0], 1, 1));
    return ggml_gelu_erf(ctx, x);
}

}  // namespace

// Shallow encoders get the minimum capacity, deeper ones what their layer count asks for.
size_t whisper_encoder_nodes(int32_t n_layers) {
    const size_t n = graph_nodes_for(kWhisperEncoderGraph, n_layers);
    return n < kWhisperEncoderMinNodes ? kWhisperEncoderMinNodes : n;
}

ggml_tensor *whisper_encoder_block(ggml_context *ctx, ggml_tensor *x, const WhisperEncoderBlock &b, int64_t n_heads,
                                   bool flash, ggml_tensor *mask) {
    // d must be a multiple of n_heads, or the reshape into heads would not match the element
    // count.
    const int64_t d = x->ne[0], hd = d / n_heads, t = x->ne[1], windows = x->ne[2];
    // [d, T, W] -> [hd, T, heads, W]
    const auto heads_of = [&](ggml_tensor *y) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, hd, n_heads, t, windows), 0, 2, 1, 3));
    };
    ggml_tensor *a = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    ggml_tensor *q = heads_of(linear(ctx, b.q_w, b.q_b, a));
    ggml_tensor *k = heads_of(linear(ctx, b.k_w, b.k_b, a));
    ggml_tensor *v = heads_of(linear(ctx, b.v_w, b.v_b, a));
    // The usual attention scaling by head width: d = 512 with 8 heads gives hd = 64 and a scale of
    // 0.125.
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor *o = attend(ctx, q, k, v, mask, scale, flash);  // [d, T * W]
    // Attention returns the windows joined along time, so they are split again before the sum with
    // x. A single window already has the right shape.
    if (windows > 1) o = ggml_reshape_3d(ctx, o, d, t, windows);
    x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, o));
    // The feed-forward norm reads x after the attention output was added, so the two steps cannot
    // be swapped or run side by side.
    ggml_tensor *f = ggml_gelu_erf(ctx, linear(ctx, b.fc1_w, b.fc1_b, layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b)));
    return ggml_add(ctx, x, linear(ctx, b.fc2_w, b.fc2_b, f));
}

WhisperEncoderGraph whisper_encoder_graph(ggml_context *ctx, const WhisperEncoderTensors &w,
                                          const WhisperEncoderSizes &s, int32_t n_mel_frames, bool flash,
                                          const WhisperEncoderStyle &style) {
    // Stays empty and is what the refusals below return; the tensors go into g.
    WhisperEncoderGraph r;
    const char *owner = style.owner;
    if (!ctx || n_mel_frames <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", owner, (void *)ctx,
                     n_mel_frames);
        return r;
    }
    if (style.windows < 1) {
        auralith_log(AURALITH_LOG_ERROR, "%s encoder: invalid arg (windows=%d)", owner, style.windows);
        return r;
    }
    if (n_mel_frames % 2 != 0) {
        auralith_log(AURALITH_LOG_ERROR,
                     "%s encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)", owner,
                     n_mel_frames);
        return r;
    }
    const int32_t t_enc = n_mel_frames / 2;
    // Families with whole windows need equality, and the message tells the caller the frame count
    // to pad to: 1500 positions ask for 3000 frames.
    if (style.whole_window && t_enc != s.max_source_positions) {
        auralith_log(AURALITH_LOG_ERROR,
                     "%s encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)", owner, t_enc,
                     s.max_source_positions, 2 * s.max_source_positions);
        return r;
    }
    // A longer input would make the view of the position table run past its last row.
    if (t_enc > s.max_source_positions) {
        auralith_log(AURALITH_LOG_ERROR, "%s encoder: T_enc=%d exceeds max_source_positions=%d", owner, t_enc,
                     s.max_source_positions);
        return r;
    }
    const int64_t d = s.enc_d_model;
    WhisperEncoderGraph g;
    g.mel_in =
        input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.num_mel_bins, n_mel_frames, style.windows), style.input_name);
    debug_mark_output(g.mel_in);

    // The convolution wants time on the first axis while the mel input has the bins there, hence
    // the transpose before it and the one back after it. Each transpose is copied into contiguous
    // memory.
    ggml_tensor *x =
        conv_gelu(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.mel_in)), w.conv0_w, w.conv0_b, 1, style.f32_conv_input);
    g.conv1 = ggml_cont(ctx, ggml_transpose(ctx, x));
    // Stride 2 halves the frames, 3000 to 1500, which must equal t_enc for the positions to be
    // added.
    x = conv_gelu(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv1)), w.conv1_w, w.conv1_b, 2, style.f32_conv_input);
    g.conv2 = ggml_cont(ctx, ggml_transpose(ctx, x));
    // Always a view: the table itself is shared by every session of the model.
    g.pos_emb = ggml_view_2d(ctx, w.enc_pos_emb, d, t_enc, w.enc_pos_emb->nb[1], 0);
    if (style.stem_names) {
        named(g.conv1, "enc.conv1.out");
        named(g.conv2, "enc.conv2.out");
        named(g.pos_emb, "enc.pos_emb");
    }
    // The position view has no window axis, so the same positions are broadcast to each window.
    ggml_tensor *h = g.embed = named(ggml_add(ctx, g.conv2, g.pos_emb), style.embed_name);

    const size_t n = w.enc_blocks.size();
    for (size_t i = 0; i < n; ++i) {
        h = whisper_encoder_block(ctx, h, w.enc_blocks[i], s.enc_n_heads, flash);
        // With block names limited to the ends, an encoder of one block still names it once, as it
        // is both first and last.
        if (style.block_names == WhisperBlockNames::every || i == 0 || i + 1 == n) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            named(h, name);
        }
        g.blocks.push_back(h);
        // Without blocks, first_block and last_block stay null and the final norm reads the
        // embedding.
        if (i == 0) g.first_block = h;
        g.last_block = h;
    }
    g.out = named(layer_norm(ctx, h, w.enc_norm_w, w.enc_norm_b), style.final_name);
    // Marked as an output so that the graph allocator does not reuse its memory before the caller
    // reads it.
    ggml_set_output(g.out);
    // The capacity follows s.enc_n_layers while the loop above follows w.enc_blocks, so the two
    // should agree.
    g.graph = new_graph_checked(ctx, style.graph_nodes ? style.graph_nodes : whisper_encoder_nodes(s.enc_n_layers));
    if (!g.graph) {
        auralith_log(AURALITH_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", owner);
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

}  // namespace auralith
