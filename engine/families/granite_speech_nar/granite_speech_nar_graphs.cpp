// The non-autoregressive Granite graphs: the encoder with its intermediate
// CTC and windowed BPE head, the windowed query-transformer projector and the
// bidirectional decoder over audio and draft slots; and the host rules of
// the draft and the slots.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "blocks/graph_ops.h"
#include "granite_speech_nar.h"
#include "runtime/log.h"

namespace auralith::granite_nar {
namespace {

// Builds the ggml graphs for the encoder, projector and decoder, and applies the host rules that
// turn window ids into a draft and slot ids into the final tokens. The encoder yields the joined
// layer captures that the projector takes as input, plus window ids and masses for
// collapse_bpe_windows. The projector's output width feeds the decoder, which sees the audio
// columns first and the draft slots from granite_nar_text_slots after them. Each builder resets
// its record first, and a null graph on return means failure. The builders only describe work:
// inputs must be filled after allocation and before compute.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    ggml_tensor *y = ggml_norm(ctx, x, eps);
    if (w) y = ggml_mul(ctx, y, w);
    return b ? ggml_add(ctx, y, b) : y;
}

// [d, n] split into heads [hd, n, heads, windows] from [d, n, windows].
ggml_tensor *heads(ggml_context *ctx, ggml_tensor *x, int64_t hd, int64_t h) {
    // The reshape gives [hd, h, n, windows]; swapping the middle axes lets a matrix product work
    // on each head and window separately. ggml_cont is needed because a permuted tensor is not
    // contiguous in memory.
    ggml_tensor *y = ggml_reshape_4d(ctx, x, hd, h, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
}

// Argmax of w * column + b for the columns of x in chunks of kArgmaxChunk.
std::vector<ggml_tensor *> argmax_chunks(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    std::vector<ggml_tensor *> out;
    // 600 columns become chunks of 256, 256 and 88, so scores for at most 256 columns are held per
    // chunk. The id tensors come out in column order and must be joined in that order.
    for (int64_t first = 0; first < x->ne[1]; first += kArgmaxChunk) {
        const int64_t n = std::min<int64_t>(kArgmaxChunk, x->ne[1] - first);
        ggml_tensor *cols = ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], size_t(first) * x->nb[1]);
        ggml_tensor *ids = ggml_argmax(ctx, linear(ctx, w, b, ggml_cont(ctx, cols)));
        // Marked as output so that the allocator does not reuse its memory before the host reads
        // it.
        ggml_set_output(ids);
        out.push_back(ids);
    }
    return out;
}

}  // namespace

bool collapse_bpe_windows(const std::vector<int32_t> &ids, const std::vector<float> &masses, int32_t blank,
                          std::vector<int32_t> &out) {
    // Cleared before the length check, so a mismatch leaves an empty draft and not an old one.
    out.clear();
    if (ids.size() != masses.size()) return false;
    // With blank 0, head ids sit one above the token ids. Ids {5, 5, 0, 5} with enough mass give
    // {4, 4}: the second 5 merges, and the blank lets the last one count again.
    const int32_t shift = blank == 0 ? 1 : 0;
    int32_t prev = -1;
    for (size_t i = 0; i < ids.size(); ++i) {
        // Uses the same 1e-9 as the clamp in the encoder graph: below it a window is all but blank
        // and its pooled vector means nothing. Like a blank, it ends a run of repeats.
        if (masses[i] <= 1e-9f || ids[i] == blank) {
            prev = blank;
        } else if (ids[i] != prev) {
            out.push_back(ids[i] - shift);
            prev = ids[i];
        }
    }
    return true;
}

void granite_nar_text_slots(const std::vector<int32_t> &draft, int32_t eos, std::vector<int32_t> &out) {
    // Filling with eos first leaves one on both sides of every draft token, where the decoder can
    // insert. Draft {7, 9} needs 5 slots but gets 8: eos, 7, eos, 9, then four eos. An empty draft
    // gives 8 eos slots.
    out.assign(std::max<size_t>(8, 2 * draft.size() + 1), eos);
    for (size_t i = 0; i < draft.size(); ++i) out[2 * i + 1] = draft[i];
}

