// The family's ggml graphs: the encoder, the cross-cache projection, the
// decoder over a run of tokens with and without caches, and the one-token
// steps for one utterance and for a batch.
#include <cmath>
#include <cstdio>

#include "blocks/graph_ops.h"
#include "ggml.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "whisper.h"

namespace auralith::whisper {

size_t whisper_graph_nodes(const WhisperHParams &hp) {
    const size_t encoder = graph_nodes_for(kEncoderGraph, hp.enc_n_layers);
    const size_t decoder = graph_nodes_for(kDecoderGraph, hp.dec_n_layers);
    size_t n = encoder > decoder ? encoder : decoder;
    return n < 8192 ? 8192 : n;
}

namespace {

ggml_tensor *named(ggml_tensor *t, const char *name, bool keep) {
    ggml_set_name(t, name);
    if (keep) debug_mark_output(t);
    return t;
}

float scale_of(int64_t d, int64_t heads) { return 1.0f / std::sqrt(float(d / heads)); }

ggml_tensor *ffn(ggml_context *ctx, ggml_tensor *h, ggml_tensor *nw, ggml_tensor *nb, ggml_tensor *w1, ggml_tensor *b1,
                 ggml_tensor *w2, ggml_tensor *b2) {
    ggml_tensor *f = ggml_gelu_erf(ctx, linear(ctx, w1, b1, layer_norm(ctx, h, nw, nb)));
    return ggml_add(ctx, h, linear(ctx, w2, b2, f));
}

// Self- or cross-attention without caches; the source defaults to x.
ggml_tensor *whisper_attention(ggml_context *ctx, ggml_tensor *x, ggml_tensor *src, ggml_tensor *mask, ggml_tensor *wq,
                               ggml_tensor *bq, ggml_tensor *wk, ggml_tensor *wv, ggml_tensor *bv, ggml_tensor *wo,
                               ggml_tensor *bo, int64_t heads, int64_t d, bool flash) {
    if (!src) src = x;
    const int64_t hd = d / heads;
    ggml_tensor *q = ggml_cont(ctx, split_heads(ctx, linear(ctx, wq, bq, x), hd, heads));
    ggml_tensor *k = ggml_cont(ctx, split_heads(ctx, linear(ctx, wk, nullptr, src), hd, heads));
    ggml_tensor *v = ggml_cont(ctx, split_heads(ctx, linear(ctx, wv, bv, src), hd, heads));
    return linear(ctx, wo, bo, attend(ctx, q, k, v, mask, scale_of(d, heads), flash));
}

int64_t cross_rows(const WhisperKvCache &kv, int32_t t_enc) { return kv.n_enc_cap > 0 ? kv.n_enc_cap : t_enc; }

ggml_tensor *whisper_cross_attention(ggml_context *ctx, ggml_tensor *x, const WhisperKvCache &kv, ggml_tensor *mask,
                                     ggml_tensor *wq, ggml_tensor *bq, ggml_tensor *wo, ggml_tensor *bo, int64_t heads,
                                     int64_t d, int32_t layer, int32_t t_enc, bool flash) {
    const int64_t hd = d / heads, L = cross_rows(kv, t_enc);
    ggml_tensor *q = ggml_cont(ctx, split_heads(ctx, linear(ctx, wq, bq, x), hd, heads));
    ggml_tensor *k = layer_view(ctx, kv.k_cross, hd, L, heads, d, int64_t(layer) * L * d);
    ggml_tensor *v = layer_view(ctx, kv.v_cross, hd, L, heads, d, int64_t(layer) * L * d);
    return linear(ctx, wo, bo, attend(ctx, q, k, v, mask, scale_of(d, heads), flash));
}

ggml_tensor *head(ggml_context *ctx, const WhisperTensors &w, ggml_tensor *h, ggml_tensor **before) {
    ggml_tensor *y = layer_norm(ctx, h, w.dec_norm_w, w.dec_norm_b);
    if (before) *before = y;
    return mul_mat_f32acc(ctx, w.token_embd, y);
}

ggml_tensor *as_f16(ggml_context *ctx, ggml_tensor *m) { return m ? ggml_cast(ctx, m, GGML_TYPE_F16) : nullptr; }

}  // namespace

WhisperEncoderGraph whisper_encoder_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                          int32_t n_mel_frames, bool use_flash) {
    WhisperEncoderGraph r;
    if (!ctx || n_mel_frames <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", (void *)ctx,
                     n_mel_frames);
        return r;
    }
    if (n_mel_frames % 2 != 0) {
        auralith_log(AURALITH_LOG_ERROR,
                     "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                     n_mel_frames);
        return r;
    }
    const int32_t t_enc = n_mel_frames / 2;
    if (t_enc > hp.max_source_positions) {
        auralith_log(AURALITH_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t_enc,
                     hp.max_source_positions);
        return r;
    }
    const int64_t d = hp.enc_d_model, m = hp.num_mel_bins, heads = hp.enc_n_heads;
    WhisperEncoderGraph g;
    g.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m, n_mel_frames), "enc.mel.in");
    debug_mark_output(g.mel_in);

    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // [F, m]
    x = conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1);                   // [F, d]
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv0_b, 1, d, 1, 1)));
    g.conv1 = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out", true);
    x = conv1d_im2col(ctx, w.conv1_w, ggml_cont(ctx, ggml_transpose(ctx, g.conv1)), 2, 1, 1);  // [T, d]
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv1_b, 1, d, 1, 1)));
    g.conv2 = named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv2.out", true);
    // Always a view: the weight itself is shared by every session of the model.
    g.pos_emb = ggml_view_2d(ctx, w.enc_pos_emb, d, t_enc, w.enc_pos_emb->nb[1], 0);
    named(g.pos_emb, "enc.pos_emb", true);
    ggml_tensor *h = named(ggml_add(ctx, g.conv2, g.pos_emb), "enc.embed.out", true);
    g.embed = h;

    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const WhisperEncoderBlock &b = w.enc_blocks[i];
        ggml_tensor *a = layer_norm(ctx, h, b.norm_attn_w, b.norm_attn_b);
        h = ggml_add(ctx, h,
                     whisper_attention(ctx, a, nullptr, nullptr, b.q_w, b.q_b, b.k_w, b.v_w, b.v_b, b.out_w, b.out_b,
                                       heads, d, use_flash));
        h = ffn(ctx, h, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        named(h, name, true);
        g.blocks.push_back(h);
        if (i == 0) g.first_block = h;
        g.last_block = h;
    }
    g.out = named(layer_norm(ctx, h, w.enc_norm_w, w.enc_norm_b), "enc.final", true);
    ggml_set_output(g.out);
    g.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!g.graph) {
        auralith_log(AURALITH_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

WhisperDecoderGraph whisper_cross_kv_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                           WhisperKvCache &kv, ggml_tensor *encoder_out, int32_t t_enc) {
    WhisperDecoderGraph r;
    if (!ctx || !encoder_out || t_enc <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                     (void *)ctx, (void *)encoder_out, t_enc);
        return r;
    }
    const int64_t D = hp.dec_d_model, L = cross_rows(kv, t_enc);
    // Sound form: a window longer than the cache would write past its layer.
    if (t_enc > L || encoder_out->ne[0] != D || encoder_out->ne[1] < t_enc) {
        auralith_log(AURALITH_LOG_ERROR, "whisper cross_kv: T_enc=%d does not fit the cache of %lld rows", t_enc,
                     (long long)L);
        return r;
    }
    r.encoder_out = ggml_view_2d(ctx, encoder_out, D, t_enc, encoder_out->nb[1], 0);
    ggml_set_name(r.encoder_out, "dec.encoder_out");
    r.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!r.graph) {
        auralith_log(AURALITH_LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
        return r;
    }
    const size_t es = ggml_element_size(kv.k_cross);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecoderBlock &b = w.dec_blocks[i];
        ggml_tensor *k = linear(ctx, b.cross_k_w, nullptr, r.encoder_out);
        ggml_tensor *v = linear(ctx, b.cross_v_w, b.cross_v_b, r.encoder_out);
        const size_t off = size_t(i) * size_t(L) * size_t(D) * es;
        ggml_tensor *kd = ggml_view_1d(ctx, kv.k_cross, int64_t(t_enc) * D, off);
        ggml_tensor *vd = ggml_view_1d(ctx, kv.v_cross, int64_t(t_enc) * D, off);
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, vd));
    }
    return r;
}

