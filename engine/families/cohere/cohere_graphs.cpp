// The family's ggml graphs: encoder, cross-cache projection, decoder over a
// run of tokens, the fixed-window step and the batched step.
#include <cmath>
#include <cstring>

#include "cohere.h"
#include "blocks/fastconformer.h"
#include "ggml.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"

namespace auralith::cohere {

size_t cohere_graph_nodes(const CohereHParams &hp) {
    const size_t encoder = graph_nodes_for(kEncoderGraph, hp.enc_n_layers);
    const size_t decoder = graph_nodes_for(kDecoderGraph, hp.dec_n_layers);
    return encoder > decoder ? encoder : decoder;
}

namespace {

// ggml asserts when a graph or its context runs out of room: every graph is
// sized for the model's depth, and a short context is an error.
ggml_cgraph *new_graph(ggml_context *ctx, const CohereHParams &hp) {
    return new_graph_checked(ctx, cohere_graph_nodes(hp));
}

ggml_tensor *feed_forward(ggml_context *ctx, const CohereDecoderBlockWeights &b, const CohereHParams &hp,
                          ggml_tensor *x) {
    ggml_tensor *f = linear(ctx, b.ff_in_w, b.ff_in_b, layer_norm(ctx, x, b.norm_ff_w, b.norm_ff_b));
    f = hp.activation == "relu" ? ggml_relu(ctx, f) : ggml_silu(ctx, f);
    return linear(ctx, b.ff_out_w, b.ff_out_b, f);
}

ggml_tensor *embed(ggml_context *ctx, const CohereWeights &w, ggml_tensor *ids, ggml_tensor *pos, ggml_tensor **tok_out,
                   ggml_tensor **pos_out) {
    ggml_tensor *t = name_tensor(ggml_get_rows(ctx, w.token_emb, ids), "dec.token_emb");
    ggml_tensor *p = name_tensor(ggml_get_rows(ctx, w.pos_enc, pos), "dec.pos_emb");
    if (tok_out) *tok_out = t;
    if (pos_out) *pos_out = p;
    return name_tensor(layer_norm(ctx, ggml_add(ctx, t, p), w.emb_norm_w, w.emb_norm_b), "dec.embed_norm");
}

// Final norm and the tied head: [E, n] -> [V, n].
ggml_tensor *head(ggml_context *ctx, const CohereWeights &w, ggml_tensor *x, ggml_tensor **before) {
    ggml_tensor *y = name_tensor(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "dec.out_before_head");
    if (before) *before = y;
    return name_tensor(ggml_add(ctx, mul_mat_f32acc(ctx, w.token_emb, y), w.head_bias), "dec.logits_raw");
}

float head_scale(const CohereHParams &hp) { return 1.0f / std::sqrt(float(hp.hidden / hp.dec_n_heads)); }

}  // namespace

int32_t cohere_subsampled_length(int32_t frames, int32_t factor) {
    if (factor < 1) return frames;
    if ((factor & (factor - 1)) != 0) return frames / factor;
    int32_t t = frames;
    for (int32_t f = factor; f > 1; f /= 2) t = (t - 1) / 2 + 1;
    return t;
}

void cohere_rel_pos_table(int32_t d_model, int32_t t, std::vector<float> &inv_freq, std::vector<float> &out) {
    rel_pos_table(d_model, 2 * t - 1, t - 1, inv_freq, out);
}

EncoderGraph cohere_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                  int32_t n_mel_frames, int32_t flash_kv_type, bool encoder_flash,
                                  const char *backend_name) {
    EncoderGraph r;
    ConvKernelSwitches sw;
    sw.direct_pw = direct_pw_conv_enabled(backend_name);
    const bool gpu = backend_name && (std::strstr(backend_name, "Vulkan") || std::strstr(backend_name, "CUDA"));
    sw.direct_dw = env_switch("AURALITH_CONV_DIRECT_DW", "AURALITH_CONV_NO_DIRECT_DW", gpu);
    sw.direct_dw_sub = sw.direct_dw;
    if (!ctx || n_mel_frames < 1) {
        auralith_log(AURALITH_LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", (void *)ctx,
                     n_mel_frames);
        return r;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        auralith_log(AURALITH_LOG_ERROR,
                     "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                     hp.subsampling_factor, hp.num_mels);
        return r;
    }
    ggml_tensor *mel = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128), "mel.in");
    ggml_tensor *x = conformer_subsampling(ctx, w.pre_encode, mel, sw, "enc.pre_encode", "cohere", nullptr);
    if (!x) return r;
    r.mel_in = mel;
    r.pre_encode = name_tensor(x, "enc.pre_encode.out");
    debug_mark_output(x);
    const int64_t t = x->ne[1];
    if (!w.enc_blocks.empty()) {
        r.pos_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, 2 * t - 1), "pos_emb.in");
        ConformerBlockOptions opt;
        opt.d_model = hp.d_model;
        opt.n_heads = hp.enc_n_heads;
        opt.conv_kernel = hp.conv_kernel;
        opt.flash_kv_type = flash_kv_type;
        opt.flash_attn = encoder_flash;
        opt.switches = sw;
        opt.conv_norm_kind = 0;
        const size_t n = w.enc_blocks.size();
        const size_t mid = n / 2 >= 1 ? n / 2 - 1 : 0;
        for (size_t i = 0; i < n; ++i) {
            ConformerLayerWeights l = w.enc_blocks[i].layer;
            l.conv_ln_w = l.conv_ln_b = nullptr;
            x = conformer_block(ctx, x, r.pos_in, l, opt, nullptr);
            if (!x) return r;
            if (i == 0) {
                r.block0 = name_tensor(x, "enc.block.0.out");
                debug_mark_output(x);
            }
            if (i == mid) {
                r.block_mid = x;
                if (mid >= 1) ggml_format_name(x, "enc.block.%zu.out", i);
                debug_mark_output(x);
            }
            if (i == n - 1) {
                r.block_last = x;
                if (i > 0) ggml_format_name(x, "enc.block.%zu.out", i);
                debug_mark_output(x);
            }
        }
        r.final_out = x;
    }
    ggml_tensor *final_named = r.final_out ? ggml_cont(ctx, r.final_out) : nullptr;
    if (final_named) {
        r.final_out = name_tensor(final_named, "enc.final");
        debug_mark_output(final_named);
    }
    ggml_tensor *y = name_tensor(linear(ctx, w.proj_w, w.proj_b, x), "enc_dec_proj.out");
    ggml_set_output(y);
    ggml_cgraph *g = new_graph(ctx, hp);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "cohere encoder: ggml_new_graph_custom failed");
        return r;
    }
    if (final_named) ggml_build_forward_expand(g, final_named);
    ggml_build_forward_expand(g, y);
    r.out = y;
    r.graph = g;
    return r;
}

