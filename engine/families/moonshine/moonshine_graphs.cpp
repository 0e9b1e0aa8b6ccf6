// The family's graphs: the convolution stem and rotary encoder, the cross
// cache projection and the decoder steps on the kit's blocks.
#include "blocks/graph_ops.h"
#include "ggml.h"
#include "moonshine.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"

namespace auralith::moonshine {
namespace {

// Builds the ggml graphs of the family and holds the length arithmetic they depend on. Raw samples
// pass through three convolutions with a normalisation after the first, then through the shared
// encoder stack; the cross-cache and decoder-step graphs are thin calls into shared builders with
// this family's weights and shape. Nothing is computed here: the functions return tensors and a
// graph for the caller to allocate, fill and run. A null graph in the encoder's result means that
// the build failed.
ggml_tensor *named(ggml_tensor *t, const char *name) {
    name_tensor(t, name);
    debug_mark_output(t);
    return t;
}

// x [T, C_in] through kernel (valid, stride) plus bias [C_out] -> [T', C_out].
ggml_tensor *stem_conv(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x, int stride) {
    // Zero padding and a dilation of 1 make the convolution valid, which the frame count in
    // moonshine_encoder_frames assumes.
    ggml_tensor *y = conv1d_im2col(ctx, kernel, x, stride, 0, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    // The bias becomes [1, C_out], so that ggml repeats it over time.
    return bias ? ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0])) : y;
}

}  // namespace

// The larger of the two needs serves every graph of the family, so one figure covers encoder,
// cross cache and steps.
size_t moonshine_graph_nodes(const MoonshineHParams &hp) {
    const size_t encoder = graph_nodes_for(kEncoderGraph, hp.enc_n_layers);
    const size_t decoder = graph_nodes_for(kDecoderGraph, hp.dec_n_layers);
    return encoder > decoder ? encoder : decoder;
}

// Each stage maps len to (len - k) / s + 1, rounded down. With kernels 127, 7, 3 and strides 64,
// 3, 2, 16000 samples give 249, 81 and then 40 frames; 895 samples give 13, 3, 1, while 894 end at
// 2, below the last kernel, and return 0.
int32_t moonshine_encoder_frames(const MoonshineHParams &hp, int32_t n) {
    if (n <= 0 || hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
    int32_t len = n;
    for (size_t i = 0; i < 3; ++i) {
        const int32_t k = hp.conv_kernel_sizes[i], s = hp.conv_strides[i];
        if (k < 1 || s < 1 || len < k) return 0;
        len = (len - k) / s + 1;
    }
    return len;
}

// Widened before the multiplication, as more than 536870 positions would overflow 32 bits. 194
// positions allow 776000 samples, or 48.5 s; the loader's 250 ms a position must stay in step with
// this.
int64_t moonshine_max_samples(const MoonshineHParams &hp) { return int64_t(hp.max_position_embeddings) * 4000; }

auralith_status moonshine_check_length(const MoonshineHParams &hp, int32_t n, const char *who) {
    if (moonshine_encoder_frames(hp, n) <= 0)
        return log_fail(AURALITH_STATUS_AUDIO_TOO_SHORT, "%s: input too short (n_samples=%d gives no encoder frame)",
                        who, n);
    const int64_t most = moonshine_max_samples(hp);
    // A clip of exactly the limit passes. Zero or negative counts have already left as too short.
    if (n > most)
        return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                        "%s: input too long — %d samples exceed the %lld the decoder's %d positions transcribe (~%.0f "
                        "s max). See auralith_capabilities.max_audio_ms.",
                        who, n, (long long)most, hp.max_position_embeddings, double(most) / 16000.0);
    return AURALITH_STATUS_OK;
}

// The encoder's width serves the decoder too, which is sound because check_hparams demands equal
// widths. It also demands that the heads divide the width, so the head size below is exact.
EncDecShape moonshine_attention_shape(const MoonshineHParams &hp, int32_t heads, bool flash) {
    EncDecShape shape;
    shape.width = hp.enc_d_model;
    shape.heads = heads;
    shape.flash = flash;
    const int64_t hd = shape.width / heads;
    shape.n_rot = encdec_rotary_dims(hd, hp.partial_rotary_factor);
    shape.rope_theta = hp.rope_theta;
    shape.head_dim_padded = encdec_padded_head_dim(hd, hp.pad_head_dim_to_multiple_of);
    return shape;
}

// The result points into w, so w must outlive it and dec_layers must not be replaced meanwhile. No
// separate output head is set, as the embedding doubles as one.
EncDecDecoderWeights moonshine_decoder_weights(const MoonshineWeights &w) {
    EncDecDecoderWeights d;
    d.token_emb = w.token_embd;
    d.blocks = &w.dec_layers;
    d.final_norm_w = w.dec_final_norm_w;
    return d;
}