void collapse_decoder_ids(const std::vector<int32_t> &ids, int32_t eos, std::vector<int32_t> &out) {
    out.clear();
    int32_t prev = -1;
    for (int32_t id : ids) {
        if (id != eos && id != prev) out.push_back(id);
        // prev also takes eos, so a token repeated across an eos is kept: {7, 7, eos, 7} becomes
        // {7, 7}.
        prev = id;
    }
}

void argmax_collapse_logits(const float *logits, int32_t V, int32_t S, int32_t eos, std::vector<int32_t> &out) {
    std::vector<int32_t> ids(size_t(std::max(S, 0)));
    for (int32_t s = 0; s < S; ++s) {
        const float *row = logits + size_t(s) * size_t(V);
        int32_t best = 0;
        for (int32_t v = 1; v < V; ++v)
            if (row[v] > row[best]) best = v;
        ids[size_t(s)] = best;
    }
    collapse_decoder_ids(ids, eos, out);
}

void granite_nar_encoder_graph(GraniteNarEncoderGraph &g, ggml_context *ctx, const GraniteNarWeights &w,
                               const GraniteNarHParams &hp, int32_t T) {
    // Clears the record so that every early return leaves graph null, which is how the caller
    // learns of the failure.
    g = {};
    const int32_t c = hp.context_size, d = hp.hidden, L = hp.n_layers, half = L / 2;
    g.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.input_dim, T), "enc.mel_in");
    // Relative distances inside a block of c frames run from -(c - 1) to c - 1, hence 2c - 1 rows;
    // a context of 200 needs 399.
    g.pos_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * int64_t(c) - 1), "enc.pos_rows");
    g.blocks = shaw_block_inputs(ctx, d, c, T, 1, "enc.last_block_mask", "enc.zero_pad");
    ggml_tensor *x =
        dump_point(g.named, linear(ctx, w.input_w, w.input_b, g.mel_in), "enc.input_linear.out", "encoder");
    std::vector<int32_t> targets;
    // Positive indices count layer outputs from 1, negative ones from the end, and 0 means the
    // first layer. With 16 layers, 4 maps to layer 3 and -1 to layer 15.
    for (int32_t n : hp.layer_indices) targets.push_back(n >= 1 ? n - 1 : n == 0 ? 0 : L + n);
    std::vector<ggml_tensor *> captures(targets.size(), nullptr);
    for (int32_t l = 0; l < L; ++l) {
        GraniteLayerOptions opt;
        opt.n_heads = hp.n_heads;
        opt.head_dim = hp.head_dim;
        opt.context = c;
        opt.pos_rows = g.pos_rows;
        opt.blocks = g.blocks;
        opt.direct_conv = true;
        GraniteLayerStages parts;
        x = granite_conformer_layer(ctx, x, w.layers[size_t(l)], opt, &parts);
        if (!x) return;
        const std::string p = "enc.block." + std::to_string(l) + ".";
        if (l == 0) {
            dump_point(g.named, parts.post_ff1, "enc.block.0.post_ff1", "encoder");
            dump_point(g.named, parts.post_attn, "enc.block.0.post_attn", "encoder");
            dump_point(g.named, parts.post_conv, "enc.block.0.post_conv", "encoder");
            dump_point(g.named, parts.post_ff2, "enc.block.0.post_ff2", "encoder");
        }
        if (l == 0 || l == half - 1 || l == half || l == L - 1) dump_point(g.named, x, (p + "out").c_str(), "encoder");
        // The CTC head sits after the first half of the layers, at l = 7 of 16. With fewer than
        // two layers it is never reached, so blank_probs stays null and the BPE part is skipped.
        if (l + 1 == half) {
            g.ctc_logits = dump_point(g.named, linear(ctx, w.ctc_w, w.ctc_b, x), "enc.ctc_logits", "encoder");
            ggml_set_output(g.ctc_logits);
            ggml_tensor *probs = ggml_soft_max(ctx, g.ctc_logits);
            // Takes class 0 of each frame as the blank probability. The view steps over a full row
            // per frame, so it is made contiguous before the reshape.
            ggml_tensor *blank = ggml_cont(ctx, ggml_view_2d(ctx, probs, 1, T, probs->nb[1], 0));
            g.blank_probs = dump_point(g.named, ggml_reshape_1d(ctx, blank, T), "enc.mid_blank_probs", "encoder");
            ggml_set_output(g.blank_probs);
            // The class probabilities are projected back to the hidden width and added, so the
            // later layers are conditioned on the intermediate guess.
            x = ggml_add(ctx, x, linear(ctx, w.bypass_w, w.bypass_b, probs));
        }
        // Runs after the bypass, so a capture at layer half - 1 includes the feedback, while that
        // layer's dump point does not. Repeated indices each get their capture.
        for (size_t i = 0; i < targets.size(); ++i)
            if (targets[i] == l) captures[i] = x;
    }
    if (w.bpe_w && g.blank_probs && hp.bpe_pool_window > 0) {
        // Rounds up to whole windows: 10 frames with W = 4 make 3 windows and 2 padding frames.
        const int32_t W = hp.bpe_pool_window, n_w = (T + W - 1) / W, pad = W * n_w - T;
        // One minus the blank probability: frames likely to carry a token weigh more in the
        // pooling.
        ggml_tensor *m = ggml_scale_bias(ctx, g.blank_probs, -1.0f, 1.0f);
        ggml_tensor *xs = x;
        if (pad > 0) {
            // Padding is zero in both the weights and the frames, so a short last window is
            // averaged over its real frames only.
            m = ggml_pad(ctx, m, pad, 0, 0, 0);
            xs = ggml_pad(ctx, x, 0, pad, 0, 0);
        }
        m = ggml_reshape_2d(ctx, m, W, n_w);
        g.window_mass = dump_point(g.named, ggml_sum_rows(ctx, m), "enc.bpe_window_mass", "encoder");
        ggml_set_output(g.window_mass);
        g.n_windows = n_w;
        // Makes each window's weights sum to 1: blank probabilities 0.5, 0.5, 1, 1 give mass 1 and
        // weights 0.5, 0.5, 0, 0. The clamp avoids dividing by zero in a fully blank window.
        ggml_tensor *weights = ggml_div(ctx, m, ggml_clamp(ctx, g.window_mass, 1e-9f, FLT_MAX));
        weights = ggml_reshape_3d(ctx, weights, 1, W, n_w);
        ggml_tensor *pooled = ggml_mul(ctx, ggml_reshape_3d(ctx, xs, d, W, n_w), weights);
        // ggml_sum_rows adds along the first axis, so the frames are moved there before summing.
        pooled = ggml_sum_rows(ctx, ggml_cont(ctx, ggml_permute(ctx, pooled, 1, 0, 2, 3)));  // [1, d, n_w]
        pooled = dump_point(g.named, ggml_reshape_2d(ctx, pooled, d, n_w), "enc.bpe_pooled", "encoder");
        g.bpe_ids = argmax_chunks(ctx, w.bpe_w, w.bpe_b, pooled);
    }
    for (size_t i = 0; i < captures.size(); ++i) {
        // An index that no layer matches, such as 20 with 16 layers, ends here, still without a
        // graph.
        if (!captures[i]) {
            auralith_log(AURALITH_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                         hp.layer_indices[i]);
            return;
        }
        // Joined along the feature axis in the order of layer_indices; the projector slices them
        // and picks norms by that position.
        g.cat_out = g.cat_out ? ggml_concat(ctx, g.cat_out, captures[i], 0) : captures[i];
    }
    g.cat_out = dump_point(g.named, g.cat_out, "enc.cat_out", "encoder");
    ggml_set_output(g.cat_out);
    g.graph = new_graph_checked(ctx, graph_nodes_for(kEncoderGraph, L));
    if (!g.graph) {
        auralith_log(AURALITH_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(g.graph, g.cat_out);
    // Only what is expanded gets computed. Window masses and ids do not lead to cat_out, so they
    // must be added on their own.
    if (g.ctc_logits) ggml_build_forward_expand(g.graph, g.ctc_logits);
    if (g.blank_probs) ggml_build_forward_expand(g.graph, g.blank_probs);
    if (g.window_mass) ggml_build_forward_expand(g.graph, g.window_mass);
    for (ggml_tensor *ids : g.bpe_ids) ggml_build_forward_expand(g.graph, ids);
    for (const auto &[t, stage] : g.named) ggml_build_forward_expand(g.graph, t);
}

void granite_nar_projector_graph(GraniteNarProjectorGraph &g, ggml_context *ctx, const GraniteNarWeights &w,
                                 const GraniteNarHParams &hp, int32_t T) {
    g = {};
    const int64_t p = hp.prj_hidden, Hp = hp.prj_heads, Dp = p / Hp, Bs = hp.prj_block_size, ds = hp.prj_downsample;
    const int64_t Q = hp.queries(), E = hp.prj_encoder_dim, L = hp.prj_num_encoder_layers;
    // Rounds up to whole windows: 40 frames with a block of 15 make 3 windows and 5 padding
    // frames.
    const int64_t n_win = (T + Bs - 1) / Bs, pad = n_win * Bs - T;
    const float eps = hp.prj_eps;
    g.n_windows = int32_t(n_win);
    g.enc_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, L * E, T), "proj.enc_in");
    ggml_tensor *joined = nullptr;
    for (int64_t i = 0; i < L; ++i) {
        // Cuts capture i back out of each frame's joined vector, starting i * E floats in, so that
        // each layer gets its own norm.
        ggml_tensor *part =
            ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, E, T, g.enc_in->nb[1], size_t(i * E) * sizeof(float)));
        part = norm(ctx, part, w.capture_norm_w[size_t(i)], w.capture_norm_b[size_t(i)], eps);
        joined = joined ? ggml_concat(ctx, joined, part, 0) : part;
    }
    ggml_tensor *h = ggml_gelu(ctx, linear(ctx, w.layer_projector_w, w.layer_projector_b, joined));
    // The padding is a graph input that the caller must fill; it stays null when T is a multiple
    // of the block size.
    if (pad > 0) {
        g.pad_zero = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p, pad), "proj.t_pad_zero");
        h = ggml_concat(ctx, h, g.pad_zero, 1);
    }
    ggml_tensor *hw = ggml_reshape_3d(ctx, h, p, Bs, n_win);
    // Positions go to the keys and values only; the query start below is pooled from the frames
    // without them.
    ggml_tensor *kv = ggml_add(ctx, hw, ggml_cast(ctx, w.window_positions, GGML_TYPE_F32));
    // Averages each run of ds frames into one query start, so Bs must equal ds * Q. With 15 and 5,
    // Q is 3 and the means cover frames 0-4, 5-9 and 10-14. The permute brings ds to the first
    // axis, where ggml_mean works.
    ggml_tensor *pooled = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, hw, p, ds, Q, n_win), 1, 0, 2, 3));
    pooled = ggml_reshape_3d(ctx, ggml_mean(ctx, pooled), p, Q, n_win);
    ggml_tensor *y = ggml_add(ctx, pooled, ggml_cast(ctx, w.query, GGML_TYPE_F32));
    // Only y changes from layer to layer; kv is the same for all of them, and attention stays
    // within one window.
    for (const GraniteNarProjectorLayer &l : w.prj_layers) {
        ggml_tensor *a = norm(ctx, y, l.attn_norm_w, l.attn_norm_b, eps);
        ggml_tensor *qh = heads(ctx, linear(ctx, l.q_w, l.q_b, a), Dp, Hp);   // [Dp, Q, Hp, n_win]
        ggml_tensor *kh = heads(ctx, linear(ctx, l.k_w, l.k_b, kv), Dp, Hp);  // [Dp, Bs, Hp, n_win]
        ggml_tensor *vh = heads(ctx, linear(ctx, l.v_w, l.v_b, kv), Dp, Hp);
        // Scores are [Bs, Q, Hp, n_win], and the softmax runs over the Bs keys. No mask is
        // applied, so padded frames take part too.
        ggml_tensor *scores =
            ggml_soft_max(ctx, ggml_scale(ctx, ggml_mul_mat(ctx, kh, qh), 1.0f / std::sqrt(float(Dp))));
        // Swapping the values' first two axes lets the product sum over the keys and return [Dp,
        // Q, Hp, n_win].
        ggml_tensor *o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3)), scores);
        o = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), p, Q, n_win);
        y = ggml_add(ctx, y, linear(ctx, l.o_w, l.o_b, o));
        ggml_tensor *f = ggml_silu(ctx, linear(ctx, l.fc1_w, l.fc1_b, norm(ctx, y, l.ffn_norm_w, l.ffn_norm_b, eps)));
        y = ggml_add(ctx, y, linear(ctx, l.fc2_w, l.fc2_b, f));
    }
    y = dump_point(g.named, y, "proj.qformer.out", "projector");
    // Lines up the windows one after another with Q columns each, so 40 frames in the example
    // above give 9 audio columns.
    ggml_tensor *flat = ggml_reshape_2d(ctx, norm(ctx, y, w.out_norm_w, w.out_norm_b, eps), p, Q * n_win);
    g.out = dump_point(g.named, linear(ctx, w.out_linear_w, w.out_linear_b, flat), "proj.out", "projector");
    ggml_set_output(g.out);
    // The extra 8 nodes per capture cover its slice, copy, norm and join, which grow with L and
    // not with the projector layers.
    g.graph = new_graph_checked(ctx, graph_nodes_for(kProjectorGraph, hp.prj_layers) + size_t(8 * L));
    if (!g.graph) {
        auralith_log(AURALITH_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, y);
}

