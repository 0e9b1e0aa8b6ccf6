// The family's graphs: the frame embedder and sliding-window encoder, the
// adapter, the cross projections and the decoder steps on the kit's blocks.
#include <cmath>

#include "blocks/graph_ops.h"
#include "ggml.h"
#include "moonshine_streaming.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"

namespace auralith::moonshine_streaming {
namespace {

// Returns its argument, so a stage can be named in the middle of an expression.
ggml_tensor *named(ggml_tensor *t, const char *name) {
    name_tensor(t, name);
    debug_mark_output(t);
    return t;
}

// x [T, C] (time innermost) through a causal stride-2 convolution of five
// taps: four zero frames before the first, then the bias per channel.
ggml_tensor *causal_conv(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias) {
    // All the padding goes on the left, so no output frame depends on later input. T frames become
    // T / 2 rounded up: 5 are padded to 9, and (9 - 5) / 2 + 1 gives 3.
    ggml_tensor *padded = ggml_pad_ext(ctx, x, 4, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor *y = conv1d_im2col(ctx, kernel, padded, 2, 0, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    // The bias is reshaped to [1, C] so that it broadcasts along time, one value per channel.
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

EncDecShape encoder_shape(const MoonshineStreamingHParams &hp, bool flash) {
    EncDecShape shape;
    // The attention width is heads times head size and is not read from enc_d_model; the factor is
    // widened first so that the product is formed in 64 bits.
    shape.width = int64_t(hp.enc_n_heads) * hp.enc_head_dim;
    shape.heads = hp.enc_n_heads;
    shape.flash = flash;
    shape.head_dim_padded = encdec_padded_head_dim(hp.enc_head_dim, hp.pad_head_dim_to_multiple_of);
    return shape;
}

}  // namespace

// One bound serves all the graphs of this file: the larger of the encoder's and the decoder's
// needs, so it holds whichever stack has more layers.
size_t moonshine_streaming_graph_nodes(const MoonshineStreamingHParams &hp) {
    const size_t encoder = graph_nodes_for(kEncoderGraph, hp.enc_n_layers);
    const size_t decoder = graph_nodes_for(kDecoderGraph, hp.dec_n_layers);
    return encoder > decoder ? encoder : decoder;
}

int32_t moonshine_streaming_encoder_frames(const MoonshineStreamingHParams &hp, int64_t n) {
    if (n <= 0 || hp.frame_len <= 0) return 0;
    // A trailing partial frame is not counted, so callers that want it heard must pad first. With
    // frame_len 80, 400 samples give 5 embedder frames, then 3, then 2, the same rounding as the
    // two strided convolutions.
    const int64_t t0 = n / hp.frame_len;
    if (t0 == 0) return 0;
    return int32_t(((t0 + 1) / 2 + 1) / 2);
}

int32_t moonshine_streaming_left_context(const MoonshineStreamingHParams &hp) {
    int64_t a = 0;
    // Windows are stored as (left, right) pairs, and a left window counts the frame itself, hence
    // the minus one. Reach adds up over layers: pairs (16, 4) and (16, 4) give 15 + 15 = 30. The
    // convolution stem's kConvContext is not part of this sum.
    for (size_t i = 0; i + 1 < hp.sliding_windows.size(); i += 2) a += std::max(hp.sliding_windows[i] - 1, 0);
    // Summed in 64 bits and capped at 2^28, so the narrowing cannot overflow and callers have room
    // to add to it.
    return int32_t(std::min<int64_t>(a, 1 << 28));
}

int32_t moonshine_streaming_right_context(const MoonshineStreamingHParams &hp) {
    int64_t r = 0;
    // The mask lets a frame see right - 1 later frames, so windows of 0 and 1 both add nothing.
    // Two layers with a right window of 4 reach 3 + 3 = 6 frames ahead.
    for (size_t i = 0; i + 1 < hp.sliding_windows.size(); i += 2) r += std::max(hp.sliding_windows[i + 1] - 1, 0);
    return int32_t(std::min<int64_t>(r, 1 << 28));
}

void fill_sliding_window_mask(int32_t t, int32_t left, int32_t right, std::vector<float> &out) {
    out.assign(size_t(t) * size_t(t), -INFINITY);
    for (int32_t q = 0; q < t; ++q) {
        for (int32_t k = 0; k < t; ++k) {
            const int32_t d = q - k;
            // With t = 4 and both windows at 2, row 1 opens columns 0, 1 and 2 and leaves column 3
            // at -inf. A frame sees itself through the left test, so left must be at least 1.
            if ((d >= 0 && d < left) || (d < 0 && -d < right)) out[size_t(q) * size_t(t) + size_t(k)] = 0.0f;
        }
    }
}

std::vector<float> pad_to_frame_multiple(const float *samples, int64_t n, int32_t frame_len) {
    std::vector<float> out(samples, samples + n);
    // With frame_len 80, 165 samples grow to 240, while 160 stay as they are. A frame_len of zero
    // or less skips the padding and avoids dividing by zero.
    if (frame_len > 0 && n % frame_len != 0) out.resize(size_t((n / frame_len + 1) * frame_len), 0.0f);
    return out;
}

int32_t moonshine_streaming_token_cap(const MoonshineStreamingHParams &hp, int32_t t_enc) {
    const int32_t p = hp.max_position_embeddings;
    if (hp.frame_len <= 0) return p;
    // Each encoder frame stands for four embedder frames, because the stem halves twice. A
    // negative frame count is taken as zero.
    const uint64_t samples = uint64_t(4) * uint64_t(hp.frame_len) * uint64_t(std::max(t_enc, 0));
    // 13 / 32000 per sample is 6.5 per second at 16 kHz, kept in integers and rounded down. Fifty
    // frames with frame_len 80 are 16000 samples, which give 24 + 6 = 30 tokens.
    const int32_t g = int32_t(24 + 13 * samples / 32000);
    // The estimate wins only when it is positive and below the position count; a position count of
    // zero or less sets no ceiling.
    return g > 0 && (p <= 0 || g < p) ? g : p;
}

EncDecDecoderWeights moonshine_streaming_decoder_weights(const MoonshineStreamingWeights &w) {
    EncDecDecoderWeights d;
    d.token_emb = w.token_embd;
    // This is a pointer into w, not a copy of the layers, so w must outlive the returned struct.
    d.blocks = &w.dec_layers;
    d.final_norm_w = w.dec_final_norm_w;
    d.head_w = w.lm_head;
    return d;
}

EncDecShape moonshine_streaming_decoder_shape(const MoonshineStreamingHParams &hp, bool flash) {
    EncDecShape shape;
    shape.width = hp.dec_d_model;
    shape.heads = hp.dec_n_heads;
    shape.flash = flash;
    shape.activation = FfnActivation::silu_gated;
    // The rotary dimensions are worked out from the unpadded head size and the partial factor;
    // padding to the configured multiple is a separate field below.
    shape.n_rot = encdec_rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor);
    shape.rope_theta = hp.rope_theta;
    shape.head_dim_padded = encdec_padded_head_dim(hp.dec_head_dim, hp.pad_head_dim_to_multiple_of);
    return shape;
}

// Builds the graph from raw samples to encoder frames. Failure is reported by a result whose graph
// is null, so callers must test that before touching the inputs. The caller also has to fill
// audio_in and each mask before computing.
MoonshineStreamingEncoderGraph moonshine_streaming_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                                                 const MoonshineStreamingHParams &hp, int32_t n_samples,
                                                                 bool flash) {
    MoonshineStreamingEncoderGraph r;
    if (!ctx || n_samples <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)", (void *)ctx,
                     n_samples);
        return r;
    }
    const int32_t l = hp.frame_len, t0 = n_samples / l;
    // Tested before the multiple check, so input shorter than one frame gets its own message.
    if (t0 == 0) {
        auralith_log(AURALITH_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)",
                     n_samples);
        return r;
    }
    // The reshape below needs exactly l * t0 samples. With 165 samples and frames of 80, t0 is 2
    // and covers only 160, which ggml would reject with an assertion.
    if (n_samples % l != 0) {
        auralith_log(AURALITH_LOG_ERROR,
                     "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                     "before calling)",
                     n_samples, l);
        return r;
    }
    r.audio_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
    debug_mark_output(r.audio_in);
    // Each row is one frame, so mean and variance are taken per frame, independent of its
    // neighbours. The epsilon keeps an all-zero frame, such as padding can produce, from dividing
    // by zero; it stays zero.
    ggml_tensor *x =
        named(ggml_norm(ctx, ggml_reshape_2d(ctx, r.audio_in, l, t0), hp.cmvn_eps), "enc.embedder.cmvn.out");
    r.cmvn = x;
    // asinh(x e^k), as log(y + sqrt(y^2 + 1)).
    ggml_tensor *y = ggml_mul(ctx, x, ggml_exp(ctx, w.log_k));
    // The scale and bias of 1 supply the y^2 + 1. An input of 0 gives log(0 + 1) = 0, so silence
    // stays at zero.
    x = ggml_log(ctx, ggml_add(ctx, y, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f))));
    r.comp = named(x, "enc.embedder.comp.out");
    x = r.linear = named(ggml_silu(ctx, linear(ctx, w.linear_w, nullptr, x)), "enc.embedder.linear.out");
    // The convolutions want time innermost while the linear layer works on features, hence the
    // swap. x keeps that layout for the second convolution; only the copy kept as r.conv1 is
    // swapped back.
    x = ggml_silu(ctx, causal_conv(ctx, swap01(ctx, x), w.conv1_w, w.conv1_b));
    r.conv1 = named(swap01(ctx, x), "enc.embedder.conv1.out");
    // Unlike the first convolution, this one has no SiLU after it. The swap restores [features,
    // frames] for the encoder stack.
    x = r.conv2 = named(swap01(ctx, causal_conv(ctx, x, w.conv2_w, w.conv2_b)), "enc.embedder.conv2.out");
    // Read from the tensor itself, so the masks fit what the convolutions really produced.
    const int32_t t = int32_t(x->ne[1]);
    r.t_enc = t;
    const EncDecShape shape = encoder_shape(hp, flash);
    // Every call makes a separate mask, because the windows can differ by layer. The F32 tensor is
    // the input the host fills, for instance from fill_sliding_window_mask, and the graph uses an
    // F16 cast of it. r.masks follows the order of the calls.
    const auto mask_of = [&](size_t i) {
        ggml_tensor *mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t, t);
        ggml_format_name(mask, "enc.swa_mask.%zu", i);
        ggml_set_input(mask);
        r.masks.push_back(mask);
        return ggml_cast(ctx, mask, GGML_TYPE_F16);
    };
    ggml_tensor *out =
        encdec_encoder_stack(ctx, x, w.enc_layers, nullptr, mask_of, shape, w.enc_final_norm_w, r.layer_out);
    std::vector<ggml_tensor *> stages = {r.cmvn, r.comp, r.linear, r.conv1, r.conv2};
    stages.insert(stages.end(), r.layer_out.begin(), r.layer_out.end());
    ggml_cgraph *g =
        encdec_encoder_graph_over(ctx, moonshine_streaming_graph_nodes(hp), stages, out, "moonshine_streaming");
    // Returns an empty result, not r, so the caller never receives tensors that belong to no
    // graph.
    if (!g) return {};
    r.out = out;
    r.graph = g;
    return r;
}

