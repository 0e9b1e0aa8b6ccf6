// The graphs of the voxtral_realtime family: the causal stem and the
// sliding-window encoder (whole clips, batches, and the stream's chunks
// against the ring of cached keys and values), the projector, and the
// decoder's passes on the shared causal-LM blocks with the delay's scales.
#include <algorithm>
#include <cmath>

#include "blocks/causal_lm.h"
#include "blocks/graph_ops.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "voxtral_realtime.h"

namespace auralith::voxtral_realtime {
namespace {

ggml_tensor *new_input(ggml_context *ctx, ggml_type type, const char *name, int64_t ne0, int64_t ne1 = 1,
                       int64_t ne2 = 1) {
    // Built with three dimensions even for vectors: the sizes left out are 1, so an [n] input gets
    // the shape a 1-D tensor would have.
    return input(ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2), name);
}

// A bias of C values becomes [1, C], so that adding it to a [T, C, B] output repeats each
// channel's value over time. Left as [C], it would line up with the time axis instead.
ggml_tensor *column_bias(ggml_context *ctx, ggml_tensor *b) { return ggml_reshape_2d(ctx, b, 1, b->ne[0]); }

// Time-major [T, C, B] through a kernel-3 convolution, its bias and GELU.
ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, int stride) {
    // The convolution itself pads nothing: the callers put earlier frames or zeros in front of x,
    // which lets whole clips and stream chunks share this code. T frames in give (T - 3) / stride
    // + 1 out.
    ggml_tensor *y = conv1d_im2col(ctx, w, x, stride, 0, 1);
    return ggml_gelu_erf(ctx, ggml_add(ctx, y, column_bias(ctx, b)));
}

// Frame-major mel [M, T, B] into stem frames [D, T_enc, B]: zeros on the
// left only, so each frame sees no later audio.
ggml_tensor *stem(ggml_context *ctx, const Model &m, ggml_tensor *mel) {
    ggml_tensor *x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [T, M, B]
    // Two zeros in front of a kernel of 3 at stride 1 keep the frame count: T + 2 - 3 + 1 = T.
    x = conv_gelu(ctx, ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0), m.w.conv0_w, m.w.conv0_b, 1);
    // One zero in front at stride 2 gives (T - 2) / 2 + 1 frames, the count encoder_frames()
    // computes; 100 mel frames and 101 both give 50. The padding here and that formula must change
    // together.
    x = conv_gelu(ctx, ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0), m.w.conv1_w, m.w.conv1_b, 2);
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [D, T_enc, B]
}

