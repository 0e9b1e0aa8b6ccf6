// The family's ggml graphs: encoder, cross-cache projection (one sequence and
// batched), decoder over a run of prompt tokens, the fixed-window step and
// the batched step.
#include <cstdio>

#include "blocks/fastconformer_encoder.h"
#include "canary.h"
#include "ggml.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"

namespace auralith::canary {

// Builds the ggml graphs for encoding and decoding; nothing is computed here, as each builder adds
// nodes to the caller's context and returns the tensor handles the caller fills and reads. Data
// runs from mel frames through the encoder graph to "enc.final", then through a cross-KV graph
// into the cross cache, which the prompt graph and the step graphs read while they extend the self
// cache. The cross-KV graph therefore has to be computed before a decoder graph. All graphs share
// one node budget, the larger of the encoder's and the decoder's need at the model's depth.
size_t canary_graph_nodes(const CanaryHParams &hp) {
    const size_t encoder = graph_nodes_for(kEncoderGraph, hp.enc_n_layers);
    const size_t decoder = graph_nodes_for(kDecoderGraph, hp.dec_n_layers);
    return encoder > decoder ? encoder : decoder;
}

// Gathers handles only: blocks points at t.dec_layers itself, so t must outlive the result and its
// layer vector must not be resized meanwhile.
EncDecDecoderWeights canary_decoder_weights(const CanaryTensors &t) {
    EncDecDecoderWeights d;
    d.token_emb = t.token_emb;
    d.pos_emb = t.pos_enc;
    d.emb_norm_w = t.emb_norm_w;
    d.emb_norm_b = t.emb_norm_b;
    d.blocks = &t.dec_layers;
    d.final_norm_w = t.norm_w;
    d.final_norm_b = t.norm_b;
    d.head_bias = t.head_b;
    d.head_w = t.head_w;
    return d;
}

// Any activation string other than "relu", an empty one included, selects SiLU.
EncDecShape canary_decoder_shape(const CanaryHParams &hp, bool flash) {
    return {hp.dec_d_model, hp.dec_n_heads, hp.activation == "relu" ? FfnActivation::relu : FfnActivation::silu, flash};
}

int32_t canary_encoder_length(int32_t frames, int32_t factor) {
    // Keeps a zero factor away from the division below.
    if (factor < 1) return frames;
    // A power of two shares no bits with its predecessor: 8 & 7 is 0, while 6 & 5 is 4, so 100
    // frames at factor 6 give 100 / 6 = 16.
    if ((factor & (factor - 1)) != 0) return frames / factor;
    int32_t t = frames;
    // Rounds up at each halving: 101 frames at factor 8 go 51, 26, 13, where plain division would
    // give 12. Adding the remainder, not 1 before halving, cannot overflow at the largest int32.
    for (int32_t f = factor; f > 1; f /= 2) t = t / 2 + t % 2;
    return t;
}

namespace {

ggml_tensor *mark(ggml_tensor *t) {
    debug_mark_output(t);
    return t;
}

}  // namespace

CanaryEncoderGraph canary_encoder_graph(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                        int32_t n_mel_frames, int32_t flash_kv_type, bool enc_flash_attn,
                                        const char *backend_name) {
    CanaryEncoderGraph r;
    if (!ctx || n_mel_frames <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", (void *)ctx,
                     n_mel_frames);
        return r;
    }
    // The spec below is given a literal 128 for the bins, so another mel count must stop here.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        auralith_log(AURALITH_LOG_ERROR,
                     "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                     hp.subsampling_factor, hp.num_mels);
        return r;
    }
    const std::vector<ConformerLayerWeights> layers = fastconformer_layer_views(t.enc_layers, true);
    FastConformerEncoderSpec spec =
        fastconformer_run_spec(t.pre_encode, layers, 128, hp.enc_d_model, hp.enc_n_heads, hp.conv_kernel, "canary",
                               backend_name, flash_kv_type, enc_flash_attn);
    // The subsampling's pointwise convolutions unfold in float32, so that
    // their input is not rounded to half precision.
    spec.block.switches.pw_im2col_f32 = 1;
    using G = CanaryEncoderGraph;
    // The member pointers tell the shared builder which fields of r receive each stage's tensor,
    // so their order matters.
    ggml_tensor *x = fastconformer_encoder_into<G>(
        ctx, spec, n_mel_frames, r,
        {&G::mel_in, &G::pre_encode_out, &G::pos_emb_in, &G::block0_out, &G::mid_block_out, &G::last_block_out});
    // Some stage members may already be set at this point; the null graph is what tells the caller
    // of the failure.
    if (!x) return r;
    // Copies, so that every stage keeps its own name for the dumps.
    x = r.native_out = mark(name_tensor(ggml_cont(ctx, x), "enc.native"));
    // Without a projection, the copy keeps the next naming from relabelling native_out, and
    // proj_out stays null.
    x = hp.encoder_decoder_proj ? (r.proj_out = linear(ctx, t.proj_w, t.proj_b, x)) : ggml_cont(ctx, x);
    r.out = mark(name_tensor(x, "enc.final"));
    // The output flag stops the graph allocator from reusing this memory, so the result can still
    // be read after the compute.
    ggml_set_output(x);
    ggml_cgraph *g = new_graph_checked(ctx, canary_graph_nodes(hp));
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "canary encoder: ggml_new_graph_custom failed");
        // out was set before the graph was allocated; clearing it keeps a caller that tests out
        // from taking this for success.
        r.out = nullptr;
        return r;
    }
    ggml_build_forward_expand(g, x);
    r.graph = g;
    return r;
}

