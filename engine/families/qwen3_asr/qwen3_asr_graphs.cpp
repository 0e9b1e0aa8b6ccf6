// The encoder graphs of the qwen3_asr family: the chunk plan, the position
// table, the convolutional subsampling per chunk and the transformer over
// an utterance's chunks (one utterance, or several side by side under a
// mask). The decoder's graphs are the shared layer's.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blocks/graph_ops.h"
#include "blocks/subsampling.h"
#include "qwen3_asr.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"

namespace auralith::qwen3_asr {
namespace {

// LN, proj1, GELU, proj2 after the blocks, with the first and last block named.
ggml_tensor *blocks_and_head(ggml_context *ctx, const QwenAsrModel &m, ggml_tensor *x, ggml_tensor *mask, bool flash,
                             QwenAsrEncoderGraph &r) {
    const QwenAsrTensors &t = m.tensors;
    const int32_t n = m.hparams.enc_n_layers;
    for (int32_t i = 0; i < n; ++i) {
        // Each block feeds the next through x. A null mask, as the single-utterance graph passes,
        // leaves attention unrestricted.
        x = whisper_encoder_block(ctx, x, t.enc_blocks[size_t(i)], m.hparams.enc_n_heads, flash, mask);
        if (i == 0) r.block0_out = debug_named_output(x, "enc.block.0.out");
        if (i + 1 == n && n > 1) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            debug_named_output(x, name);
        }
        // Overwritten on each pass, so it ends on the last block. With a single layer it is the
        // same tensor as block0_out, and the naming above is skipped for n == 1 so that
        // "enc.block.0.out" keeps its name.
        r.last_block_out = x;
    }
    r.ln_post_out = debug_named_output(layer_norm(ctx, x, t.ln_post_w, t.ln_post_b), "enc.ln_post.out");
    ggml_tensor *h = ggml_gelu_erf(ctx, linear(ctx, t.proj1_w, t.proj1_b, r.ln_post_out));
    return linear(ctx, t.proj2_w, t.proj2_b, h);
}

// Callers must have set proj_out first. On failure the null return is their cue to clear proj_out,
// so that a result never has an output without a graph.
ggml_cgraph *finish(ggml_context *ctx, QwenAsrEncoderGraph &r, const char *who) {
    ggml_set_output(r.proj_out);
    ggml_cgraph *g = new_graph_checked(ctx, graph_nodes_for(kEncoderGraph, 0) + 8192);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
        return nullptr;
    }
    ggml_build_forward_expand(g, r.proj_out);
    // The intermediate tensors are expanded too, as results in their own right. The batched
    // builder leaves pos_add_out null, hence the test.
    for (ggml_tensor *t : {r.pos_add_out, r.block0_out, r.last_block_out, r.ln_post_out}) {
        if (t) ggml_build_forward_expand(g, t);
    }
    return g;
}

}  // namespace

// Each stride-2 convolution maps n to n/2 rounded up, and this applies that three times: 100 -> 50
// -> 25 -> 13. The loader uses it for the mel axis as well, since the kernels shrink both axes
// alike.
int32_t qwen3_asr_chunk_tokens(int32_t n) { return (((n + 1) / 2 + 1) / 2 + 1) / 2; }

QwenAsrWindowPlan qwen3_asr_window_plan(int32_t n_frames, int32_t n_window) {
    QwenAsrWindowPlan p;
    p.n_frames = n_frames;
    p.chunk_frames = 2 * n_window;
    // With nothing to cut, the counts stay 0, and the encoder graph builder rejects a plan whose
    // n_chunks is 0.
    if (n_window <= 0 || n_frames <= 0) return p;
    // With n_window 50 and 250 frames, chunk_frames is 100, n_chunks is 3 and the last chunk has
    // 50 frames. That gives 13 tokens per chunk and 7 for the last, so padded_tokens is 39 and
    // n_tokens is 33. An exact multiple such as 200 gives two full chunks, never an empty third.
    p.n_chunks = (n_frames + p.chunk_frames - 1) / p.chunk_frames;
    p.last_chunk_frames = n_frames - (p.n_chunks - 1) * p.chunk_frames;
    p.tokens_per_chunk = qwen3_asr_chunk_tokens(p.chunk_frames);
    p.last_chunk_tokens = qwen3_asr_chunk_tokens(p.last_chunk_frames);
    p.padded_tokens = p.n_chunks * p.tokens_per_chunk;
    p.n_tokens = (p.n_chunks - 1) * p.tokens_per_chunk + p.last_chunk_tokens;
    // Counts the clip as if it were convolved in one piece. Rounding happens once here instead of
    // per chunk, so it can differ from n_tokens: 250 frames give 32 against 33.
    p.whole_tokens = qwen3_asr_chunk_tokens(n_frames);
    return p;
}