MoonshineStreamingAdapterGraph moonshine_streaming_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                                                 const MoonshineStreamingHParams &hp, int32_t t) {
    MoonshineStreamingAdapterGraph r;
    if (!ctx || t <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)", (void *)ctx, t);
        return r;
    }
    // Without a projection the sum goes out at encoder width, which the decoder can take only if
    // both widths are equal.
    if (!w.proj && hp.enc_d_model != hp.dec_d_model) {
        auralith_log(AURALITH_LOG_ERROR,
                     "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", hp.enc_d_model,
                     hp.dec_d_model);
        return r;
    }
    r.enc_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, t), "adapter.encoder_in");
    r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "adapter.pos_ids");
    // Positions are looked up by id, so a later chunk of a stream can use its absolute positions;
    // the ids must lie within the rows of the table.
    ggml_tensor *pos = named(ggml_get_rows(ctx, w.pos_emb, r.pos_ids), "adapter.pos_emb");
    // The positions are added before the projection, so the table has the encoder's width, not the
    // decoder's.
    ggml_tensor *x = ggml_add(ctx, r.enc_in, pos);
    if (w.proj) x = linear(ctx, w.proj, nullptr, x);
    name_tensor(x, "adapter.out");
    // Marking it as an output stops the allocator from reusing its memory, so it can be read after
    // the compute.
    ggml_set_output(x);
    ggml_cgraph *g = new_graph_checked(ctx, moonshine_streaming_graph_nodes(hp));
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
        return {};
    }
    if (pos->flags & GGML_TENSOR_FLAG_OUTPUT) ggml_build_forward_expand(g, pos);
    ggml_build_forward_expand(g, x);
    r.out = x;
    r.graph = g;
    return r;
}

