// The family's ggml graphs: encoder, cross-cache projection, decoder over a
// run of tokens, the fixed-window step and the batched step.
#include <cmath>

#include "blocks/fastconformer_encoder.h"
#include "cohere.h"
#include "ggml.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"

namespace auralith::cohere {

// One size serves all the family's graphs, so it is the larger of the encoder's and the decoder's
// need, each scaled by its own layer count.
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

// The token and position tensors are named even when the caller passes null for the out pointers;
// null just means they are not handed back.
ggml_tensor *embed(ggml_context *ctx, const CohereWeights &w, ggml_tensor *ids, ggml_tensor *pos, ggml_tensor **tok_out,
                   ggml_tensor **pos_out) {
    ggml_tensor *t = nullptr, *p = nullptr;
    ggml_tensor *x = encdec_embed(ctx, cohere_decoder_weights(w), ids, pos, &t, &p);
    name_tensor(t, "dec.token_emb");
    name_tensor(p, "dec.pos_emb");
    if (tok_out) *tok_out = t;
    if (pos_out) *pos_out = p;
    return name_tensor(x, "dec.embed_norm");
}

}  // namespace

// The fields are filled by position, so their order must match the shared struct. The decoder
// blocks are passed by address, which means w has to outlive the result.
EncDecDecoderWeights cohere_decoder_weights(const CohereWeights &w) {
    return {w.token_emb,   w.pos_enc,      w.emb_norm_w,   w.emb_norm_b,
            &w.dec_blocks, w.final_norm_w, w.final_norm_b, w.head_bias};
}

// Any activation string other than "relu", the empty one included, selects silu.
EncDecShape cohere_decoder_shape(const CohereHParams &hp, bool flash) {
    return {hp.hidden, hp.dec_n_heads, hp.activation == "relu" ? FfnActivation::relu : FfnActivation::silu, flash};
}

int32_t cohere_subsampled_length(int32_t frames, int32_t factor) {
    if (factor < 1) return frames;
    // A power of two has a single bit set, so 8 & 7 is 0 while 6 & 5 is 4. Other factors use plain
    // truncating division: 100 frames at factor 6 give 16.
    if ((factor & (factor - 1)) != 0) return frames / factor;
    int32_t t = frames;
    // Each halving rounds up, as a stride-2 stage does: 100 frames at factor 8 go 50, 25, 13,
    // where a plain division would give 12.
    for (int32_t f = factor; f > 1; f /= 2) t = (t - 1) / 2 + 1;
    return t;
}

void cohere_rel_pos_table(int32_t d_model, int32_t t, std::vector<float> &inv_freq, std::vector<float> &out) {
    // Distances run from t - 1 down to -(t - 1), which makes 2t - 1 rows: t = 3 gives 2, 1, 0, -1,
    // -2.
    rel_pos_table(d_model, 2 * t - 1, t - 1, inv_freq, out);
}

EncoderGraph cohere_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                  int32_t n_mel_frames, int32_t flash_kv_type, bool encoder_flash,
                                  const char *backend_name) {
    EncoderGraph r;
    const ConvKernelSwitches sw = fastconformer_switches(backend_name);
    // Errors return the record with a null graph, which is what callers have to test, since other
    // members may already be set on the later failure paths.
    if (!ctx || n_mel_frames < 1) {
        auralith_log(AURALITH_LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", (void *)ctx,
                     n_mel_frames);
        return r;
    }
    // The spec below is built with a literal 128 bands, so any other geometry is refused here and
    // not run with wrong shapes.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        auralith_log(AURALITH_LOG_ERROR,
                     "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                     hp.subsampling_factor, hp.num_mels);
        return r;
    }
    std::vector<ConformerLayerWeights> layers;
    layers.reserve(w.enc_blocks.size());
    for (const CohereEncoderBlockWeights &b : w.enc_blocks) {
        layers.push_back(b.layer);
        // The layer norm pair of the convolution is cleared in the local copy only; the model's
        // own weights keep their pointers.
        layers.back().conv_ln_w = layers.back().conv_ln_b = nullptr;
    }
    FastConformerEncoderSpec spec =
        fastconformer_spec(w.pre_encode, layers, 128, hp.d_model, hp.enc_n_heads, hp.conv_kernel, "cohere");
    spec.block.switches = sw;
    spec.block.flash_kv_type = flash_kv_type;
    spec.block.flash_attn = encoder_flash;
    spec.dumps.mid = kEncoderMid;
    const int32_t n = int32_t(layers.size());
    using G = EncoderGraph;
    // The member pointers tell the shared builder which field of r receives each tensor, so their
    // order matters.
    ggml_tensor *x = fastconformer_encoder_into<G>(
        ctx, spec, n_mel_frames, r,
        {&G::mel_in, &G::pre_encode, &G::pos_in, &G::block0, &G::block_mid, &G::block_last});
    if (!x) return r;
    // The copy gives the final encoder output a tensor of its own, so it can be named and marked
    // without touching x, which still feeds the projection. Without layers there is no such
    // output.
    ggml_tensor *final_named = n > 0 ? ggml_cont(ctx, x) : nullptr;
    if (final_named) {
        r.final_out = name_tensor(final_named, "enc.final");
        debug_mark_output(final_named);
    }
    ggml_tensor *y = name_tensor(linear(ctx, w.proj_w, w.proj_b, x), "enc_dec_proj.out");
    // Marking it as an output keeps the allocator from reusing its memory before the host has read
    // the result.
    ggml_set_output(y);
    ggml_cgraph *g = new_graph(ctx, hp);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "cohere encoder: ggml_new_graph_custom failed");
        return r;
    }
    // The copy does not feed y, so expanding y alone would leave it out of the graph. Expanding y
    // last also keeps the projection at the end.
    if (final_named) ggml_build_forward_expand(g, final_named);
    ggml_build_forward_expand(g, y);
    r.out = y;
    r.graph = g;
    return r;
}

