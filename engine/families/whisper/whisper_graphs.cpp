// The family's decoder graphs (the encoder is the shared one): the
// cross-cache projection, the decoder over a run of tokens with and without
// caches, and the one-token steps for one utterance and for a batch.
#include <cmath>
#include <cstdio>

#include "blocks/graph_ops.h"
#include "ggml.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "whisper.h"

namespace auralith::whisper {

// Builds ggml compute graphs for the text decoder; nothing is evaluated here. On the cached road a
// cross projection graph first turns encoder output into the cross rows of WhisperKvCache, and a
// run or step graph then decodes against that cache, so the projection has to be computed before
// them. whisper_decoder_graph takes no cache and works out all attention from its own inputs. The
// step builders only choose arguments for shared helpers. Builders that reject their arguments
// return early with no graph built, so a caller checks the graph before filling inputs or reading
// outputs.
size_t whisper_graph_nodes(const WhisperHParams &hp) {
    const size_t encoder = graph_nodes_for(kEncoderGraph, hp.enc_n_layers);
    const size_t decoder = graph_nodes_for(kDecoderGraph, hp.dec_n_layers);
    size_t n = encoder > decoder ? encoder : decoder;
    return n < 8192 ? 8192 : n;
}

namespace {

// The name is set in every case, the debug mark only when keep is true. Returning t lets a call
// wrap the expression that creates the tensor.
ggml_tensor *named(ggml_tensor *t, const char *name, bool keep) {
    ggml_set_name(t, name);
    if (keep) debug_mark_output(t);
    return t;
}

// Attention scale, one over the root of the width of a single head: d = 384 with 6 heads gives 64
// per head and a scale of 0.125.
float scale_of(int64_t d, int64_t heads) { return 1.0f / std::sqrt(float(d / heads)); }

// Self- or cross-attention without caches; the source defaults to x.
ggml_tensor *whisper_attention(ggml_context *ctx, ggml_tensor *x, ggml_tensor *src, ggml_tensor *mask, ggml_tensor *wq,
                               ggml_tensor *bq, ggml_tensor *wk, ggml_tensor *wv, ggml_tensor *bv, ggml_tensor *wo,
                               ggml_tensor *bo, int64_t heads, int64_t d, bool flash) {
    // A null src means self-attention: keys and values then come from the same tensor as the
    // queries.
    if (!src) src = x;
    const int64_t hd = d / heads;
    ggml_tensor *q = ggml_cont(ctx, split_heads(ctx, linear(ctx, wq, bq, x), hd, heads));
    // The key projection has no bias, so null goes in its place; the legacy tensor tables list no
    // key bias either.
    ggml_tensor *k = ggml_cont(ctx, split_heads(ctx, linear(ctx, wk, nullptr, src), hd, heads));
    ggml_tensor *v = ggml_cont(ctx, split_heads(ctx, linear(ctx, wv, bv, src), hd, heads));
    return linear(ctx, wo, bo, attend(ctx, q, k, v, mask, scale_of(d, heads), flash));
}

// Cross rows the decoder attends over. A cache with a fixed capacity always shows all its rows:
// capacity 1500 with t_enc = 700 gives 1500, and the extra 800 must be masked. Capacity 0 gives
// t_enc itself.
int64_t cross_rows(const WhisperKvCache &kv, int32_t t_enc) { return kv.n_enc_cap > 0 ? kv.n_enc_cap : t_enc; }

// Masks are created as F32 inputs, so callers write plain floats and the conversion runs inside
// the graph. Null stays null and means no mask.
ggml_tensor *as_f16(ggml_context *ctx, ggml_tensor *m) { return m ? ggml_cast(ctx, m, GGML_TYPE_F16) : nullptr; }

}  // namespace

// The result is filled by position and points into w (the block list by address), so w must
// outlive it.
EncDecDecoderWeights whisper_decoder_weights(const WhisperTensors &w) {
    return {w.token_embd, w.dec_pos_emb, nullptr, nullptr, &w.dec_blocks, w.dec_norm_w, w.dec_norm_b, nullptr};
}

EncDecShape whisper_decoder_shape(const WhisperHParams &hp, bool flash) {
    return {hp.dec_d_model, hp.dec_n_heads, FfnActivation::gelu_erf, flash};
}

WhisperDecoderGraph whisper_cross_kv_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                           WhisperKvCache &kv, ggml_tensor *encoder_out, int32_t t_enc) {
    WhisperDecoderGraph r;
    if (!ctx || !encoder_out || t_enc <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                     (void *)ctx, (void *)encoder_out, t_enc);
        return r;
    }
    // Capacity of the cross cache, or t_enc itself when no fixed capacity is set, in which case
    // the length test below cannot fail.
    const int64_t D = hp.dec_d_model, L = cross_rows(kv, t_enc);
    // Sound form: a window longer than the cache would write past its layer.
    if (t_enc > L || encoder_out->ne[0] != D || encoder_out->ne[1] < t_enc) {
        auralith_log(AURALITH_LOG_ERROR, "whisper cross_kv: T_enc=%d does not fit the cache of %lld rows", t_enc,
                     (long long)L);
        return r;
    }
    // A view of the first t_enc rows, sharing memory with the encoder's tensor. Trailing encoder
    // rows are left out without a copy.
    r.encoder_out = ggml_view_2d(ctx, encoder_out, D, t_enc, encoder_out->nb[1], 0);
    ggml_set_name(r.encoder_out, "dec.encoder_out");
    r.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!r.graph) {
        auralith_log(AURALITH_LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
        return r;
    }
    // The projections land in the cache, which is why no output tensor is set: r carries just the
    // graph and the encoder view.
    encdec_cross_kv(ctx, r.graph, w.dec_blocks, kv, r.encoder_out);
    return r;
}