CrossKvGraph cohere_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                   const CohereKvCache &kv, int32_t t_enc) {
    CrossKvGraph r;
    if (!ctx || t_enc <= 0 || !kv.cross_k || t_enc > kv.t_enc) {
        auralith_log(AURALITH_LOG_ERROR, "cohere cross_kv: invalid arg (ctx=%p, T_enc=%d)", (void *)ctx, t_enc);
        return r;
    }
    const int64_t e = hp.hidden;
    ggml_tensor *in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e, t_enc), "dec.encoder_out");
    ggml_cgraph *g = new_graph(ctx, hp);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "cohere cross_kv: ggml_new_graph_custom failed");
        return r;
    }
    const size_t es = ggml_element_size(kv.cross_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const CohereDecoderBlockWeights &b = w.dec_blocks[l];
        const size_t offset = l * size_t(kv.t_enc) * size_t(e) * es;
        ggml_tensor *k = linear(ctx, b.cross_k_w, b.cross_k_b, in);
        ggml_tensor *v = linear(ctx, b.cross_v_w, b.cross_v_b, in);
        ggml_build_forward_expand(g, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.cross_k, int64_t(t_enc) * e, offset)));
        ggml_build_forward_expand(g, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.cross_v, int64_t(t_enc) * e, offset)));
    }
    r.enc_in = in;
    r.graph = g;
    return r;
}