ggml_tensor *rms(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor *rope(ggml_context *ctx, const HParams &hp, ggml_tensor *t, ggml_tensor *positions) {
    // The extension factor of 0 turns YaRN off, so the maximum positions and the closing 32 and 1
    // have no effect on the angles. ggml counts positions along the third dimension, so t must
    // come in as [hd, H, T, B], before heads and time are swapped.
    return ggml_rope_ext(ctx, t, positions, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX, hp.enc_max_positions,
                         hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Where a chunk's keys and values go and which ring rows it attends to.
struct RingAccess {
    KvCache *ring = nullptr;
    // Counted in rows of one layer, a row being one encoder frame. Both spans are contiguous, so
    // neither can wrap past the ring's end within a graph.
    int32_t write_slot = 0, read_start = 0, read_len = 0;
};

// One encoder block over x [D, T, B]; with a ring, the new keys and values
// are written there first and the attention reads the ring's rows.
ggml_tensor *encoder_block(ggml_context *ctx, ggml_cgraph *gf, const Model &m, int32_t layer, ggml_tensor *x,
                           ggml_tensor *positions, ggml_tensor *mask, bool flash, const RingAccess *ring) {
    const HParams &hp = m.hp;
    const EncoderBlock &b = m.w.enc[size_t(layer)];
    // Hh is the width of the attention, heads times head size. It is kept apart from the model
    // width of x, which it need not equal; q_w and out_w convert between the two.
    const int64_t hd = hp.enc_head_dim, H = hp.enc_n_heads, Hh = hd * H, T = x->ne[1], B = x->ne[2];
    ggml_tensor *h = rms(ctx, x, b.norm_attn, hp.enc_rms_eps);
    ggml_tensor *q = ggml_reshape_4d(ctx, linear(ctx, b.q_w, b.q_b, h), hd, H, T, B);
    ggml_tensor *k = ggml_reshape_4d(ctx, linear(ctx, b.k_w, nullptr, h), hd, H, T, B);
    ggml_tensor *v = ggml_reshape_4d(ctx, linear(ctx, b.v_w, b.v_b, h), hd, H, T, B);
    q = ggml_permute(ctx, rope(ctx, hp, q, positions), 0, 2, 1, 3);  // [hd, T, H, B]
    // Keys are rotated before they are stored, so a cached row keeps the angle of its own position
    // whatever slot it occupies. They also stay in [hd, H, T, B] order here, which puts the Hh
    // values of a frame side by side, as one ring row.
    k = rope(ctx, hp, k, positions);
    ggml_tensor *kh, *vh;
    if (ring) {
        KvCache &c = *ring->ring;
        // The key tensor's element size also serves for the values below, so both ring tensors
        // must have the same type.
        const size_t es = ggml_element_size(c.k);
        // Layers lie one after another in the ring tensors, n_ctx rows each: with 1536 rows, layer
        // 2 starts at row 3072.
        const int64_t base = int64_t(layer) * c.n_ctx;
        for (auto [cur, all] : {std::pair{k, c.k}, std::pair{v, c.v}}) {
            // The destination holds T * Hh elements, with no room for a batch, so the ring path
            // works for B = 1 only; ggml_cpy requires equal element counts.
            ggml_tensor *dst = ggml_view_1d(ctx, all, T * Hh, size_t(base + ring->write_slot) * Hh * es);
            // The copies enter the graph before the attention is built. The views read below come
            // from the ring tensor and not from the copy's result, so only this order of nodes
            // makes the attention see the new rows.
            ggml_build_forward_expand(gf, ggml_cpy(ctx, cur, dst));
        }
        // Offsets are given in elements here, while the write view above takes bytes.
        kh = layer_view(ctx, c.k, hd, ring->read_len, H, Hh, (base + ring->read_start) * Hh);
        vh = layer_view(ctx, c.v, hd, ring->read_len, H, Hh, (base + ring->read_start) * Hh);
    } else {
        kh = ggml_permute(ctx, k, 0, 2, 1, 3);
        vh = ggml_permute(ctx, v, 0, 2, 1, 3);
    }
    if (!flash) q = ggml_cont(ctx, q);
    ggml_tensor *a = attend(ctx, q, kh, vh, mask, 1.0f / std::sqrt(float(hd)), flash);  // [Hh, T * B]
    // Batch and time come back from the attention folded together; they are separated again so
    // that the residual sum matches x.
    a = ggml_reshape_3d(ctx, a, Hh, T, B);
    x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, a));
    h = rms(ctx, x, b.norm_ffn, hp.enc_rms_eps);
    // Gated feed-forward: the SiLU of one projection scales the other element by element, then
    // down_w returns to the model width.
    ggml_tensor *f = ggml_mul(ctx, ggml_silu(ctx, mul_mat_f32acc(ctx, b.gate, h)), mul_mat_f32acc(ctx, b.up, h));
    return ggml_add(ctx, x, linear(ctx, b.down_w, b.down_b, f));
}

// Encoder frames [D, T, B] into audio tokens [E, T / ds, B].
ggml_tensor *projector(ggml_context *ctx, const Model &m, ggml_tensor *x, int32_t n_tokens) {
    const int64_t D = x->ne[0], ds = m.hp.downsample, B = x->ne[2];
    // Frames that do not fill a whole token are dropped from the end: with a downsample of 4, 50
    // frames give 12 tokens from the first 48.
    ggml_tensor *kept = ggml_view_3d(ctx, x, D, n_tokens * ds, B, x->nb[1], x->nb[2], 0);
    // Consecutive frames are adjacent in memory, so the reshape alone joins ds of them into one
    // long vector. The copy comes first because in a batch the dropped frames leave gaps between
    // clips, and a reshape needs contiguous data.
    ggml_tensor *stacked = ggml_reshape_3d(ctx, ggml_cont(ctx, kept), D * ds, n_tokens, B);
    ggml_tensor *h = ggml_gelu_erf(ctx, mul_mat_f32acc(ctx, m.w.proj_1, stacked));
    return mul_mat_f32acc(ctx, m.w.proj_2, h);
}

ggml_tensor *marked(ggml_tensor *t, const char *name) {
    name_tensor(t, name);
    debug_mark_output(t);
    return t;
}

}  // namespace