WhisperDecoderGraph whisper_cross_kv_graph_batched(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                                   WhisperKvCache &kv, int32_t t_cross, int32_t n) {
    WhisperDecoderGraph r;
    // Unlike the single form this needs a fixed capacity: with n_enc_cap at 0 every positive
    // t_cross is refused. Refusals here are not logged.
    if (!ctx || t_cross <= 0 || n <= 0 || t_cross > kv.n_enc_cap || n > kv.n_seq) return r;
    const int64_t D = hp.dec_d_model;
    // A fresh input rather than a view: the caller copies n encoder outputs into it, each t_cross
    // rows long.
    r.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_cross, n), "dec.encoder_out");
    r.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!r.graph) return r;
    encdec_cross_kv(ctx, r.graph, w.dec_blocks, kv, r.encoder_out);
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
    // Cache rows in use once this run is done. Both the cache length and the model's position
    // limit bound it.
    const int32_t n_kv = n_past + n_tokens;
    if (n_kv > kv.n_ctx || n_kv > hp.max_target_positions) {
        auralith_log(AURALITH_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
        return r;
    }
    int32_t n_kv_pad = n_kv;
    // Rounds the visible cache length up to a multiple of kv_pad, so runs of nearby lengths get
    // the same shape. With kv_pad = 32, n_kv = 10 becomes 32 and 40 becomes 64. The cap at n_ctx
    // cannot drop below n_kv, which was checked against n_ctx above.
    if (kv_pad > 1) {
        n_kv_pad = (n_kv + kv_pad - 1) / kv_pad * kv_pad;
        if (n_kv_pad < kv_pad) n_kv_pad = kv_pad;
        if (n_kv_pad > kv.n_ctx) n_kv_pad = kv.n_ctx;
    }
    const int64_t L = cross_rows(kv, t_enc);
    // Intermediate tensors are named for dumps and handed back only for the prefill, the run that
    // starts with an empty cache.
    const bool keep = n_past == 0;
    r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    ggml_tensor *pos = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    // One token with no padded columns may see every row, so it needs no mask. With more tokens,
    // later ones must be hidden; with padding, the unused columns must be. A null causal_mask
    // tells the caller there is nothing to fill.
    if (n_tokens > 1 || n_kv_pad > n_kv) {
        r.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv_pad, n_tokens), "dec.causal_mask");
    }
    // Present only when the cache holds more rows than the encoder produced; the caller has to
    // hide rows t_enc to L - 1.
    if (t_enc < L) r.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, L, n_tokens), "dec.cross_mask");
    ggml_tensor *self_mask = as_f16(ctx, r.causal_mask);
    ggml_tensor *cross_mask = as_f16(ctx, r.cross_mask);
    const EncDecDecoderWeights dec = whisper_decoder_weights(w);
    ggml_tensor *te = nullptr, *pe = nullptr;
    ggml_tensor *h = encdec_embed(ctx, dec, r.token_ids, pos, &te, &pe);
    named(te, "dec.token_emb", keep);
    named(pe, "dec.pos_emb", keep);
    named(h, "dec.embed_sum", keep);
    if (keep) {
        r.token_emb = te;
        r.pos_emb = pe;
        r.embed_sum = h;
    }
    // The graph has to exist before the block loop, because encdec_block takes it as an argument
    // along with the cache.
    r.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!r.graph) {
        auralith_log(AURALITH_LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
        return r;
    }
    const EncDecAttend at = encdec_tokens_attend(n_tokens, n_past, n_kv_pad, self_mask, L, cross_mask);
    const EncDecShape shape = whisper_decoder_shape(hp, use_flash);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        h = encdec_block(ctx, r.graph, h, w.dec_blocks[i], kv, int32_t(i), shape, at);
        // A stack buffer is enough, as ggml_set_name copies the text into the tensor.
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        named(h, name, keep);
        if (keep) r.blocks.push_back(h);
    }
    ggml_tensor *before = nullptr;
    ggml_tensor *raw = named(encdec_head(ctx, dec, h, &before), "dec.logits_raw", keep);
    named(before, "dec.out_before_head", keep);
    ggml_tensor *out = raw;
    // With raw_logits_only the graph ends at the head. Otherwise log-softmax follows, and raw is
    // marked as an output as well, or the allocator could reuse its memory before the caller reads
    // it.
    if (!raw_logits_only) {
        // The run reads raw rows of the prefill too.
        ggml_set_output(raw);
        out = named(ggml_log(ctx, ggml_soft_max(ctx, raw)), "dec.logits", keep);
    }
    // These fields are filled for the prefill alone; output is set for every run and is the one to
    // read in general.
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
    const int32_t rows = int32_t(cross_rows(kv, t_enc));
    // A t_enc of zero or less is passed on as it is instead of being replaced by the capacity,
    // which would hide the bad value. The flag after it is true under the same condition that
    // creates the cross mask in whisper_decoder_kv_graph.
    return encdec_step_graph(ctx, whisper_decoder_weights(w), whisper_decoder_shape(hp, use_flash), kv, max_n_kv,
                             t_enc > 0 ? rows : t_enc, t_enc < rows, whisper_graph_nodes(hp), false, "whisper");
}