std::vector<float> qwen3_asr_sinusoids(int32_t channels, int32_t length, double max_timescale) {
    std::vector<float> out(size_t(std::max(channels, 0)) * size_t(std::max(length, 0)), 0.0f);
    // Below four channels half - 1 would be 0 or less and the division below would break.
    // Unsupported shapes get the zero-filled table instead of an error.
    if (channels % 2 != 0 || channels < 4 || length <= 0) return out;
    const int32_t half = channels / 2;
    // Rates fall geometrically from 1 at k = 0 to 1 / max_timescale at k = half - 1. For 4
    // channels and a timescale of 10000 they are 1 and 0.0001. Each row holds all its sines first,
    // then all its cosines.
    const double inc = std::log(max_timescale) / double(half - 1);
    for (int32_t t = 0; t < length; ++t) {
        for (int32_t k = 0; k < half; ++k) {
            const double a = double(t) * std::exp(-double(k) * inc);
            out[size_t(t) * channels + k] = float(std::sin(a));
            out[size_t(t) * channels + half + k] = float(std::cos(a));
        }
    }
    return out;
}

size_t qwen3_asr_graph_nodes(const QwenAsrModel &m) {
    // The same 48 nodes per group plus 64 as qwen3_asr_subsample_graph reserves, taken at a full
    // pass: 512 chunks make 32 groups, so 1600 nodes. Change both places together.
    const size_t subsample = size_t((kPassChunks + kConvGroup - 1) / kConvGroup) * 48 + 64;
    return std::max({graph_nodes_for(kEncoderGraph, m.hparams.enc_n_layers) + 8192, lm_graph_nodes(m.dec), subsample});
}

QwenAsrSubsampleGraph qwen3_asr_subsample_graph(ggml_context *ctx, const QwenAsrModel &m, int32_t n_chunks) {
    QwenAsrSubsampleGraph r;
    if (!ctx || n_chunks <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", (void *)ctx,
                     n_chunks);
        return r;
    }
    const QwenAsrHParams &hp = m.hparams;
    const QwenAsrTensors &t = m.tensors;
    const int32_t frames = 2 * hp.n_window, per_chunk = qwen3_asr_chunk_tokens(frames);
    r.input = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, frames, hp.num_mel_bins, 1, n_chunks), "enc.mel_in");
    ggml_tensor *out = nullptr;
    // Groups are views into the one input, so no features are copied. The last group may be short:
    // 40 chunks run as 16, 16 and 8.
    for (int32_t first = 0; first < n_chunks; first += kConvGroup) {
        const int32_t g = std::min(kConvGroup, n_chunks - first);
        ggml_tensor *x = ggml_view_4d(ctx, r.input, frames, hp.num_mel_bins, 1, g, r.input->nb[1], r.input->nb[2],
                                      r.input->nb[3], size_t(first) * r.input->nb[3]);
        for (int c = 0; c < 3; ++c) {
            x = conv2d_im2col_f32(ctx, t.conv_w[c], x, 2, 2, 1, 1, 1, 1);
            // The bias becomes [1, 1, C, 1] so that it broadcasts over both image axes and the
            // chunks of the group.
            x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, t.conv_b[c], 1, 1, t.conv_b[c]->ne[0], 1)));
        }
        // [W, F3, C, g] -> [C x F3 (frequency fastest), W, g]
        if (x->ne[0] != per_chunk) {
            // The window plan counts tokens with qwen3_asr_chunk_tokens, so a different width here
            // would put every later chunk's tokens at the wrong offset.
            auralith_log(AURALITH_LOG_ERROR,
                         "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                         (long long)x->ne[0], (long long)per_chunk);
            return QwenAsrSubsampleGraph{};
        }
        const int64_t w = x->ne[0], f3 = x->ne[1], ch = x->ne[2];
        // The permutation sends W to axis 2, F3 to axis 0 and C to axis 1. The copy makes the
        // memory contiguous, which the reshape needs to merge F3 and C into the row that
        // conv_out_w multiplies.
        x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
        x = ggml_reshape_3d(ctx, x, f3 * ch, w, g);
        x = mul_mat_f32acc(ctx, t.conv_out_w, x);
        // Joining along the chunk axis in loop order keeps chunk i of the input at slot i of the
        // output.
        out = out ? ggml_concat(ctx, out, x, 2) : x;
    }
    r.output = name_tensor(out, "enc.subsample.pass");
    ggml_set_output(r.output);
    r.graph = new_graph_checked(ctx, size_t((n_chunks + kConvGroup - 1) / kConvGroup) * 48 + 64);
    if (!r.graph) {
        auralith_log(AURALITH_LOG_ERROR, "qwen3_asr subsample: ggml_new_graph_custom failed");
        return QwenAsrSubsampleGraph{};
    }
    ggml_build_forward_expand(r.graph, r.output);
    return r;
}