size_t graph_nodes(const Model &m) {
    // The larger of the two needs, so one size serves the encoder, chunk and decoder graphs alike.
    // The builders below pass it to new_graph_checked, and a context meant for them has to be
    // sized for it too.
    return std::max(graph_nodes_for(kEncoderGraph, m.hp.enc_n_layers), lm_graph_nodes(m.dec));
}

// Builds the graph for clips of equal frame count without a cache. A refused call is logged and
// returns with graph null, which is what the caller has to test; the other builders report failure
// the same way.
EncoderGraph encoder_graph(ggml_context *ctx, const Model &m, int32_t n_frames, int32_t n_batch, bool flash) {
    EncoderGraph r;
    const HParams &hp = m.hp;
    const char *who = n_batch == 1 ? "voxtral_realtime encoder" : "voxtral_realtime encoder(batched)";
    if (!ctx || n_frames <= 4 || n_batch < 1) {
        auralith_log(AURALITH_LOG_ERROR, "%s: invalid arg (n_mel_frames=%d, n_batch=%d)", who, n_frames, n_batch);
        return r;
    }
    const int32_t T_enc = encoder_frames(n_frames);
    const int32_t n_tokens = T_enc / hp.downsample;
    // The frame check above does not guarantee a token. With a downsample of 4, 7 mel frames give
    // 3 encoder frames and no token, while 8 give 4 frames and one token.
    if (n_tokens < 1) {
        auralith_log(AURALITH_LOG_ERROR, "%s: T_enc=%d too small", who, T_enc);
        return r;
    }
    ggml_cgraph *gf = new_graph_checked(ctx, graph_nodes(m));
    if (!gf) {
        auralith_log(AURALITH_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
        return r;
    }
    r.T_enc = T_enc;
    r.n_tokens = n_tokens;
    r.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.enc_num_mel_bins, n_frames, n_batch);
    // Positions and mask have no batch dimension: the clips of a batch share them.
    r.positions = new_input(ctx, GGML_TYPE_I32, "enc.positions", T_enc);
    r.mask = new_input(ctx, GGML_TYPE_F16, "enc.attn_mask", T_enc, T_enc);
    ggml_tensor *x = marked(stem(ctx, m, r.mel_in), "enc.embedder.out");
    r.embedder_out = x;
    for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
        x = encoder_block(ctx, gf, m, l, x, r.positions, r.mask, flash, nullptr);
        ggml_format_name(x, "enc.block.%d.out", l);
        debug_mark_output(x);
        r.blocks.push_back(x);
    }
    r.encoder_out = marked(rms(ctx, x, m.w.enc_final_norm, hp.enc_rms_eps), "enc.out");
    r.output = name_tensor(projector(ctx, m, r.encoder_out, n_tokens), "proj.out");
    // Marking a tensor as output keeps the graph allocator from reusing its memory for later
    // nodes, so it can still be read after the compute.
    ggml_set_output(r.output);
    ggml_build_forward_expand(gf, r.output);
    r.graph = gf;
    return r;
}

// Stem for one piece of a stream, with the left padding of stem() replaced by frames carried over
// from the previous piece. Caches of zeros reproduce that padding, so a stream that starts from
// zeros gives the same frames as the whole clip.
EmbedderChunkGraph embedder_chunk_graph(ggml_context *ctx, const Model &m, int32_t n_new_mel) {
    EmbedderChunkGraph r;
    // The count must be even so that the stride-2 convolution ends each chunk on the same phase.
    // With 8 new frames and 1 cached, it yields (9 - 3) / 2 + 1 = 4 frames, exactly half.
    if (!ctx || n_new_mel < 2 || n_new_mel % 2 != 0) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return r;
    }
    ggml_cgraph *gf = new_graph_checked(ctx, graph_nodes(m));
    if (!gf) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return r;
    }
    const int64_t M = m.hp.enc_num_mel_bins, D = m.hp.enc_d_model;
    r.n_out = n_new_mel / 2;
    r.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel.chunk.in", M, n_new_mel);
    r.conv0_cache = new_input(ctx, GGML_TYPE_F32, "enc.conv0.cache", M, 2);
    r.conv1_cache = new_input(ctx, GGML_TYPE_F32, "enc.conv1.cache", D, 1);
    // The two cached mel frames go in front along time, which is the second dimension until the
    // transpose. They give the first new frame its full kernel of 3.
    ggml_tensor *mel = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, r.conv0_cache, r.mel_in, 1)));
    ggml_tensor *c0 = conv_gelu(ctx, mel, m.w.conv0_w, m.w.conv0_b, 1);  // [n_new_mel, D]
    // Picks the last time step of each channel from the time-major c0, after bias and GELU. The
    // caller feeds it back as conv1_cache with the next chunk.
    r.next_cache =
        ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, c0, 1, D, c0->nb[1], size_t(n_new_mel - 1) * c0->nb[0])));
    r.next_cache = name_tensor(ggml_reshape_2d(ctx, r.next_cache, D, 1), "enc.conv1.cache.next");
    ggml_tensor *c1_in = ggml_concat(ctx, ggml_reshape_2d(ctx, r.conv1_cache, 1, D), c0, 0);
    ggml_tensor *c1 = conv_gelu(ctx, c1_in, m.w.conv1_w, m.w.conv1_b, 2);  // [n_out, D]
    r.output = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, c1, r.n_out, D))),
                           "enc.embedder.chunk.out");
    ggml_set_output(r.output);
    ggml_set_output(r.next_cache);
    ggml_build_forward_expand(gf, r.output);
    // The output does not depend on next_cache, so it needs its own expansion or it would not be
    // computed. The first convolution is shared by both and enters the graph once.
    ggml_build_forward_expand(gf, r.next_cache);
    r.graph = gf;
    return r;
}