CrossKvGraph cohere_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                   const CohereKvCache &kv, int32_t t_enc) {
    CrossKvGraph r;
    r.graph =
        encdec_cross_kv_graph(ctx, "cohere", w.dec_blocks, kv, hp.hidden, t_enc, cohere_graph_nodes(hp), &r.enc_in);
    return r;
}

CrossKvGraph cohere_batched_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                           const CohereKvCache &kv, int32_t t_enc_max, int32_t n) {
    CrossKvGraph r;
    r.graph = encdec_batched_cross_kv_graph(ctx, w.dec_blocks, kv, hp.hidden, t_enc_max, n, cohere_graph_nodes(hp),
                                            &r.enc_in);
    return r;
}

DecoderGraph cohere_prompt_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                 const CohereKvCache &kv, int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax,
                                 bool decoder_flash) {
    DecoderGraph r;
    // The new tokens must fit behind those already cached: with n_ctx 100 and n_past 95, ten more
    // tokens would need 105 places and are refused. The encoder length may be shorter than the
    // cross capacity, but not longer.
    if (n_tokens < 1 || t_enc < 1 || !ctx || !kv.k || n_past < 0 || n_past + n_tokens > kv.n_ctx ||
        t_enc > kv.n_cross) {
        auralith_log(AURALITH_LOG_ERROR, "cohere decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", (void *)ctx,
                     n_tokens, t_enc);
        return r;
    }
    // Self-attention sees the cached tokens and the new ones, so 10 past and 4 new tokens give a
    // width of 14.
    const int64_t n = n_tokens, n_kv = n_past + n_tokens;
    const EncDecPassInputs in = encdec_pass_inputs(ctx, n, n_kv, decoder_flash);
    r.token_ids = in.token_ids, r.pos_ids = in.pos_ids, r.causal_mask = in.causal_mask;
    ggml_tensor *mask = in.mask;
    ggml_cgraph *g = new_graph(ctx, hp);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "cohere decoder_kv: ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor *x = embed(ctx, w, r.token_ids, r.pos_ids, &r.token_emb, &r.pos_emb);
    r.embed_norm = x;
    // These are intermediate results, whose buffers could otherwise be reused before they are read
    // back.
    for (ggml_tensor *t : {r.token_emb, r.pos_emb, r.embed_norm}) ggml_set_output(t);
    const EncDecAttend at = encdec_tokens_attend(n, n_past, n_kv, mask, t_enc, nullptr);
    const EncDecShape shape = cohere_decoder_shape(hp, decoder_flash);
    // The index l picks the block's weights and is also passed on with the cache, so it has to
    // follow the order of the blocks; layer_out[l] is then the output of block l.
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        x = encdec_block(ctx, g, x, w.dec_blocks[l], kv, int32_t(l), shape, at);
        ggml_format_name(x, "dec.block.%zu.out", l);
        ggml_set_output(x);
        r.layer_out.push_back(x);
    }
    ggml_tensor *logits = name_tensor(encdec_head(ctx, cohere_decoder_weights(w), x, &r.before_head), "dec.logits_raw");
    name_tensor(r.before_head, "dec.out_before_head");
    r.logits_raw = logits;
    ggml_set_output(logits);
    if (!argmax) {
        // Without log_softmax, logits and logits_raw are the same tensor, and the naming below
        // replaces its earlier name.
        if (hp.log_softmax) logits = ggml_log(ctx, ggml_soft_max(ctx, logits));
        name_tensor(logits, "dec.logits");
        ggml_set_output(logits);
        ggml_build_forward_expand(g, logits);
        r.logits = logits;
        r.graph = g;
        return r;
    }
    // Here logits stays raw even if log_softmax is set. Log-softmax keeps the order of the values
    // within a row, so the greedy choice is the same without it.
    r.logits = logits;
    ggml_tensor *last =
        n > 1 ? ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1], size_t(n - 1) * logits->nb[1]) : logits;
    r.argmax = name_tensor(ggml_argmax(ctx, last), "dec.argmax");
    ggml_set_output(r.argmax);
    // The argmax depends on the logits and the blocks before them, so expanding it brings them
    // into the graph too.
    ggml_build_forward_expand(g, r.argmax);
    r.graph = g;
    return r;
}

StepGraph cohere_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp, const CohereKvCache &kv,
                            int32_t max_n_kv, int32_t t_enc, bool decoder_flash) {
    return encdec_step_graph(ctx, cohere_decoder_weights(w), cohere_decoder_shape(hp, decoder_flash), kv, max_n_kv,
                             t_enc, false, cohere_graph_nodes(hp), true, "cohere");
}

BatchedStepGraph cohere_batched_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                           const CohereKvCache &kv, int32_t n_kv, int32_t t_enc_max, int32_t n,
                                           bool decoder_flash) {
    // Unlike the prompt graph, which accepts a shorter encoder length, the batched step needs the
    // exact cross capacity: 180 frames against a capacity of 200 give an empty result with no
    // graph.
    if (t_enc_max != kv.n_cross) return {};
    return encdec_batched_step_graph(ctx, cohere_decoder_weights(w), cohere_decoder_shape(hp, decoder_flash), kv, n_kv,
                                     t_enc_max, n, cohere_graph_nodes(hp), true, "cohere");
}

}  // namespace auralith::cohere