// Projects frames without touching the cache, so the results can be kept on the host. Each frame
// is projected independently, which means a stream can do it chunk by chunk and get the same rows
// as in one pass.
MoonshineStreamingProjGraph moonshine_streaming_cross_kv_proj_graph(ggml_context *ctx,
                                                                    const MoonshineStreamingWeights &w,
                                                                    const MoonshineStreamingHParams &hp, int32_t n) {
    MoonshineStreamingProjGraph r;
    if (!ctx || n <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                     (void *)ctx, n);
        return r;
    }
    r.in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_d_model, n), "dec.encoder_in_adapted.proj");
    ggml_cgraph *g = new_graph_checked(ctx, moonshine_streaming_graph_nodes(hp));
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
        return {};
    }
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        ggml_tensor *k = linear(ctx, w.dec_layers[l].cross_k_w, nullptr, r.in);
        ggml_tensor *v = linear(ctx, w.dec_layers[l].cross_v_w, nullptr, r.in);
        ggml_format_name(k, "xkv.proj.k.%zu", l);
        ggml_format_name(v, "xkv.proj.v.%zu", l);
        for (ggml_tensor *t : {k, v}) {
            // The keys and values have no consumer in this graph; the output flag keeps their
            // buffers intact for reading back, and each must be expanded itself to be computed.
            ggml_set_output(t);
            ggml_build_forward_expand(g, t);
        }
        r.k.push_back(k);
        r.v.push_back(v);
    }
    r.graph = g;
    return r;
}