WhisperDecoderGraph whisper_cross_kv_graph_batched(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                                   WhisperKvCache &kv, int32_t t_cross, int32_t n) {
    WhisperDecoderGraph r;
    if (!ctx || t_cross <= 0 || n <= 0 || t_cross > kv.n_enc_cap || n > kv.n_seq) return r;
    const int64_t D = hp.dec_d_model;
    r.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_cross, n), "dec.encoder_out");
    r.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!r.graph) return r;
    const size_t es = ggml_element_size(kv.k_cross);
    ggml_tensor *flat = ggml_reshape_2d(ctx, r.encoder_out, D, int64_t(t_cross) * n);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecoderBlock &b = w.dec_blocks[i];
        ggml_tensor *k = ggml_reshape_3d(ctx, linear(ctx, b.cross_k_w, nullptr, flat), D, t_cross, n);
        ggml_tensor *v = ggml_reshape_3d(ctx, linear(ctx, b.cross_v_w, b.cross_v_b, flat), D, t_cross, n);
        const size_t off = size_t(i) * size_t(D) * size_t(kv.n_enc_cap) * size_t(kv.n_seq) * es;
        const size_t row = size_t(D) * es, entry = size_t(D) * size_t(kv.n_enc_cap) * es;
        ggml_tensor *kd = ggml_view_3d(ctx, kv.k_cross, D, t_cross, n, row, entry, off);
        ggml_tensor *vd = ggml_view_3d(ctx, kv.v_cross, D, t_cross, n, row, entry, off);
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, vd));
    }
    return r;
}