EncoderChunkGraph encoder_chunk_graph(ggml_context *ctx, const Model &m, KvCache &ring, int32_t n_new,
                                      int32_t write_slot, int32_t read_start, int32_t read_len, bool flash) {
    EncoderChunkGraph r;
    const HParams &hp = m.hp;
    // Both spans must end within the ring, since the views cannot wrap: with 1536 rows, 36 frames
    // at slot 1500 fit and 40 do not. The caller moves the write slot before asking for a chunk
    // that would cross the end.
    const bool fits = ctx && ring.k && n_new > 0 && n_new % hp.downsample == 0 && write_slot >= 0 && read_start >= 0 &&
                      read_len > 0 && int64_t(read_start) + read_len <= ring.n_ctx &&
                      int64_t(write_slot) + n_new <= ring.n_ctx;
    if (!fits) {
        auralith_log(AURALITH_LOG_ERROR,
                     "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d "
                     "n_ctx=%d)",
                     n_new, write_slot, read_start, read_len, ring.n_ctx);
        return r;
    }
    r.n_new = n_new;
    r.read_len = read_len;
    // Exact, as n_new was checked to be a multiple of downsample, so the projector drops no frame
    // of a chunk.
    r.n_tokens = n_new / hp.downsample;
    ggml_cgraph *gf = new_graph_checked(ctx, graph_nodes(m));
    if (!gf) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return r;
    }
    r.embed_in = new_input(ctx, GGML_TYPE_F32, "enc.chunk.embed_in", hp.enc_d_model, n_new);
    r.positions = new_input(ctx, GGML_TYPE_I32, "enc.chunk.positions", n_new);
    r.mask = new_input(ctx, GGML_TYPE_F16, "enc.chunk.mask", read_len, n_new);
    const RingAccess access{&ring, write_slot, read_start, read_len};
    ggml_tensor *x = r.embed_in;
    for (int32_t l = 0; l < hp.enc_n_layers; ++l)
        x = encoder_block(ctx, gf, m, l, x, r.positions, r.mask, flash, &access);
    r.enc_out = name_tensor(rms(ctx, x, m.w.enc_final_norm, hp.enc_rms_eps), "enc.chunk.enc_out");
    // The reshape also requires the projector's width to equal the decoder's hidden size, as these
    // tokens are added to its embeddings.
    r.proj_out =
        name_tensor(ggml_reshape_2d(ctx, projector(ctx, m, r.enc_out, r.n_tokens), m.dec.hp.hidden, r.n_tokens),
                    "enc.chunk.proj_out");
    ggml_set_output(r.proj_out);
    ggml_build_forward_expand(gf, r.proj_out);
    r.graph = gf;
    return r;
}