CanaryDecoderGraph build_cross_kv_graph(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                        const CanaryKvCache &kv, int32_t t_enc) {
    CanaryDecoderGraph r;
    r.graph = encdec_cross_kv_graph(ctx, "canary", t.dec_layers, kv, hp.dec_d_model, t_enc, canary_graph_nodes(hp),
                                    &r.encoder_out);
    return r;
}

// One t_enc serves all n_seq sequences; the batch run hands over its t_max here and again to the
// step graph.
CanaryDecoderGraph canary_cross_kv_graph_batched(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                                 const CanaryKvCache &kv, int32_t t_enc, int32_t n_seq) {
    CanaryDecoderGraph r;
    r.graph = encdec_batched_cross_kv_graph(ctx, t.dec_layers, kv, hp.dec_d_model, t_enc, n_seq, canary_graph_nodes(hp),
                                            &r.encoder_out);
    return r;
}

CanaryDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                          const CanaryKvCache &kv, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                          bool want_argmax, bool dec_flash_attn) {
    CanaryDecoderGraph r;
    // The new tokens must fit behind the cached ones: with n_ctx 1024 and n_past 1000, 24 tokens
    // pass and 25 are refused. t_enc may be shorter than the cross cache here, unlike in the
    // batched step. The last-row view further down relies on n_tokens being at least 1.
    if (n_tokens <= 0 || t_enc <= 0 || !ctx || !kv.k || !kv.cross_k || n_past < 0 || n_past + n_tokens > kv.n_ctx ||
        t_enc > kv.n_cross) {
        auralith_log(AURALITH_LOG_ERROR, "canary decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", (void *)ctx,
                     n_tokens, t_enc);
        return r;
    }
    // Self-cache rows in view after this pass: 9 tokens on an empty cache give 9, one more token
    // then gives 10.
    const int64_t n = n_tokens, n_kv = int64_t(n_past) + n_tokens;
    const EncDecPassInputs in = encdec_pass_inputs(ctx, n, n_kv, true);
    // The caller fills causal_mask through r, while the attention blocks are given in.mask.
    r.token_ids = in.token_ids, r.pos_ids = in.pos_ids, r.causal_mask = in.causal_mask;
    ggml_tensor *mask = in.mask;
    ggml_cgraph *g = new_graph_checked(ctx, canary_graph_nodes(hp));
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "canary decoder_kv: ggml_new_graph_custom failed");
        return r;
    }
    const EncDecDecoderWeights d = canary_decoder_weights(t);
    ggml_tensor *x = encdec_embed(ctx, d, r.token_ids, r.pos_ids, &r.token_emb, &r.pos_emb);
    name_tensor(r.token_emb, "dec.token_emb");
    name_tensor(r.pos_emb, "dec.pos_emb");
    r.embed_norm = name_tensor(x, "dec.embed_norm");
    for (ggml_tensor *o : {r.token_emb, r.pos_emb, r.embed_norm}) ggml_set_output(o);
    const EncDecAttend at = encdec_tokens_attend(n, n_past, n_kv, mask, t_enc, nullptr);
    const EncDecShape shape = canary_decoder_shape(hp, dec_flash_attn);
    const int32_t layers = int32_t(t.dec_layers.size());
    for (int32_t l = 0; l < layers; ++l) {
        const EncDecBlockWeights &b = t.dec_layers[size_t(l)];
        // First, middle and last layer: 0, 12 and 23 of 24. The lists hold them by order, not by
        // layer number, so entry 1 is layer 12 there. Shallow models name fewer, a single layer
        // just once, and layers from 64 on are not named.
        const bool named = (l == 0 || l == layers - 1 || l == layers / 2) && l < 64;
        // Each part named and kept as an output in the three named layers.
        const auto keep = [&](ggml_tensor *sum, ggml_tensor *before, const char *what,
                              std::vector<ggml_tensor *> &list) {
            if (!named) return;
            // The block helpers return the running sum with the residual included, so subtracting
            // their input recovers what the part itself added, up to float rounding.
            ggml_tensor *part = ggml_sub(ctx, sum, before);
            ggml_format_name(part, "dec.layer.%d.%s", l, what);
            ggml_set_output(part);
            // The logits do not depend on this difference, so it would be left out of the graph
            // unless expanded explicitly.
            ggml_build_forward_expand(g, part);
            list.push_back(part);
        };
        ggml_tensor *x1 = encdec_self_attention(ctx, g, x, b, kv, l, shape, at);
        keep(x1, x, "self_attn.out", r.self_attn_out);
        // No encoder output is passed in: the keys and values come from the cross cache in kv.
        ggml_tensor *x2 = encdec_cross_attention(ctx, x1, b, kv, l, shape, at);
        keep(x2, x1, "cross_attn.out", r.cross_attn_out);
        x = encdec_ffn(ctx, x2, b, shape);
        keep(x, x2, "ffn.out", r.ffn_out);
    }
    ggml_tensor *logits = encdec_head(ctx, d, x, &r.out_before_head);
    name_tensor(r.out_before_head, "dec.out_before_head");
    r.logits_raw = name_tensor(logits, "dec.logits_raw");
    ggml_set_output(logits);
    // Callers must know the mode: here logits and logits_raw are the same unnormalised tensor,
    // renamed "dec.logits", while the other branch returns log-probabilities in logits.
    if (want_argmax) {
        name_tensor(logits, "dec.logits");
        r.logits = logits;
        // Only the last token's row predicts the next id. With 9 tokens and 1000 float32 logits
        // per row, the view starts 8 * 4000 = 32000 bytes in; a single token needs no view.
        ggml_tensor *last = n > 1 ? ggml_cont(ctx, ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1],
                                                                size_t(n - 1) * logits->nb[1]))
                                  : logits;
        r.argmax = name_tensor(ggml_argmax(ctx, last), "dec.argmax");
        ggml_set_output(r.argmax);
        ggml_build_forward_expand(g, r.argmax);
    } else {
        // Softmax normalises each token's row over the vocabulary. A probability that underflows
        // to zero becomes minus infinity in the log.
        r.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
        ggml_set_output(r.logits);
        ggml_build_forward_expand(g, r.logits);
    }
    r.graph = g;
    return r;
}

