// GigaAM's encoder graph: two strided convolutions, then conformer layers
// whose attention rotates the normalised input for the queries and keys.
#include <cstdio>
#include <cstring>

#include "blocks/graph_ops.h"
#include "decode/encdec_run.h"
#include "gigaam.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"

namespace auralith::gigaam {
namespace {

// conv [T, C_in, nb] -> ReLU(conv + bias) [T', d, nb], times the stage mask.
ggml_tensor *stage(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, ggml_tensor *mask) {
    // Half of an odd kernel on each side makes a stride of 2 agree with stage_frames, which sizes
    // the masks: 100 mel frames become 50, then 25.
    const int pad = int((w->ne[0] - 1) / 2);
    ggml_tensor *y = conv1d_im2col(ctx, w, x, 2, pad, 1);
    // The bias is reshaped to [1, d, 1] so that it broadcasts over frames and utterances.
    y = ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, ggml_nelements(b), 1)));
    // Padded frames are zeroed after the bias, which would otherwise leave values there for the
    // next convolution to mix into real frames.
    return mask ? ggml_mul(ctx, y, mask) : y;
}

ggml_tensor *new_input(ggml_context *ctx, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d,
                       const char *name) {
    return input(ggml_new_tensor_4d(ctx, type, a, b, c, d), name);
}

}  // namespace

bool gigaam_flash(const GigaamModel &m) { return !encdec_cpu_class(m.backends); }

bool gigaam_encoder_graph(GigaamEncoderGraph &g, ggml_context *ctx, const GigaamModel &m, int32_t T, int32_t n_batch,
                          bool use_masks, bool flash) {
    // Drops tensors of an earlier build; below, a null mask pointer is what says that no mask
    // applies.
    g = {};
    const GigaamHParams &hp = m.hp;
    const GigaamWeights &w = m.w;
    if (!ctx || T < 1 || n_batch < 1) {
        auralith_log(AURALITH_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", (void *)ctx, T);
        return false;
    }
    // A single utterance has nothing to be padded against, so it runs without masks even when they
    // are asked for.
    const bool masks = use_masks && n_batch > 1;
    const int64_t T1 = stage_frames(T), Tp = encoder_frames(T);
    g.mel_in = new_input(ctx, GGML_TYPE_F32, T, hp.num_mels, n_batch, 1, "mel.in");
    if (masks) {
        g.mask_s1 = new_input(ctx, GGML_TYPE_F32, T1, 1, n_batch, 1, "enc.pre_encode.mask_s1");
        g.mask_s2 = new_input(ctx, GGML_TYPE_F32, Tp, 1, n_batch, 1, "enc.pre_encode.mask_s2");
    }
    ggml_tensor *x = stage(ctx, g.mel_in, w.conv0_w, w.conv0_b, g.mask_s1);
    x = stage(ctx, x, w.conv2_w, w.conv2_b, g.mask_s2);
    x = name_tensor(swap01(ctx, x), "enc.subsample.out");  // [d, T', nb]
    debug_mark_output(x);
    g.dumps.push_back({ggml_get_name(x), x, "encoder.subsample"});
    const size_t nodes = graph_nodes_for(kEncoderGraph, hp.n_layers);
    // With no layers the subsampled frames are the result; g.encoded and g.positions stay null,
    // and only g.out is set.
    if (hp.n_layers == 0) {
        g.out = x;
        g.graph = new_graph_checked(ctx, nodes);
        if (g.graph) ggml_build_forward_expand(g.graph, x);
        return g.graph != nullptr;
    }
    if (masks) {
        // The two masks differ in shape because this one broadcasts over heads and queries of the
        // attention scores, the other over the channels of the convolution.
        g.attn_pad_mask = new_input(ctx, GGML_TYPE_F32, Tp, 1, 1, n_batch, "enc.attn_pad_mask");
        g.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, Tp, 1, n_batch, 1, "enc.conv_pad_mask");
    }
    g.positions = new_input(ctx, GGML_TYPE_I32, Tp, 1, 1, 1, "enc.positions");

    ConformerBlockOptions opt;
    opt.d_model = hp.d_model;
    opt.n_heads = hp.n_heads;
    opt.conv_kernel = hp.conv_kernel;
    opt.conv_norm_kind = 1;
    opt.conv_mask = g.conv_pad_mask;
    opt.switches.direct_pw = direct_pw_conv_enabled(m.backend_name.c_str());
    opt.switches.direct_dw = 1;
    opt.rotary = RotarySite::input;
    opt.rope_positions = g.positions;
    opt.rope_base = kRopeBase;
    opt.score_pad_mask = g.attn_pad_mask;
    // A padding mask is applied to explicit attention scores, so a masked batch gives up flash
    // attention.
    opt.flash_attn = flash && !g.attn_pad_mask;
    // With 16 layers mid is 7 and last is 15. A single layer gives mid -1, which matches no index,
    // so its output is recorded only as the last.
    const int32_t mid = hp.n_layers >= 2 ? hp.n_layers / 2 - 1 : -1, last = hp.n_layers - 1;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        BlockCapture capture;
        // Only the first block gets the hooks, and capture lives for one iteration, so its slots
        // must be read before the loop moves on.
        BlockHooks hooks{&record_block0_stage, &capture};
        x = conformer_block(ctx, x, nullptr, w.layers[size_t(i)], opt, i == 0 ? &hooks : nullptr);
        if (!x) return false;
        if (i == 0) {
            g.dumps.push_back({ggml_get_name(capture.slots[2]), capture.slots[2], "encoder.block.0"});
            g.dumps.push_back({ggml_get_name(capture.slots[3]), capture.slots[3], "encoder.block.0"});
            ggml_set_name(x, "enc.block.0.out");
            g.dumps.push_back({ggml_get_name(x), x, "encoder.block.0"});
        }
        if (i == mid || i == last) {
            ggml_format_name(x, "enc.block.%d.out", i);
            debug_mark_output(x);
            g.dumps.push_back({ggml_get_name(x), x, i == last ? "encoder.block.last" : "encoder.block.mid"});
        }
    }
    // Renames the last block's output. The dump entry keeps the earlier name, because Dump stores
    // it as a string of its own.
    g.encoded = name_tensor(x, "rnnt.encoded");
    // Marked as an output so that the allocator does not reuse its memory, even when the transpose
    // below comes after it.
    ggml_set_output(g.encoded);
    g.out = g.encoded;
    if (debug_dump_active()) {
        // The transposed copy depends on g.encoded, so building the graph from it still computes
        // both.
        g.out = name_tensor(swap01(ctx, g.encoded), "enc.out");
        debug_mark_output(g.out);
        g.dumps.push_back({ggml_get_name(g.out), g.out, "encoder.out"});
    }
    g.graph = new_graph_checked(ctx, nodes);
    if (!g.graph) return false;
    ggml_build_forward_expand(g.graph, g.out);
    return true;
}

}  // namespace auralith::gigaam