namespace {

// Layer l's block with row l of the delay's scales on its feed-forward norm.
LmBlockWeights conditioned(ggml_context *ctx, const Model &m, ggml_tensor *scales, int32_t l) {
    // A copy of the block's tensor pointers, so that setting the scale leaves the model, which
    // sessions may share, unchanged. Without scales the block is used as loaded.
    LmBlockWeights w = m.dec.layers[size_t(l)].w;
    if (scales) w.ffn_scale = ggml_view_1d(ctx, scales, m.dec.hp.hidden, size_t(l) * scales->nb[1]);
    return w;
}

ggml_tensor *head(ggml_context *ctx, const Model &m, ggml_tensor *x) {
    ggml_tensor *y = marked(rms(ctx, x, m.dec.output_norm, m.dec.hp.attn.rms_eps), "dec.out_before_head");
    ggml_tensor *logits = ggml_mul_mat(ctx, m.dec.output, y);
    // Asks the backend to work in F32 when the head is stored as F16, as half-precision sums could
    // lose accuracy or overflow in the logits.
    if (m.dec.output->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
    return logits;
}

const char *pass_name(Pass p) {
    switch (p) {
        case Pass::prefill:
            return "prefill";
        case Pass::step:
            return "step";
        case Pass::verify:
            return "verify";
    }
    return "";
}

}  // namespace

DecoderGraph decoder_graph(ggml_context *ctx, const Model &m, KvCache &cache, ggml_tensor *scales, Pass pass, int32_t T,
                           int32_t n_kv, bool flash, bool all_logits) {
    DecoderGraph r;
    const LmDecoderHParams &hp = m.dec.hp;
    const bool whole = pass == Pass::prefill;
    // A prefill ignores the caller's n_kv; the checks and the mask below then use T for both
    // sizes.
    if (whole) n_kv = T;
    if (!ctx || T < 1 || n_kv < 1 || !cache.k || cache.n_ctx < n_kv || (pass == Pass::step && T != 1) || T > n_kv) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral_realtime %s: invalid arg (T=%d max_n_kv=%d)", pass_name(pass), T,
                     n_kv);
        return r;
    }
    ggml_cgraph *gf = new_graph_checked(ctx, graph_nodes(m));
    if (!gf) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral_realtime %s: graph alloc failed", pass_name(pass));
        return r;
    }
    r.T = T;
    r.n_kv = n_kv;
    r.ids = new_input(ctx, GGML_TYPE_I32, "dec.input_ids", T);
    r.audio = new_input(ctx, GGML_TYPE_F32, "dec.audio_in", hp.hidden, T);
    r.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", T);
    r.mask = new_input(ctx, GGML_TYPE_F16, "dec.attn_mask", n_kv, T);
    // Left null in a prefill, so a caller filling the inputs must skip it there.
    if (!whole) r.kv_idx = new_input(ctx, GGML_TYPE_I64, "dec.kv_idx", T);
    ggml_tensor *x = marked(ggml_get_rows(ctx, m.dec.token_embd, r.ids), "dec.token_emb");
    x = marked(ggml_add(ctx, x, r.audio), "dec.audio_injected");
    const int32_t last = hp.n_layers - 1;
    for (int32_t l = 0; l <= last && x; ++l) {
        const LmBlockWeights w = conditioned(ctx, m, scales, l);
        if (whole) {
            LmPrefillOptions o;
            o.flash = flash;
            // Earlier layers must keep all rows, because later layers compute keys and values from
            // them. Only after the last layer can the rest go: a prompt of delay 30 has 1 + 32 +
            // 30 = 63 tokens, yet the head then runs on one row.
            o.last_only = l == last && !all_logits;
            x = block_prefill(ctx, gf, x, w, hp.attn, cache, l, T, r.mask, r.positions, o, 1);
        } else if (T == 1) {
            x = block_step(ctx, gf, x, w, hp.attn, cache, l, n_kv, r.mask, r.positions, r.kv_idx, flash);
        } else {
            x = block_prefill_chunk(ctx, gf, x, w, hp.attn, cache, l, T, n_kv, r.mask, r.positions, r.kv_idx, flash);
        }
        if (x && (l == 0 || l == hp.n_layers / 2 || l == last)) {
            ggml_format_name(x, "dec.block.%d.out", l);
            debug_mark_output(x);
        }
    }
    // Returns a fresh struct, not r, so the caller gets no inputs that belong to an unfinished
    // graph.
    if (!x) return {};
    r.logits = name_tensor(head(ctx, m, x), whole && !all_logits ? "dec.logits_raw" : "dec.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "dec.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    // The logits are a source of the argmax, so expanding the latter brings in both.
    ggml_build_forward_expand(gf, r.argmax);
    r.graph = gf;
    return r;
}