QwenAsrEncoderGraph qwen3_asr_encoder_graph(ggml_context *ctx, const QwenAsrModel &m, const QwenAsrWindowPlan &plan,
                                            bool flash) {
    QwenAsrEncoderGraph r;
    if (!ctx || plan.n_chunks <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", (void *)ctx,
                     plan.n_chunks);
        return r;
    }
    const int64_t d = m.hparams.enc_d_model, t = plan.tokens_per_chunk;
    r.subsample_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t, plan.n_chunks), "enc.subsample.out");
    debug_mark_output(r.subsample_in);
    r.pos_emb_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t), "enc.pos_emb.in");
    // The table covers one chunk and broadcasts over the chunk axis, so positions restart at 0 in
    // every chunk. Only then are the chunks joined into one sequence.
    ggml_tensor *x =
        ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_add(ctx, r.subsample_in, r.pos_emb_in)), d, plan.padded_tokens);
    // Only the last chunk is padded, so the surplus tokens sit at the very end and a prefix view
    // drops them, for example 39 down to 33. This is why no mask is needed here.
    if (plan.n_tokens < plan.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, plan.n_tokens, x->nb[1], 0));
    r.pos_add_out = debug_named_output(x, "enc.pos_add.out");
    r.proj_out = name_tensor(blocks_and_head(ctx, m, x, nullptr, flash, r), "enc.proj.out");
    r.graph = finish(ctx, r, "qwen3_asr encoder");
    if (!r.graph) r.proj_out = nullptr;
    return r;
}

QwenAsrEncoderGraph qwen3_asr_encoder_graph_batched(ggml_context *ctx, const QwenAsrModel &m, int32_t chunks_max,
                                                    int32_t n_batch, bool flash) {
    QwenAsrEncoderGraph r;
    if (!ctx || chunks_max <= 0 || n_batch <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                     chunks_max, n_batch);
        return r;
    }
    const int64_t d = m.hparams.enc_d_model, t = qwen3_asr_chunk_tokens(2 * m.hparams.n_window), e = chunks_max * t;
    r.subsample_in =
        input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t, int64_t(n_batch) * chunks_max), "enc.subsample.out");
    r.pos_emb_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t), "enc.pos_emb.in");
    // Flash attention takes its mask in F16, the plain path in F32, so whoever fills this input
    // must write the matching type. The axis of size 1 broadcasts over the heads.
    r.mask_in =
        input(ggml_new_tensor_4d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, e, e, 1, n_batch), "enc.attn_mask.in");
    // Utterances differ in length, so padding cannot be cut off as in the single graph. It stays
    // in the sequence, and the mask keeps it out of attention.
    ggml_tensor *x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_add(ctx, r.subsample_in, r.pos_emb_in)), d, e, n_batch);
    r.proj_out = name_tensor(blocks_and_head(ctx, m, x, r.mask_in, flash, r), "enc.proj.out");
    r.graph = finish(ctx, r, "qwen3_asr encoder(batched)");
    if (!r.graph) r.proj_out = nullptr;
    return r;
}

void qwen3_asr_chunk_features(const float *feats, int32_t n_mels, const QwenAsrWindowPlan &plan, int32_t first,
                              std::vector<float> &out) {
    const size_t cf = size_t(plan.chunk_frames), chunk = size_t(n_mels) * cf;
    // Growth fills new elements with zeros, but existing ones are left alone. The tail of a short
    // last chunk is not written below, so a reused buffer must already hold zeros there.
    if (out.size() < (size_t(first) + size_t(plan.n_chunks)) * chunk)
        out.resize((size_t(first) + plan.n_chunks) * chunk);
    for (int32_t c = 0; c < plan.n_chunks; ++c) {
        float *dst = out.data() + (size_t(first) + c) * chunk;
        const int32_t n = c + 1 == plan.n_chunks ? plan.last_chunk_frames : plan.chunk_frames;
        for (int32_t f = 0; f < n; ++f) {
            const size_t frame = size_t(c) * cf + size_t(f);
            // Rows are n_frames long in the source and chunk_frames long in the chunk. With 250
            // frames and chunks of 100, frame 5 of chunk 2 is source frame 205: feats[b * 250 +
            // 205] goes to dst[b * 100 + 5].
            for (int32_t b = 0; b < n_mels; ++b) dst[size_t(b) * cf + f] = feats[size_t(b) * plan.n_frames + frame];
        }
    }
}

}  // namespace auralith::qwen3_asr