EncDecShape moonshine_decoder_shape(const MoonshineHParams &hp, bool flash) {
    EncDecShape shape = moonshine_attention_shape(hp, hp.dec_n_heads, flash);
    shape.activation = FfnActivation::silu_gated;
    return shape;
}

MoonshineEncoderGraph moonshine_encoder_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                              int32_t n_samples, bool flash) {
    MoonshineEncoderGraph r;
    if (!ctx || n_samples <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", (void *)ctx,
                     n_samples);
        return r;
    }
    const int32_t t_enc = moonshine_encoder_frames(hp, n_samples);
    if (t_enc < 1) {
        auralith_log(AURALITH_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
                     n_samples);
        return r;
    }
    // Set before the graph exists, so a nonzero t_enc alone does not mean success.
    r.t_enc = t_enc;
    r.audio_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
    r.pos_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.pos_ids");
    debug_mark_output(r.audio_in);

    // The stem works time-innermost ([T, C]); the named stages are [C, T].
    ggml_tensor *x = ggml_tanh(
        ctx, stem_conv(ctx, w.conv0_w, nullptr, ggml_reshape_2d(ctx, r.audio_in, n_samples, 1), hp.conv_strides[0]));
    // Channels move to dimension 0 here because the norm's scale and shift, one value per channel,
    // must line up with it.
    ggml_tensor *h = r.conv1 = named(swap01(ctx, x), "enc.conv1.out");
    // One group: mean and variance over every value of the stage.
    const int64_t c0 = h->ne[0], l1 = h->ne[1];
    h = ggml_group_norm(ctx, ggml_reshape_4d(ctx, h, c0, l1, 1, 1), hp.groupnorm_num_groups, hp.groupnorm_eps);
    h = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, h, c0, l1), w.conv_norm_w), w.conv_norm_b);
    r.groupnorm = named(h, "enc.groupnorm.out");
    x = ggml_gelu_erf(ctx, stem_conv(ctx, w.conv1_w, w.conv1_b, swap01(ctx, h), hp.conv_strides[1]));
    // This turned copy is the recorded stage only; the third convolution reads x itself, which is
    // still time-innermost.
    r.conv2 = named(swap01(ctx, x), "enc.conv2.out");
    x = ggml_gelu_erf(ctx, stem_conv(ctx, w.conv2_w, w.conv2_b, x, hp.conv_strides[2]));
    h = r.conv3 = named(swap01(ctx, x), "enc.conv3.out");

    const EncDecShape shape = moonshine_attention_shape(hp, hp.enc_n_heads, flash);
    ggml_tensor *out = encdec_encoder_stack(ctx, h, w.enc_layers, r.pos_in, {}, shape, w.enc_final_norm_w, r.layer_out);
    std::vector<ggml_tensor *> stages = {r.conv1, r.groupnorm, r.conv2, r.conv3};
    stages.insert(stages.end(), r.layer_out.begin(), r.layer_out.end());
    ggml_cgraph *g = encdec_encoder_graph_over(ctx, moonshine_graph_nodes(hp), stages, out, "moonshine");
    if (!g) return r;
    r.out = out;
    r.graph = g;
    return r;
}

MoonshineCrossKvGraph moonshine_cross_kv_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                               const KvCache &kv, int32_t t_enc) {
    MoonshineCrossKvGraph r;
    r.graph = encdec_cross_kv_graph(ctx, "moonshine", w.dec_layers, kv, hp.dec_d_model, t_enc,
                                    moonshine_graph_nodes(hp), &r.enc_in);
    return r;
}

MoonshineCrossKvGraph moonshine_batched_cross_kv_graph(ggml_context *ctx, const MoonshineWeights &w,
                                                       const MoonshineHParams &hp, const KvCache &kv, int32_t t_max,
                                                       int32_t n) {
    MoonshineCrossKvGraph r;
    r.graph = encdec_batched_cross_kv_graph(ctx, w.dec_layers, kv, hp.dec_d_model, t_max, n, moonshine_graph_nodes(hp),
                                            &r.enc_in);
    return r;
}

EncDecStep moonshine_step_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                const KvCache &kv, int32_t max_n_kv, int32_t t_enc, bool flash, bool argmax) {
    return encdec_step_graph(ctx, moonshine_decoder_weights(w), moonshine_decoder_shape(hp, flash), kv, max_n_kv, t_enc,
                             false, moonshine_graph_nodes(hp), argmax, "moonshine");
}

EncDecBatchedStep moonshine_batched_step_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                               const KvCache &kv, int32_t n_kv, int32_t t_max, int32_t n, bool flash) {
    // The cross cache must have been sized for this very padded length; otherwise an empty step
    // comes back, which the caller has to check for.
    if (t_max != kv.n_cross) return {};
    return encdec_batched_step_graph(ctx, moonshine_decoder_weights(w), moonshine_decoder_shape(hp, flash), kv, n_kv,
                                     t_max, n, moonshine_graph_nodes(hp), true, "moonshine");
}

}  // namespace auralith::moonshine