BatchedGraph batched_prefill_graph(ggml_context *ctx, const Model &m, KvCache &cache, ggml_tensor *scales, int32_t T,
                                   int32_t n_batch, bool flash) {
    BatchedGraph r;
    const LmDecoderHParams &hp = m.dec.hp;
    // Flash attention is a condition here, not an option: the blocks below are called with it
    // fixed to true. The cache must have been made for exactly this number of sequences.
    if (!ctx || T < 1 || n_batch < 1 || !flash || !cache.k || cache.n_seq != n_batch || cache.n_ctx < T) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T,
                     n_batch);
        return r;
    }
    ggml_cgraph *gf = new_graph_checked(ctx, graph_nodes(m));
    if (!gf) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
        return r;
    }
    const int64_t E = hp.hidden, rows = int64_t(T) * n_batch;
    r.ids = new_input(ctx, GGML_TYPE_I32, "dec.batched.input_ids", T, n_batch);
    // Sequences follow one another: the audio for token t of sequence b is column b * T + t.
    r.audio = new_input(ctx, GGML_TYPE_F32, "dec.batched.audio_dense", E, rows);
    r.positions = new_input(ctx, GGML_TYPE_I32, "dec.batched.positions", T, n_batch);
    r.mask = new_input(ctx, GGML_TYPE_F16, "dec.batched.mask", T, T);
    r.kv_idx = new_input(ctx, GGML_TYPE_I64, "dec.batched.kv_idx", T, n_batch);
    r.last_idx = new_input(ctx, GGML_TYPE_I32, "dec.batched.last_idx", n_batch);
    ggml_tensor *x = ggml_get_rows(ctx, m.dec.token_embd, ggml_reshape_1d(ctx, r.ids, rows));
    x = ggml_reshape_3d(ctx, ggml_add(ctx, x, r.audio), E, T, n_batch);
    for (int32_t l = 0; l < hp.n_layers && x; ++l) {
        x = block_prefill_batched(ctx, gf, x, conditioned(ctx, m, scales, l), hp.attn, cache, l, T, n_batch, r.mask,
                                  r.positions, r.kv_idx, true);
    }
    if (!x) return {};
    // last_idx counts rows across the flattened batch, not within a sequence: with T = 63, the
    // last token of sequence 1 is row 63 + 62 = 125. Picking these rows first lets the head run
    // once per sequence.
    ggml_tensor *picked = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, E, rows), r.last_idx);
    r.logits = name_tensor(head(ctx, m, picked), "dec.batched.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "dec.batched.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    r.graph = gf;
    return r;
}

BatchedGraph batched_step_graph(ggml_context *ctx, const Model &m, KvCache &cache, ggml_tensor *scales, int32_t n_kv,
                                int32_t n_batch, bool flash) {
    BatchedGraph r;
    const LmDecoderHParams &hp = m.dec.hp;
    if (!ctx || n_kv < 1 || n_batch < 1 || !flash || !cache.k || cache.n_seq != n_batch || cache.n_ctx < n_kv) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv,
                     n_batch);
        return r;
    }
    ggml_cgraph *gf = new_graph_checked(ctx, graph_nodes(m));
    if (!gf) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
        return r;
    }
    const int64_t E = hp.hidden;
    r.ids = new_input(ctx, GGML_TYPE_I32, "step.batched.input_ids", n_batch);
    r.audio = new_input(ctx, GGML_TYPE_F32, "step.batched.audio_in", E, n_batch);
    r.positions = new_input(ctx, GGML_TYPE_I32, "step.batched.position", n_batch);
    r.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.batched.kv_idx", 1, n_batch);
    // One row of n_kv entries per sequence, with sizes of 1 for the query and the heads. Sequences
    // of different lengths can thus each hide their own unused cache rows in the same step.
    r.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_batch), "step.batched.mask");
    ggml_tensor *x = ggml_add(ctx, ggml_get_rows(ctx, m.dec.token_embd, r.ids), r.audio);
    x = ggml_reshape_3d(ctx, x, E, 1, n_batch);
    for (int32_t l = 0; l < hp.n_layers && x; ++l) {
        x = block_step_batched(ctx, gf, x, conditioned(ctx, m, scales, l), hp.attn, cache, l, n_kv, n_batch, r.mask,
                               r.positions, r.kv_idx, true);
    }
    if (!x) return {};
    // Only the chosen ids are exposed; logits stays null in a batched step, unlike in the batched
    // prefill.
    r.argmax = name_tensor(ggml_argmax(ctx, head(ctx, m, ggml_reshape_2d(ctx, x, E, n_batch))), "step.batched.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    r.graph = gf;
    return r;
}

}  // namespace auralith::voxtral_realtime