CrossKvGraph cohere_batched_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                           const CohereKvCache &kv, int32_t t_enc_max, int32_t n) {
    CrossKvGraph r;
    if (!ctx || t_enc_max <= 0 || n < 1 || !kv.cross_k || t_enc_max != kv.t_enc || n > kv.n_seq) return r;
    const int64_t e = hp.hidden;
    ggml_tensor *in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, e, t_enc_max, n), "dec.encoder_out");
    ggml_cgraph *g = new_graph(ctx, hp);
    if (!g) return r;
    const size_t es = ggml_element_size(kv.cross_k);
    const int64_t per_layer = e * t_enc_max * kv.n_seq;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const CohereDecoderBlockWeights &b = w.dec_blocks[l];
        const size_t offset = l * size_t(per_layer) * es;
        ggml_tensor *k = linear(ctx, b.cross_k_w, b.cross_k_b, in);
        ggml_tensor *v = linear(ctx, b.cross_v_w, b.cross_v_b, in);
        ggml_tensor *kd = ggml_view_3d(ctx, kv.cross_k, e, t_enc_max, n, e * es, e * t_enc_max * es, offset);
        ggml_tensor *vd = ggml_view_3d(ctx, kv.cross_v, e, t_enc_max, n, e * es, e * t_enc_max * es, offset);
        ggml_build_forward_expand(g, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(g, ggml_cpy(ctx, v, vd));
    }
    r.enc_in = in;
    r.graph = g;
    return r;
}

ggml_tensor *cohere_cross_attention(ggml_context *ctx, ggml_tensor *x, const CohereKvCache &kv, ggml_tensor *q_w,
                                    ggml_tensor *q_b, ggml_tensor *out_w, ggml_tensor *out_b, int32_t n_heads,
                                    int32_t hidden, int32_t layer, int32_t t_enc, bool flash) {
    const int64_t h = hidden / n_heads;
    ggml_tensor *q = split_heads(ctx, linear(ctx, q_w, q_b, x), h, n_heads);
    const int64_t offset = int64_t(layer) * kv.t_enc * hidden;
    ggml_tensor *k = layer_view(ctx, kv.cross_k, h, t_enc, n_heads, hidden, offset);
    ggml_tensor *v = layer_view(ctx, kv.cross_v, h, t_enc, n_heads, hidden, offset);
    const float scale = 1.0f / std::sqrt(float(h));
    return linear(ctx, out_w, out_b, attend(ctx, q, k, v, nullptr, scale, flash));
}

DecoderGraph cohere_prompt_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                 const CohereKvCache &kv, int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax,
                                 bool decoder_flash) {
    DecoderGraph r;
    if (n_tokens < 1 || t_enc < 1 || !ctx || !kv.self_k || n_past < 0 || n_past + n_tokens > kv.n_ctx ||
        t_enc > kv.t_enc) {
        auralith_log(AURALITH_LOG_ERROR, "cohere decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", (void *)ctx,
                     n_tokens, t_enc);
        return r;
    }
    const int64_t e = hp.hidden, heads = hp.dec_n_heads, h = e / heads, n = n_tokens, n_kv = n_past + n_tokens;
    const float scale = head_scale(hp);
    r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
    r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
    ggml_tensor *mask = nullptr;
    if (n != 1) {
        r.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n), "dec.causal_mask");
        mask = decoder_flash ? ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16) : r.causal_mask;
    }
    ggml_cgraph *g = new_graph(ctx, hp);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "cohere decoder_kv: ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor *x = embed(ctx, w, r.token_ids, r.pos_ids, &r.token_emb, &r.pos_emb);
    r.embed_norm = x;
    for (ggml_tensor *t : {r.token_emb, r.pos_emb, r.embed_norm}) ggml_set_output(t);
    const size_t es = ggml_element_size(kv.self_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const CohereDecoderBlockWeights &b = w.dec_blocks[l];
        ggml_tensor *a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor *q = linear(ctx, b.self_q_w, b.self_q_b, a);
        ggml_tensor *k = linear(ctx, b.self_k_w, b.self_k_b, a);
        ggml_tensor *v = linear(ctx, b.self_v_w, b.self_v_b, a);
        const int64_t layer_start = int64_t(l) * kv.n_ctx * e;
        const size_t write_at = size_t(layer_start + int64_t(n_past) * e) * es;
        // Expanded first, so the writes land before the attention reads the cache.
        ggml_build_forward_expand(g, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.self_k, n * e, write_at)));
        ggml_build_forward_expand(g, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.self_v, n * e, write_at)));
        ggml_tensor *keys = layer_view(ctx, kv.self_k, h, n_kv, heads, e, layer_start);
        ggml_tensor *values = layer_view(ctx, kv.self_v, h, n_kv, heads, e, layer_start);
        ggml_tensor *att = attend(ctx, split_heads(ctx, q, h, heads), keys, values, mask, scale, decoder_flash);
        x = ggml_add(ctx, x, linear(ctx, b.self_out_w, b.self_out_b, att));
        x = ggml_add(ctx, x,
                     cohere_cross_attention(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), kv, b.cross_q_w,
                                            b.cross_q_b, b.cross_out_w, b.cross_out_b, hp.dec_n_heads, hp.hidden,
                                            int32_t(l), t_enc, decoder_flash));
        x = ggml_add(ctx, x, feed_forward(ctx, b, hp, x));
        ggml_format_name(x, "dec.block.%zu.out", l);
        ggml_set_output(x);
        r.layer_out.push_back(x);
    }
    ggml_tensor *logits = head(ctx, w, x, &r.before_head);
    r.logits_raw = logits;
    ggml_set_output(logits);
    if (!argmax) {
        if (hp.log_softmax) logits = ggml_log(ctx, ggml_soft_max(ctx, logits));
        name_tensor(logits, "dec.logits");
        ggml_set_output(logits);
        ggml_build_forward_expand(g, logits);
        r.logits = logits;
        r.graph = g;
        return r;
    }
    r.logits = logits;
    ggml_tensor *last =
        n > 1 ? ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1], size_t(n - 1) * logits->nb[1]) : logits;
    r.argmax = name_tensor(ggml_argmax(ctx, last), "dec.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(g, r.argmax);
    r.graph = g;
    return r;
}