WhisperBatchedStepGraph whisper_step_graph_batched(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                                   WhisperKvCache &kv, int32_t n_kv, int32_t t_cross, int32_t n,
                                                   bool use_flash) {
    // The batched step gets twice the usual node budget, so at least 16384 nodes.
    return encdec_batched_step_graph(ctx, whisper_decoder_weights(w), whisper_decoder_shape(hp, use_flash), kv, n_kv,
                                     t_cross, n, 2 * whisper_graph_nodes(hp), false, "whisper");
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
    // The mask is square, as there are no past rows. The cross-attention further down needs none,
    // because encoder_out has exactly t_enc rows.
    if (seq_len != 1) {
        r.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");
    }
    ggml_tensor *mask = as_f16(ctx, r.causal_mask);
    r.token_emb = named(ggml_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb", true);
    // Without a past, positions run from 0, so a view of the first rows of the table replaces a
    // lookup by id. The seq_len check above keeps the view within max_target_positions.
    r.pos_emb = ggml_view_2d(ctx, w.dec_pos_emb, D, seq_len, w.dec_pos_emb->nb[1], 0);
    named(r.pos_emb, "dec.pos_emb", true);
    ggml_tensor *h = r.embed_sum = named(ggml_add(ctx, r.token_emb, r.pos_emb), "dec.embed_sum", true);
    // Each block normalises before attention and adds the result back to h: self-attention, then
    // cross-attention, then feed-forward. encdec_ffn receives h unnormalised and returns its
    // replacement, so neither a norm nor an add appears for it here.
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
        h = encdec_ffn(ctx, h, b, whisper_decoder_shape(hp, use_flash));
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        r.blocks.push_back(named(h, name, true));
    }
    r.logits_raw = named(encdec_head(ctx, whisper_decoder_weights(w), h, &r.before_head), "dec.logits_raw", true);
    named(r.before_head, "dec.out_before_head", true);
    r.logits = named(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits", true);
    // Both tensors are marked so that the raw values survive after log-softmax has consumed them.
    ggml_set_output(r.logits_raw);
    ggml_set_output(r.logits);
    r.output = r.logits;
    // The graph can be created last because the cacheless blocks never need it; expanding from
    // logits pulls in everything it depends on.
    r.graph = new_graph_checked(ctx, whisper_graph_nodes(hp));
    if (!r.graph) {
        auralith_log(AURALITH_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(r.graph, r.logits);
    return r;
}

}  // namespace auralith::whisper