WhisperDecoderGraph whisper_decoder_kv_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                             WhisperKvCache &kv, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                             int32_t kv_pad, bool raw_logits_only, bool use_flash) {
    WhisperDecoderGraph r;
    if (!ctx || n_tokens < 1 || t_enc < 1 || n_past < 0) {
        auralith_log(AURALITH_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", (void *)ctx,
                     n_tokens, t_enc);
        return r;
    }
    const int32_t n_kv = n_past + n_tokens;
    if (n_kv > kv.n_ctx || n_kv > hp.max_target_positions) {
        auralith_log(AURALITH_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
        return r;
    }
    int32_t n_kv_pad = n_kv;
    if (kv_pad > 1) {
        n_kv_pad = (n_kv + kv_pad - 1) / kv_pad * kv_pad;
        if (n_kv_pad < kv_pad) n_kv_pad = kv_pad;
        if (n_kv_pad > kv.n_ctx) n_kv_pad = kv.n_ctx;
    }
    const int64_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H, L = cross_rows(kv, t_enc);
    const bool keep = n_past == 0;
    r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    ggml_tensor *pos = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    if (n_tokens > 1 || n_kv_pad > n_kv) {
        r.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv_pad, n_tokens), "dec.causal_mask");
    }
    if (t_enc < L) r.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, L, n_tokens), "dec.cross_mask");
    ggml_tensor *self_mask = as_f16(ctx, r.causal_mask);
    ggml_tensor *cross_mask = as_f16(ctx, r.cross_mask);
    ggml_tensor *te = named(ggml_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb", keep);
    ggml_tensor *pe = named(ggml_get_rows(ctx, w.dec_pos_emb, pos), "dec.pos_emb", keep);
    ggml_tensor *h = named(ggml_add(ctx, te, pe), "dec.embed_sum", keep);
    if (keep) {
        r.token_emb = te;
        r.pos_emb = pe;
        r.embed_sum = h;
    }
    r.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!r.graph) {
        auralith_log(AURALITH_LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
        return r;
    }
    const size_t es = ggml_element_size(kv.k_self);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecoderBlock &b = w.dec_blocks[i];
        const int64_t layer_off = int64_t(i) * kv.n_ctx * D;
        ggml_tensor *a = layer_norm(ctx, h, b.norm_self_w, b.norm_self_b);
        ggml_tensor *k = linear(ctx, b.self_k_w, nullptr, a);
        ggml_tensor *v = linear(ctx, b.self_v_w, b.self_v_b, a);
        const size_t off = size_t(layer_off + int64_t(n_past) * D) * es;
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k_self, int64_t(n_tokens) * D, off)));
        ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v_self, int64_t(n_tokens) * D, off)));
        ggml_tensor *q = ggml_cont(ctx, split_heads(ctx, linear(ctx, b.self_q_w, b.self_q_b, a), hd, H));
        ggml_tensor *ks = layer_view(ctx, kv.k_self, hd, n_kv_pad, H, D, layer_off);
        ggml_tensor *vs = layer_view(ctx, kv.v_self, hd, n_kv_pad, H, D, layer_off);
        h = ggml_add(
            ctx, h,
            linear(ctx, b.self_out_w, b.self_out_b, attend(ctx, q, ks, vs, self_mask, scale_of(D, H), use_flash)));
        ggml_tensor *c = layer_norm(ctx, h, b.norm_cross_w, b.norm_cross_b);
        h = ggml_add(ctx, h,
                     whisper_cross_attention(ctx, c, kv, cross_mask, b.cross_q_w, b.cross_q_b, b.cross_out_w,
                                             b.cross_out_b, H, D, int32_t(i), t_enc, use_flash));
        h = ffn(ctx, h, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        named(h, name, keep);
        if (keep) r.blocks.push_back(h);
    }
    ggml_tensor *before = nullptr;
    ggml_tensor *raw = named(head(ctx, w, h, &before), "dec.logits_raw", keep);
    named(before, "dec.out_before_head", keep);
    ggml_tensor *out = raw;
    if (!raw_logits_only) {
        // The run reads raw rows of the prefill too.
        ggml_set_output(raw);
        out = named(ggml_log(ctx, ggml_soft_max(ctx, raw)), "dec.logits", keep);
    }
    if (keep) {
        r.before_head = before;
        r.logits_raw = raw;
        r.logits = raw_logits_only ? nullptr : out;
    }
    ggml_set_output(out);
    r.output = out;
    ggml_build_forward_expand(r.graph, out);
    return r;
}