MoonshineStreamingCommitGraph moonshine_streaming_cross_kv_commit_graph(ggml_context *ctx,
                                                                        const MoonshineStreamingHParams &hp,
                                                                        const KvCache &kv, int32_t t_enc) {
    MoonshineStreamingCommitGraph r;
    // The frames must fit the cross rows of the cache, and there must be exactly one sequence,
    // because the offsets below leave no room for a sequence stride.
    if (!ctx || t_enc <= 0 || !kv.cross_k || !kv.cross_v || t_enc > kv.n_cross || kv.n_seq != 1) {
        auralith_log(AURALITH_LOG_ERROR,
                     "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)", (void *)ctx,
                     t_enc, kv.cross_k && kv.cross_v ? "ok" : "null");
        return r;
    }
    ggml_cgraph *g = new_graph_checked(ctx, moonshine_streaming_graph_nodes(hp));
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
        return r;
    }
    const int64_t d = hp.dec_d_model;
    // Taken from the keys and used for the values too, so both cache tensors must share one
    // element type.
    const size_t es = ggml_element_size(kv.cross_k);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        // Layers are spaced by the cache's capacity, not by t_enc. With 100 rows of width 320 in
        // F16, layer 2 starts at 2 * 100 * 320 * 2 = 128000 bytes, even if only 40 frames are
        // committed.
        const size_t at = size_t(l) * size_t(kv.n_cross) * size_t(d) * es;
        for (auto [list, cache, word] : {std::tuple{&r.k_in, kv.cross_k, "k"}, std::tuple{&r.v_in, kv.cross_v, "v"}}) {
            ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc);
            ggml_format_name(in, "xkv.commit.%s_in.%d", word, l);
            ggml_set_input(in);
            // The copy converts the F32 input to the cache's type. It is expanded directly because
            // no later node uses it, and rows of the layer past t_enc keep their old contents.
            ggml_build_forward_expand(g, ggml_cpy(ctx, in, ggml_view_1d(ctx, cache, d * t_enc, at)));
            list->push_back(in);
        }
    }
    r.graph = g;
    return r;
}

}  // namespace auralith::moonshine_streaming