StepGraph cohere_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp, const CohereKvCache &kv,
                            int32_t max_n_kv, int32_t t_enc, bool decoder_flash) {
    StepGraph r;
    if (!ctx || t_enc < 1 || max_n_kv < 1 || t_enc > kv.t_enc) {
        auralith_log(AURALITH_LOG_ERROR, "cohere step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return r;
    }
    if (max_n_kv > kv.n_ctx) {
        auralith_log(AURALITH_LOG_ERROR, "cohere step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return r;
    }
    const int64_t e = hp.hidden, heads = hp.dec_n_heads, h = e / heads;
    r.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    r.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph *g = new_graph(ctx, hp);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "cohere step: ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor *x = embed(ctx, w, r.token_id, r.pos_id, nullptr, nullptr);
    const size_t es = ggml_element_size(kv.self_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const CohereDecoderBlockWeights &b = w.dec_blocks[l];
        ggml_tensor *a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor *q = linear(ctx, b.self_q_w, b.self_q_b, a);
        ggml_tensor *k = linear(ctx, b.self_k_w, b.self_k_b, a);
        ggml_tensor *v = linear(ctx, b.self_v_w, b.self_v_b, a);
        const int64_t layer_start = int64_t(l) * kv.n_ctx * e;
        const size_t at = size_t(layer_start) * es;
        ggml_tensor *kd = ggml_view_2d(ctx, kv.self_k, e, kv.n_ctx, size_t(e) * es, at);
        ggml_tensor *vd = ggml_view_2d(ctx, kv.self_v, e, kv.n_ctx, size_t(e) * es, at);
        ggml_build_forward_expand(g, ggml_set_rows(ctx, kd, k, r.kv_idx));
        ggml_build_forward_expand(g, ggml_set_rows(ctx, vd, v, r.kv_idx));
        ggml_tensor *keys = layer_view(ctx, kv.self_k, h, max_n_kv, heads, e, layer_start);
        ggml_tensor *values = layer_view(ctx, kv.self_v, h, max_n_kv, heads, e, layer_start);
        ggml_tensor *att =
            attend(ctx, split_heads(ctx, q, h, heads), keys, values, r.mask, head_scale(hp), decoder_flash);
        x = ggml_add(ctx, x, linear(ctx, b.self_out_w, b.self_out_b, att));
        x = ggml_add(ctx, x,
                     cohere_cross_attention(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), kv, b.cross_q_w,
                                            b.cross_q_b, b.cross_out_w, b.cross_out_b, hp.dec_n_heads, hp.hidden,
                                            int32_t(l), t_enc, decoder_flash));
        x = ggml_add(ctx, x, feed_forward(ctx, b, hp, x));
    }
    r.argmax = name_tensor(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(g, r.argmax);
    r.graph = g;
    r.max_n_kv = max_n_kv;
    return r;
}

BatchedStepGraph cohere_batched_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                           const CohereKvCache &kv, int32_t n_kv, int32_t t_enc_max, int32_t n,
                                           bool decoder_flash) {
    BatchedStepGraph r;
    if (!ctx || n_kv < 1 || t_enc_max < 1 || n < 1) return r;
    if (!decoder_flash) {
        auralith_log(AURALITH_LOG_ERROR, "cohere step(batched): requires flash path");
        return r;
    }
    if (!kv.self_k || n > kv.n_seq || n_kv > kv.n_ctx || t_enc_max != kv.t_enc) return r;
    const int64_t e = hp.hidden, heads = hp.dec_n_heads, h = e / heads;
    r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
    r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
    r.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    r.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n), "step.self_mask");
    r.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_enc_max, 1, 1, n), "step.cross_mask");
    // Uploaded once per graph while the graph runs many steps: as an output
    // the allocator never lends its memory to an intermediate.
    ggml_set_output(r.cross_mask);
    ggml_cgraph *g = new_graph(ctx, hp);
    if (!g) return r;
    ggml_tensor *x = embed(ctx, w, r.token_ids, r.pos_ids, nullptr, nullptr);  // [E, n]
    const size_t es = ggml_element_size(kv.self_k);
    const float scale = head_scale(hp);
    // [E, n] -> [h, 1, heads, n]
    auto seq_heads = [&](ggml_tensor *t) {
        return ggml_permute(ctx, ggml_reshape_4d(ctx, t, h, heads, 1, n), 0, 2, 1, 3);
    };
    auto seq_view = [&](ggml_tensor *cache, int64_t rows, int64_t seq_stride, int64_t offset) {
        return ggml_view_4d(ctx, cache, h, rows, heads, n, size_t(e) * es, size_t(h) * es, size_t(seq_stride) * es,
                            size_t(offset) * es);
    };
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const CohereDecoderBlockWeights &b = w.dec_blocks[l];
        ggml_tensor *a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor *q = linear(ctx, b.self_q_w, b.self_q_b, a);
        ggml_tensor *k = ggml_reshape_3d(ctx, linear(ctx, b.self_k_w, b.self_k_b, a), e, 1, n);
        ggml_tensor *v = ggml_reshape_3d(ctx, linear(ctx, b.self_v_w, b.self_v_b, a), e, 1, n);
        const int64_t self_start = int64_t(l) * kv.n_ctx * kv.n_seq * e;
        const int64_t seq_stride = int64_t(kv.n_ctx) * e;
        ggml_tensor *kd = ggml_view_3d(ctx, kv.self_k, e, kv.n_ctx, n, size_t(e) * es, size_t(seq_stride) * es,
                                       size_t(self_start) * es);
        ggml_tensor *vd = ggml_view_3d(ctx, kv.self_v, e, kv.n_ctx, n, size_t(e) * es, size_t(seq_stride) * es,
                                       size_t(self_start) * es);
        ggml_build_forward_expand(g, ggml_set_rows(ctx, kd, k, r.kv_idx));
        ggml_build_forward_expand(g, ggml_set_rows(ctx, vd, v, r.kv_idx));
        ggml_tensor *att = attend(ctx, seq_heads(q), seq_view(kv.self_k, n_kv, seq_stride, self_start),
                                  seq_view(kv.self_v, n_kv, seq_stride, self_start), r.self_mask, scale, true);
        x = ggml_add(ctx, x, linear(ctx, b.self_out_w, b.self_out_b, att));

        ggml_tensor *c = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        ggml_tensor *cq = linear(ctx, b.cross_q_w, b.cross_q_b, c);
        const int64_t cross_start = int64_t(l) * kv.t_enc * kv.n_seq * e;
        const int64_t cross_stride = int64_t(kv.t_enc) * e;
        ggml_tensor *catt =
            attend(ctx, seq_heads(cq), seq_view(kv.cross_k, t_enc_max, cross_stride, cross_start),
                   seq_view(kv.cross_v, t_enc_max, cross_stride, cross_start), r.cross_mask, scale, true);
        x = ggml_add(ctx, x, linear(ctx, b.cross_out_w, b.cross_out_b, catt));
        x = ggml_add(ctx, x, feed_forward(ctx, b, hp, x));
    }
    r.argmax = name_tensor(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(g, r.argmax);
    r.graph = g;
    r.n_kv = n_kv;
    r.n = n;
    return r;
}

}  // namespace auralith::cohere