WhisperStepGraph whisper_step_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                    WhisperKvCache &kv, int32_t max_n_kv, int32_t t_enc, bool use_flash) {
    WhisperStepGraph r;
    r.max_n_kv = max_n_kv;
    if (!ctx || t_enc <= 0 || max_n_kv <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return r;
    }
    if (max_n_kv > kv.n_ctx) {
        auralith_log(AURALITH_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return r;
    }
    const int64_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H, L = cross_rows(kv, t_enc);
    r.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    r.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    if (t_enc < L) r.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, L, 1), "step.cross_mask");
    ggml_tensor *cross_mask = as_f16(ctx, r.cross_mask);
    r.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!r.graph) {
        auralith_log(AURALITH_LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor *h =
        ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, r.token_id), ggml_get_rows(ctx, w.dec_pos_emb, r.pos_id));
    const size_t es = ggml_element_size(kv.k_self);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecoderBlock &b = w.dec_blocks[i];
        const int64_t layer_off = int64_t(i) * kv.n_ctx * D;
        ggml_tensor *a = layer_norm(ctx, h, b.norm_self_w, b.norm_self_b);
        ggml_tensor *k = linear(ctx, b.self_k_w, nullptr, a);
        ggml_tensor *v = linear(ctx, b.self_v_w, b.self_v_b, a);
        ggml_tensor *kl = ggml_view_2d(ctx, kv.k_self, D, kv.n_ctx, size_t(D) * es, size_t(layer_off) * es);
        ggml_tensor *vl = ggml_view_2d(ctx, kv.v_self, D, kv.n_ctx, size_t(D) * es, size_t(layer_off) * es);
        ggml_build_forward_expand(r.graph, ggml_set_rows(ctx, kl, k, r.kv_idx));
        ggml_build_forward_expand(r.graph, ggml_set_rows(ctx, vl, v, r.kv_idx));
        ggml_tensor *q = ggml_cont(ctx, split_heads(ctx, linear(ctx, b.self_q_w, b.self_q_b, a), hd, H));
        ggml_tensor *ks = layer_view(ctx, kv.k_self, hd, max_n_kv, H, D, layer_off);
        ggml_tensor *vs = layer_view(ctx, kv.v_self, hd, max_n_kv, H, D, layer_off);
        h = ggml_add(
            ctx, h, linear(ctx, b.self_out_w, b.self_out_b, attend(ctx, q, ks, vs, r.mask, scale_of(D, H), use_flash)));
        ggml_tensor *c = layer_norm(ctx, h, b.norm_cross_w, b.norm_cross_b);
        h = ggml_add(ctx, h,
                     whisper_cross_attention(ctx, c, kv, cross_mask, b.cross_q_w, b.cross_q_b, b.cross_out_w,
                                             b.cross_out_b, H, D, int32_t(i), t_enc, use_flash));
        h = ffn(ctx, h, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    r.logits = head(ctx, w, h, nullptr);
    ggml_set_name(r.logits, "step.logits_raw");
    ggml_set_output(r.logits);
    ggml_build_forward_expand(r.graph, r.logits);
    return r;
}