void granite_nar_decoder_graph(GraniteNarDecoderGraph &g, ggml_context *ctx, const GraniteNarWeights &w, int32_t A,
                               int32_t S, bool flash, bool full_logits) {
    g = {};
    if (A <= 0 || S <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", A, S);
        return;
    }
    const LmDecoder &dec = w.dec;
    const int32_t D = dec.hp.hidden, n = A + S;
    g.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, A), "dec.audio_in");
    g.text_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, S), "dec.text_ids");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.positions");
    // Created before the layers, unlike in the other builders, because block_bidirectional takes
    // the graph itself. The extra 512 nodes leave room for the argmax chunks.
    g.graph = new_graph_checked(ctx, graph_nodes_for(kLmDecoderGraph, dec.hp.n_layers) + 2 * kArgmaxChunk);
    if (!g.graph) {
        auralith_log(AURALITH_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_tensor *e = ggml_get_rows(ctx, dec.token_embd, g.text_ids);
    // ggml_concat needs both parts in the same type, and audio_in is F32.
    if (e->type != GGML_TYPE_F32) e = ggml_cast(ctx, e, GGML_TYPE_F32);
    ggml_tensor *flat = dump_point(g.named, ggml_concat(ctx, g.audio_in, e, 1), "dec.flat_embeds", "decoder");
    ggml_tensor *x = ggml_scale(ctx, flat, dec.hp.embedding_scale);
    for (int32_t l = 0; l < dec.hp.n_layers; ++l) {
        x = block_bidirectional(ctx, g.graph, x, dec.layers[size_t(l)].w, dec.hp.attn, l, n, g.positions, flash);
        if (!x) {
            // The graph already exists here, so it has to be cleared for the caller to see the
            // failure.
            g.graph = nullptr;
            return;
        }
    }
    ggml_tensor *t = ggml_mul(ctx, ggml_rms_norm(ctx, x, dec.hp.attn.rms_eps), dec.output_norm);
    // Keeps only the slot columns after the audio: with A = 9 and S = 8, columns 9 to 16. No
    // vocabulary scores are computed for audio positions.
    t = ggml_cont(ctx, ggml_view_2d(ctx, t, D, S, t->nb[1], size_t(A) * t->nb[1]));
    if (full_logits) {
        ggml_tensor *logits = ggml_mul_mat(ctx, dec.output, t);
        if (dec.hp.logits_scale != 1.0f) logits = ggml_scale(ctx, logits, dec.hp.logits_scale);
        g.logits = dump_point(g.named, logits, "dec.text_logits", "decoder");
        ggml_set_output(g.logits);
        ggml_build_forward_expand(g.graph, g.logits);
    } else {
        // logits_scale is left out here, as a positive factor does not change which score is
        // largest.
        g.argmax_chunks = argmax_chunks(ctx, dec.output, nullptr, t);
        for (ggml_tensor *ids : g.argmax_chunks) ggml_build_forward_expand(g.graph, ids);
    }
    ggml_build_forward_expand(g.graph, flat);
}

}  // namespace auralith::granite_nar