// The self-cache window is max_n_kv wide whatever the position, whereas the prompt graph's window
// is sized from n_past.
CanaryStepGraph build_step_graph(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                 const CanaryKvCache &kv, int32_t max_n_kv, int32_t t_enc, bool dec_flash_attn) {
    return encdec_step_graph(ctx, canary_decoder_weights(t), canary_decoder_shape(hp, dec_flash_attn), kv, max_n_kv,
                             t_enc, false, canary_graph_nodes(hp), true, "canary");
}

CanaryBatchedStepGraph canary_batched_step_graph(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                                 const CanaryKvCache &kv, int32_t n_kv, int32_t t_enc, int32_t n_seq,
                                                 bool dec_flash_attn) {
    // The frame count must equal the cache's cross length exactly: 150 frames against a cache of
    // 200 are refused. The early result carries the sizes but no graph, and nothing is logged
    // here.
    if (t_enc != kv.n_cross) {
        CanaryBatchedStepGraph r;
        r.n_kv = n_kv;
        r.n = n_seq;
        return r;
    }
    return encdec_batched_step_graph(ctx, canary_decoder_weights(t), canary_decoder_shape(hp, dec_flash_attn), kv, n_kv,
                                     t_enc, n_seq, canary_graph_nodes(hp), true, "canary");
}

}  // namespace auralith::canary