WhisperBatchedStepGraph whisper_step_graph_batched(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                                   WhisperKvCache &kv, int32_t n_kv, int32_t t_cross, int32_t n,
                                                   bool use_flash) {
    WhisperBatchedStepGraph r;
    r.n_kv = n_kv;
    r.n = n;
    if (!ctx || n_kv <= 0 || t_cross <= 0 || n <= 0 || n_kv > kv.n_ctx || t_cross > kv.n_enc_cap || n > kv.n_seq) {
        return r;
    }
    if (!use_flash) {
        auralith_log(AURALITH_LOG_ERROR, "whisper step(batched): requires flash path");
        return r;
    }
    const int64_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H, N = n;
    r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
    r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
    r.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    r.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n), "step.self_mask");
    r.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_cross, 1, 1, n), "step.cross_mask");
    r.graph = new_graph_checked(ctx, 2 * whisper_graph_nodes(hp));
    if (!r.graph) return r;
    ggml_tensor *h =
        ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, r.token_ids), ggml_get_rows(ctx, w.dec_pos_emb, r.pos_ids));
    const size_t es = ggml_element_size(kv.k_self);
    const int64_t S = kv.n_seq, C = kv.n_enc_cap;
    const float scale = scale_of(D, H);
    auto heads_of = [&](ggml_tensor *x) {  // [D, N] -> [hd, 1, H, N]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, H, 1, N), 0, 2, 1, 3));
    };
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecoderBlock &b = w.dec_blocks[i];
        const size_t self_off = size_t(i) * size_t(D) * size_t(kv.n_ctx) * size_t(S) * es;
        const size_t self_entry = size_t(D) * size_t(kv.n_ctx) * es;
        ggml_tensor *a = layer_norm(ctx, h, b.norm_self_w, b.norm_self_b);
        ggml_tensor *k = ggml_reshape_3d(ctx, linear(ctx, b.self_k_w, nullptr, a), D, 1, N);
        ggml_tensor *v = ggml_reshape_3d(ctx, linear(ctx, b.self_v_w, b.self_v_b, a), D, 1, N);
        ggml_tensor *kl = ggml_view_3d(ctx, kv.k_self, D, kv.n_ctx, N, size_t(D) * es, self_entry, self_off);
        ggml_tensor *vl = ggml_view_3d(ctx, kv.v_self, D, kv.n_ctx, N, size_t(D) * es, self_entry, self_off);
        ggml_build_forward_expand(r.graph, ggml_set_rows(ctx, kl, k, r.kv_idx));
        ggml_build_forward_expand(r.graph, ggml_set_rows(ctx, vl, v, r.kv_idx));
        ggml_tensor *q = heads_of(linear(ctx, b.self_q_w, b.self_q_b, a));
        ggml_tensor *ks =
            ggml_view_4d(ctx, kv.k_self, hd, n_kv, H, N, size_t(D) * es, size_t(hd) * es, self_entry, self_off);
        ggml_tensor *vs =
            ggml_view_4d(ctx, kv.v_self, hd, n_kv, H, N, size_t(D) * es, size_t(hd) * es, self_entry, self_off);
        ggml_tensor *o = ggml_flash_attn_ext(ctx, q, ks, vs, r.self_mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        h = ggml_add(ctx, h, linear(ctx, b.self_out_w, b.self_out_b, ggml_reshape_2d(ctx, o, D, N)));

        ggml_tensor *c = layer_norm(ctx, h, b.norm_cross_w, b.norm_cross_b);
        ggml_tensor *cq = heads_of(linear(ctx, b.cross_q_w, b.cross_q_b, c));
        const size_t cross_off = size_t(i) * size_t(C) * size_t(D) * size_t(S) * es;
        const size_t cross_entry = size_t(C) * size_t(D) * es;
        ggml_tensor *ck =
            ggml_view_4d(ctx, kv.k_cross, hd, t_cross, H, N, size_t(D) * es, size_t(hd) * es, cross_entry, cross_off);
        ggml_tensor *cv =
            ggml_view_4d(ctx, kv.v_cross, hd, t_cross, H, N, size_t(D) * es, size_t(hd) * es, cross_entry, cross_off);
        ggml_tensor *co = ggml_flash_attn_ext(ctx, cq, ck, cv, r.cross_mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(co, GGML_PREC_F32);
        h = ggml_add(ctx, h, linear(ctx, b.cross_out_w, b.cross_out_b, ggml_reshape_2d(ctx, co, D, N)));
        h = ffn(ctx, h, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    r.logits = head(ctx, w, h, nullptr);
    ggml_set_name(r.logits, "step.logits_raw_b");
    ggml_set_output(r.logits);
    ggml_build_forward_expand(r.graph, r.logits);
    return r;
}

WhisperDecoderGraph whisper_decoder_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                          int32_t seq_len, int32_t t_enc, bool use_flash) {
    WhisperDecoderGraph r;
    if (!ctx || seq_len <= 0 || t_enc <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", (void *)ctx,
                     seq_len, t_enc);
        return r;
    }
    if (seq_len > hp.max_target_positions) {
        auralith_log(AURALITH_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                     hp.max_target_positions);
        return r;
    }
    const int64_t D = hp.dec_d_model, H = hp.dec_n_heads;
    r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len), "dec.token_ids");
    r.encoder_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t_enc), "dec.encoder_out");
    if (seq_len != 1) {
        r.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");
    }
    ggml_tensor *mask = as_f16(ctx, r.causal_mask);
    r.token_emb = named(ggml_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb", true);
    r.pos_emb = ggml_view_2d(ctx, w.dec_pos_emb, D, seq_len, w.dec_pos_emb->nb[1], 0);
    named(r.pos_emb, "dec.pos_emb", true);
    ggml_tensor *h = r.embed_sum = named(ggml_add(ctx, r.token_emb, r.pos_emb), "dec.embed_sum", true);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecoderBlock &b = w.dec_blocks[i];
        ggml_tensor *a = layer_norm(ctx, h, b.norm_self_w, b.norm_self_b);
        h = ggml_add(ctx, h,
                     whisper_attention(ctx, a, nullptr, mask, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w,
                                       b.self_v_b, b.self_out_w, b.self_out_b, H, D, use_flash));
        ggml_tensor *c = layer_norm(ctx, h, b.norm_cross_w, b.norm_cross_b);
        h = ggml_add(ctx, h,
                     whisper_attention(ctx, c, r.encoder_out, nullptr, b.cross_q_w, b.cross_q_b, b.cross_k_w,
                                       b.cross_v_w, b.cross_v_b, b.cross_out_w, b.cross_out_b, H, D, use_flash));
        h = ffn(ctx, h, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        r.blocks.push_back(named(h, name, true));
    }
    r.logits_raw = named(head(ctx, w, h, &r.before_head), "dec.logits_raw", true);
    named(r.before_head, "dec.out_before_head", true);
    r.logits = named(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits", true);
    ggml_set_output(r.logits_raw);
    ggml_set_output(r.logits);
    r.output = r.logits;
    r.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!r.graph) {
        auralith_log(AURALITH_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(r.graph, r.logits);
    return r;
}

}  // namespace auralith::whisper
