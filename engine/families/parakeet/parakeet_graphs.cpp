// The parakeet encoder graphs over the shared conformer blocks: what each
// build gives the subsampling and the blocks, and how the run paths fill
// the positional rows and masks.
#include "parakeet_graphs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "blocks/fastconformer_encoder.h"
#include "blocks/graph_ops.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/threads.h"

namespace auralith::parakeet {
namespace {

// Added to an attention score before the softmax, minus infinity gives a key the weight zero,
// while 0 leaves its score unchanged. A row made only of this value would turn the softmax into
// NaN, so the mask fillers below keep at least one column open in a row.
constexpr float kNegInf = -INFINITY;

// Returns null when ggml cannot create the tensor. The input flag must be set before the graph is
// allocated, because it is what keeps the allocator from placing the tensor over other data before
// the run path has filled it.
ggml_tensor *new_input(ggml_context *ctx, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d,
                       const char *name) {
    ggml_tensor *t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    if (!t) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The output flag keeps the allocator from reusing this memory for later nodes. The streaming
// build uses these tensors as the places where a layer leaves its next cache, which have to
// survive until the compute has ended.
ggml_tensor *new_output(ggml_context *ctx, int64_t a, int64_t b, const char *name) {
    ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
    if (!t) return nullptr;
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// Picks the chunk length for windowed local attention from the total context. A span below 128
// gives 16; otherwise the chunk doubles from 32 until eight chunks exceed the span, stopping at
// 256. With left = right = 128 the span is 256, which is not below 8 * 32, so the result is 64.
// The sum is taken in 64 bits so that large contexts cannot overflow.
int32_t regular_chunk(int32_t left, int32_t right) {
    const int64_t span = int64_t(left) + right;
    if (span < 128) return 16;
    int32_t c = 32;
    while (c < 256 && !(span < 8 * int64_t(c))) c *= 2;
    return c;
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = mul_mat_f32acc(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// Joins the one-hot prompt to each frame along the feature axis, so the first weight must accept
// d_model + num_prompts inputs. Two linear layers with a ReLU between them follow. final_out and
// onehot must agree in frames and batch, or ggml_concat asserts.
ggml_tensor *prompt_projection(ggml_context *ctx, const ParakeetWeights &w, ggml_tensor *final_out,
                               ggml_tensor *onehot) {
    ggml_tensor *x = ggml_concat(ctx, final_out, onehot, 0);
    x = ggml_relu(ctx, linear(ctx, w.prompt_w0, w.prompt_b0, x));
    x = linear(ctx, w.prompt_w2, w.prompt_b2, x);
    ggml_set_name(x, "enc.prompted");
    return x;
}

// Collects the options that do not depend on the sequence length. Attention contexts, masks,
// caches and chunk sizes are left to the two encoder builds, which set them on the returned copy.
ConformerBlockOptions block_options(const ParakeetHParams &hp, const SubsamplingSwitches &sw, int32_t kv_type) {
    ConformerBlockOptions o;
    o.d_model = hp.d_model;
    o.n_heads = hp.n_heads;
    o.conv_kernel = hp.conv_kernel;
    o.flash_kv_type = kv_type;
    o.flash_attn = true;
    // The helper takes two flags by reference, and the encoder has a use for the first one alone;
    // the second is a throwaway that merely satisfies the signature.
    bool unused = true;
    apply_flash_attn_env(o.flash_attn, unused);
    o.switches = sw;
    o.conv_pad_left = hp.conv_context_left;
    o.conv_pad_right = hp.conv_context_right;
    o.conv_norm_kind = hp.conv_norm == CONV_LAYER_NORM ? 1 : 0;
    return o;
}

void mark_debug(ggml_tensor *t) {
    if (t && debug_dump_active()) debug_mark_output(t);
}

}  // namespace

// A ggml graph has a fixed capacity and aborts when more nodes are added, so the estimate grows
// with the layer count and the head count and never falls below kEncoderGraphNodes. Work that adds
// nodes to a block must be matched in the estimate behind this.
size_t parakeet_encoder_nodes(const ParakeetHParams &hp, size_t layers) {
    return std::max(kEncoderGraphNodes,
                    graph_nodes_for(kParakeetEncoderGraph.fixed, parakeet_block_nodes(hp.n_heads), int64_t(layers)));
}

SubsamplingSwitches parakeet_switches(const ParakeetHParams &hp, const char *device, bool causal) {
    SubsamplingSwitches sw = fastconformer_switches(device);
    // The device is recognised by a substring in either spelling; a null device counts as not
    // Metal. The result is inverted below, so the direct depthwise path is the default everywhere
    // but on Metal.
    const bool metal = device && (std::strstr(device, "Metal") || std::strstr(device, "metal"));
    sw.direct_dw_sub = env_switch("AURALITH_CONV_DIRECT_DW", "AURALITH_CONV_NO_DIRECT_DW", !metal);
    sw.causal_sub = causal;
    sw.extent_masks = hp.length_masking && !hp.length_masking_transformers;
    sw.pw_im2col_f32 = hp.length_masking;
    return sw;
}

// Decides how attention is laid out for T frames: the kind, the number of positional rows and the
// largest relative distance, top. The graph build sizes its inputs from this result, and the
// fillers parakeet_pos_emb and parakeet_chunked_mask take the same record, so all of them must
// work from one geometry or the buffers will not match the tensors.
AttentionGeometry parakeet_attention_geometry(const ParakeetHParams &hp, int32_t T, bool conv_pad_record) {
    AttentionGeometry g;
    const int32_t L = hp.att_context_left, R = hp.att_context_right;
    const int32_t t = std::max(T, 1);
    auto dense = [&] {
        g.kind = AttentionKind::dense;
        // With t queries and t keys, the distance query minus key runs from t - 1 down to -(t -
        // 1), which makes 2t - 1 rows. T = 5 gives 9 rows with top 4.
        g.rows = 2 * t - 1;
        g.top = t - 1;
        g.left = L;
        g.right = R;
        g.dense_mode = true;
    };
    auto full = [&](int32_t left, int32_t right) {
        g.kind = AttentionKind::full;
        g.rows = 2 * t - 1;
        g.top = t - 1;
        g.left = left;
        g.right = right;
    };
    auto band = [&] {
        g.kind = AttentionKind::band;
        g.rows = L + R + 1;
        g.top = L;
        g.left = L;
        g.right = R;
    };
    auto windowed = [&](int32_t chunk, int32_t left, int32_t window) {
        g.kind = AttentionKind::windowed;
        g.chunk = chunk;
        g.window_left = left;
        g.window = window;
        // Row r of a chunk sees column j at distance r + left - j. The largest is chunk - 1 +
        // left, which is top, and the smallest is left - window + 1, so chunk + window - 1 rows
        // cover them all. For chunk 64, left 128 and window 320 that is 383 rows, from 191 down to
        // -191.
        g.rows = chunk + window - 1;
        g.top = chunk + left - 1;
    };
    if (hp.att_style == ATT_CHUNKED_LIMITED) {
        if (L < 0 || R < 0) {
            dense();
            return g;
        }
        // The chunk is the right context plus the current frame, and the left context is rounded
        // down to whole chunks because the mask admits chunks as units. L = 10 and R = 3 give
        // chunk 4, left 8 and window 12.
        const int32_t chunk = R + 1;
        const int32_t lc = (L / chunk) * chunk;
        const int32_t window = lc + chunk;
        // The windowed form is chosen only when the sequence is more than twelve windows long;
        // shorter input takes the dense T by T mask. With a window of 12, T = 144 is still dense
        // and T = 145 is windowed. dense_mode is set in both cases, since it selects the attention
        // style of the blocks and not the mask layout.
        if (12 * int64_t(window) < t) {
            windowed(chunk, lc, window);
            g.dense_mode = true;
        } else {
            dense();
        }
        return g;
    }
    // This style becomes dense when the caller passes a convolution padding record. Without the
    // record it falls through to the ordinary local attention choices below.
    if (hp.att_style == ATT_CHUNKED_LIMITED_WITH_RC && conv_pad_record) {
        dense();
        return g;
    }
    // These cases go from widest to narrowest. A negative side means full attention, and so does a
    // context that already reaches every frame from any query, which also sets full_flag. After
    // that, R > L or a window at least as long as the input takes the band. With L = R = 128 the
    // window is 320: T up to 129 is full, 130 to 320 is band, and 321 or more is windowed.
    if (L < 0 || R < 0) {
        full(L, R);
    } else if (std::min(L, R) >= t - 1) {
        full(-1, -1);
        g.full_flag = true;
    } else if (R > L) {
        band();
    } else {
        const int32_t chunk = regular_chunk(L, R);
        const int64_t window = int64_t(L) + chunk + R;
        if (window < t) {
            windowed(chunk, L, int32_t(window));
        } else {
            band();
        }
    }
    return g;
}

// Empties the pointer lists alone. The tensors live in the ggml context they were created in, so
// freeing that context is a separate matter for its owner.
void destroy_conformer_encoder_graph(ConformerEncoderGraph &g) {
    g.layer_out = {};
    g.debug = {};
}

void destroy_stream_cache_io(ParakeetStreamCacheIO &io) {
    for (std::vector<ggml_tensor *> *v :
         {&io.ch_in, &io.tm_in, &io.ch_out, &io.tm_out, &io.k_in, &io.v_in, &io.k_out, &io.v_out, &io.pos_proj}) {
        *v = {};
    }
}

// Adds the layer 0 kernels as residuals: x + W3 relu(W0 (x * mask) + b0) + b3. Entries for other
// layers are skipped. A null speaker mask acts as ones everywhere and a null background mask as
// zeros. The background term reads x after the speaker term has been added, so the two steps
// cannot be swapped without changing the result.
ggml_tensor *inject_speaker_kernels(ggml_context *ctx, ggml_tensor *x, const std::vector<SpeakerKernelWeights> &k,
                                    ggml_tensor *spk_mask, ggml_tensor *bg_mask) {
    for (const SpeakerKernelWeights &e : k) {
        if (e.layer != 0) continue;
        ggml_tensor *xs = spk_mask ? ggml_mul(ctx, x, spk_mask) : x;
        x = ggml_add(ctx, x, linear(ctx, e.w3, e.b3, ggml_relu(ctx, linear(ctx, e.w0, e.b0, xs))));
        if (!e.background) continue;
        if (bg_mask) {
            ggml_tensor *xg = ggml_mul(ctx, x, bg_mask);
            x = ggml_add(ctx, x, linear(ctx, e.bg_w3, e.bg_b3, ggml_relu(ctx, linear(ctx, e.bg_w0, e.bg_b0, xg))));
        } else {
            // x * 0 leaves the constant term V3 relu(c0) + c3.
            ggml_tensor *c = linear(ctx, e.bg_w3, e.bg_b3, ggml_relu(ctx, e.bg_b0));
            x = ggml_add(ctx, x, c);
        }
    }
    return x;
}

namespace {

// The speaker (and, with a background kernel, background) masks as inputs of
// the graph, then the kernels. A model without a background kernel has no
// background mask: an input the graph never reads would get no buffer.
ggml_tensor *masked_speaker_kernels(ConformerEncoderGraph &out, ggml_context *ctx, ggml_tensor *x,
                                    const std::vector<SpeakerKernelWeights> &k, const char *spk_name,
                                    const char *bg_name) {
    const bool background =
        std::any_of(k.begin(), k.end(), [](const SpeakerKernelWeights &e) { return e.layer == 0 && e.background; });
    // One value per frame, with a first extent of 1 so that it broadcasts over the features. The
    // length comes from x as it stands, so any dropping or gathering of frames must happen before
    // this call.
    out.spk_mask_in = new_input(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, 1, spk_name);
    if (background) out.bg_mask_in = new_input(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, 1, bg_name);
    return inject_speaker_kernels(ctx, x, k, out.spk_mask_in, out.bg_mask_in);
}

}  // namespace

// Builds the offline encoder from mel input to out.out. out is reset first, and each early return
// comes before out.graph is assigned, so the graph pointer tells the caller whether the build got
// through. Nothing is computed here; the inputs left in out have to be filled after allocation.
void parakeet_encoder_graph(ConformerEncoderGraph &out, ggml_context *ctx, const ParakeetWeights &w,
                            const ParakeetHParams &hp, int32_t n_mel_frames, int32_t kv_type, const char *device,
                            const ConvPadRecord *conv_pad, int32_t n_batch, bool masks, bool multi_talker,
                            int32_t keep_count) {
    out = {};
    if (!ctx || n_mel_frames < 1) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                     static_cast<void *>(ctx), n_mel_frames);
        return;
    }
    if (hp.subsampling_factor != 8) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                     hp.subsampling_factor);
        return;
    }
    if (hp.fe.num_mels < 1 || hp.fe.num_mels % 8 != 0) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
                     hp.fe.num_mels, hp.subsampling_factor);
        return;
    }
    const int32_t B = std::max(n_batch, 1);
    out.B = B;
    // Masks are built on request, but a single item needs them only when the model itself was made
    // for length masking; with B > 1 shorter items are padded and must be masked in any case.
    const bool use_masks = masks && (B > 1 || hp.length_masking);
    const bool causal = hp.att_style == ATT_CHUNKED_LIMITED;
    const SubsamplingSwitches sw = parakeet_switches(hp, device, causal);

    FastConformerEncoderSpec spec;
    spec.pre_encode = &w.pre_encode;
    spec.num_mels = hp.fe.num_mels;
    spec.batch = B;
    spec.block.switches = sw;
    spec.block.d_model = hp.d_model;
    spec.owner = "parakeet";
    spec.xscaling = hp.xscaling;
    spec.sub_masks = use_masks ? out.sub_masks : nullptr;
    FastConformerEncoderGraph pre;
    const bool built = fastconformer_pre_encode(ctx, spec, n_mel_frames, pre);
    // mel_in is taken over before the result is checked, so a failed input tensor gets its own log
    // line, while the other failures of the pre-encoder return without one here.
    out.mel_in = pre.mel_in;
    if (!out.mel_in) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return;
    }
    if (!built) return;
    out.pre_encode = pre.pre_encode;
    ggml_tensor *x = pre.scaled;
    // Multi-talker input works on one item, because the frame gathering below flattens x to two
    // dimensions and that reshape holds only for a batch of one. With a larger batch the flag is
    // ignored and the kernels run without masks.
    const bool mt = multi_talker && B <= 1;
    if (mt) {
        // Keeps just the frames whose indices are written to keep_in. From here on the sequence
        // has keep_count frames, and T, the speaker masks, the attention masks and the prompt are
        // all sized to that count and not to the pre-encoder's output.
        if (keep_count > 0) {
            out.keep_in = new_input(ctx, GGML_TYPE_I32, keep_count, 1, 1, 1, "mt_keep.in");
            x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), out.keep_in);
            ggml_set_name(x, "enc.pre_encode.mt_gathered");
        }
        if (!w.spk_kernels.empty()) {
            x = masked_speaker_kernels(out, ctx, x, w.spk_kernels, "spk_mask.in", "bg_mask.in");
            ggml_set_name(x, "enc.pre_encode.spk_injected");
        }
    } else if (!w.spk_kernels.empty()) {
        x = inject_speaker_kernels(ctx, x, w.spk_kernels, nullptr, nullptr);
        ggml_set_name(x, "enc.pre_encode.spk_injected");
    }
    const int32_t T = int32_t(x->ne[1]);
    out.T = T;
    if (!w.layers.empty()) {
        const AttentionGeometry geo = parakeet_attention_geometry(hp, T, conv_pad != nullptr);
        out.geometry = geo;
        out.pos_emb_in = new_input(ctx, GGML_TYPE_F32, hp.d_model, geo.rows, 1, 1, "pos_emb.in");
        if (geo.kind == AttentionKind::windowed) {
            // Rounds up so that a partly filled last chunk gets a slot: T = 145 with chunk 4 gives
            // 37 chunks, or 148 query rows. The mask filler handles the three rows past the end.
            const int64_t n_chunks = (int64_t(T) + geo.chunk - 1) / geo.chunk;
            // The shared attention reads the chunks (times the batch) in the third extent.
            out.chunked_mask_in =
                new_input(ctx, GGML_TYPE_F32, geo.window, geo.chunk, n_chunks * B, 1, "attn.chunked_mask.in");
            out.chunk = geo.chunk;
            out.window_left = geo.window_left;
            out.window = geo.window;
        } else if (geo.kind == AttentionKind::dense) {
            out.chunked_mask_in = new_input(ctx, GGML_TYPE_F32, T, T, 1, 1, "attn.chunked_mask.in");
        }
        out.full_attention = geo.full_flag ? 1 : 0;
        // A record whose valid length is outside 0 .. T - 1 has nothing to mask and gets no input.
        // When use_masks is on, the batch mask created below replaces this one.
        if (conv_pad && conv_pad->valid >= 0 && conv_pad->valid < T)
            out.conv_pad_mask_in = new_input(ctx, GGML_TYPE_F32, T, 1, 1, 1, "conv.pad_mask.in");
        if (use_masks) {
            // A windowed mask already shuts out keys past the valid length when it is filled. The
            // other kinds do not take that length into account, so their padding needs an additive
            // mask of its own, one row per batch item.
            if (geo.kind != AttentionKind::windowed)
                out.attn_pad_mask_in = new_input(ctx, GGML_TYPE_F32, T, 1, 1, B, "attn.pad_mask.in");
            out.conv_pad_mask_in = new_input(ctx, GGML_TYPE_F32, T, 1, B, 1, "conv.pad_mask.batch.in");
        }
        ConformerBlockOptions o = block_options(hp, sw, kv_type);
        o.att_left = geo.left;
        o.att_right = geo.right;
        o.att_style = geo.dense_mode ? 1 : 0;
        // The chunk fields stay zero for the other kinds. For the windowed kind the geometry
        // leaves left and right unset, and the window is described by these three values instead.
        o.chunk_size = geo.kind == AttentionKind::windowed ? geo.chunk : 0;
        o.window_left = geo.kind == AttentionKind::windowed ? geo.window_left : 0;
        o.window_size = geo.kind == AttentionKind::windowed ? geo.window : 0;
        o.attn_mask = out.chunked_mask_in;
        o.attn_bias = out.attn_pad_mask_in;
        o.conv_mask = out.conv_pad_mask_in;
        FastConformerDumpRule rule;
        rule.block0_stages = true;
        rule.keep_layers = true;
        FastConformerLayersOut layers;
        x = fastconformer_layers(ctx, x, out.pos_emb_in,
                                 fastconformer_layer_views(w.layers, hp.conv_norm == CONV_BATCH_NORM), o, rule, layers);
        if (!x) return;
        for (int k = 0; k < 5; ++k) out.block0[k] = layers.block0_stages[k];
        out.block_mid = layers.mid;
        out.block_last = layers.last;
        out.mid_index = layers.mid_index;
        out.last_index = layers.last_index;
        out.layer_out = std::move(layers.layer_out);
    }
    ggml_set_name(x, "enc.final");
    out.final_out = x;
    out.out = x;
    if (hp.prompting) {
        out.prompt_onehot_in = new_input(ctx, GGML_TYPE_F32, hp.num_prompts, T, B, 1, "prompt.one_hot.in");
        if (!out.prompt_onehot_in) {
            auralith_log(AURALITH_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
            return;
        }
        out.prompted = prompt_projection(ctx, w, x, out.prompt_onehot_in);
        out.out = out.prompted;
    }
    ggml_set_output(out.out);
    out.graph = new_graph_checked(ctx, parakeet_encoder_nodes(hp, w.layers.size()));
    if (!out.graph) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(out.graph, out.out);
    // The unprompted encoder output is wanted next to the prompted one. It is an inner node of the
    // graph in this case, so without the output flag its memory could be reused before anyone
    // reads it.
    if (hp.prompting) {
        ggml_set_output(out.final_out);
        ggml_build_forward_expand(out.graph, out.final_out);
    }
    // Adds the intermediate stages as roots so that dump_encoder_stages finds them computed.
    // Stages that were not produced, for instance in a model without layers, are null and skipped.
    if (debug_dump_active()) {
        for (ggml_tensor *t : {out.pre_encode, out.block0[0], out.block0[1], out.block0[2], out.block0[3],
                               out.block0[4], out.block_mid, out.block_last, out.final_out}) {
            if (t) ggml_build_forward_expand(out.graph, t);
        }
    }
}

// Builds the voice activity head on its own non-causal pre-encoder run: a projection to A
// features, a convolution over time, then one sigmoid per frame, so out.prob holds one probability
// for each subsampled frame. An early return leaves out.graph unassigned.
void parakeet_vad_graph(ParakeetVadGraph &out, ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp,
                        int32_t n_mel_frames, const char *device) {
    out = {};
    if (!ctx || n_mel_frames <= 0 || !hp.has_vad || !w.vad_proj_w) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return;
    }
    const SubsamplingSwitches sw = parakeet_switches(hp, device, false);
    out.mel_in = new_input(ctx, GGML_TYPE_F32, n_mel_frames, hp.fe.num_mels, 1, 1, "vad.mel.in");
    if (!out.mel_in) return;
    ggml_tensor *x = conformer_subsampling(ctx, w.pre_encode, out.mel_in, sw, "vad.pre_encode", "parakeet vad",
                                           hp.length_masking ? out.sub_masks : nullptr);
    if (!x) return;
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    out.pre_encode = x;
    const int64_t A = hp.vad_hidden;
    ggml_tensor *proj_w = ggml_reshape_2d(ctx, w.vad_proj_w, hp.d_model, A);
    ggml_tensor *h = ggml_silu(ctx, ggml_add(ctx, mul_mat_f32acc(ctx, proj_w, x), w.vad_proj_b));
    ggml_set_name(h, "vad.proj");
    out.proj = h;
    // The convolution wants time in the first extent. A transpose in ggml is a view with swapped
    // strides, so ggml_cont makes it contiguous before use. Padding by half the kernel keeps T
    // unchanged for an odd kernel: size 9 pads 4 on each side. The bias is shaped 1 by A to
    // broadcast over time.
    ggml_tensor *ht = ggml_cont(ctx, ggml_transpose(ctx, h));  // [T, A]
    ggml_tensor *c = conv1d_im2col(ctx, w.vad_ctx_w, ht, 1, hp.vad_context_kernel / 2, 1);
    c = ggml_silu(ctx, ggml_add(ctx, c, ggml_reshape_2d(ctx, w.vad_ctx_b, 1, A)));
    c = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, c, c->ne[0], c->ne[1])));  // [A, T]
    ggml_set_name(c, "vad.ctx");
    out.ctx_out = c;
    ggml_tensor *out_w = ggml_reshape_2d(ctx, w.vad_out_w, A, 1);
    ggml_tensor *p = ggml_sigmoid(ctx, ggml_add(ctx, mul_mat_f32acc(ctx, out_w, c), w.vad_out_b));
    ggml_set_name(p, "vad.prob");
    ggml_set_output(p);
    out.prob = p;
    mark_debug(h);
    mark_debug(c);
    out.graph = new_graph_checked(ctx, kVadGraphNodes);
    if (!out.graph) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet vad: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(out.graph, p);
}

// Builds one streaming step: the chunk's frames attend to themselves and to C cached frames, and
// each layer writes its next caches to output tensors recorded in io. The caller must supply ch_in
// and tm_in with one tensor per layer, even when key and value caches are used, because the cache
// lengths are read from layer 0 of those lists.
void parakeet_stream_encoder_graph(ConformerEncoderGraph &out, ggml_context *ctx, const ParakeetWeights &w,
                                   const ParakeetHParams &hp, int32_t n_mel_chunk_frames, int32_t drop_extra,
                                   ParakeetStreamCacheIO &io, int32_t kv_type, const char *device, bool speaker_masks) {
    out = {};
    if (!ctx || n_mel_chunk_frames < 1) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                     static_cast<void *>(ctx), n_mel_chunk_frames);
        return;
    }
    if (hp.subsampling_factor != 8) {
        auralith_log(AURALITH_LOG_ERROR,
                     "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                     hp.subsampling_factor);
        return;
    }
    if (hp.att_style != ATT_CHUNKED_LIMITED) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return;
    }
    const size_t n = w.layers.size();
    if (io.ch_in.size() != n || io.tm_in.size() != n) {
        auralith_log(AURALITH_LOG_ERROR,
                     "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                     "time=%zu)",
                     int32_t(n), io.ch_in.size(), io.tm_in.size());
        return;
    }
    SubsamplingSwitches sw = parakeet_switches(hp, device, true);
    // A chunk's few frames take the half-precision kernels as they are: their
    // widening would read each kernel once and write it twice as wide.
    sw.pw_cast_f32 = 0;
    FastConformerEncoderSpec spec;
    spec.pre_encode = &w.pre_encode;
    spec.num_mels = hp.fe.num_mels;
    spec.block.switches = sw;
    spec.block.d_model = hp.d_model;
    spec.owner = "parakeet stream";
    spec.mel_name = "stream.mel.in";
    spec.prefix = "stream.enc.pre_encode";
    spec.xscaling = hp.xscaling;
    FastConformerEncoderGraph pre;
    const bool built = fastconformer_pre_encode(ctx, spec, n_mel_chunk_frames, pre);
    out.mel_in = pre.mel_in;
    if (!built) return;
    out.pre_encode = pre.pre_encode;
    ggml_tensor *x = pre.scaled;
    const int64_t t_pre = x->ne[1];
    if (drop_extra > 0) {
        // At least one frame must remain, so dropping all of them is an error. Otherwise the view
        // starts drop_extra rows in: 9 frames with drop_extra 2 leave frames 2 to 8. ggml_cont
        // turns the view into a tensor of its own.
        if (drop_extra >= t_pre) {
            auralith_log(AURALITH_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                         (long long)t_pre);
            return;
        }
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], t_pre - drop_extra, x->ne[2], x->nb[1], x->nb[2],
                                        size_t(drop_extra) * x->nb[1]));
    }
    if (!w.spk_kernels.empty()) {
        x = speaker_masks
                ? masked_speaker_kernels(out, ctx, x, w.spk_kernels, "stream.spk_mask.in", "stream.bg_mask.in")
                : inject_speaker_kernels(ctx, x, w.spk_kernels, nullptr, nullptr);
    }
    const int32_t T = int32_t(x->ne[1]);
    out.T = T;
    const int64_t C = n ? io.ch_in[0]->ne[1] : 0;
    const int64_t Kt = n ? io.tm_in[0]->ne[0] : 0;
    // Cached keys and values replace the cached layer inputs when both lists have one entry per
    // layer. Active dumps switch this off and return to the channel cache.
    const bool kv_mode = io.k_in.size() == n && io.v_in.size() == n && n > 0 && !debug_dump_active();
    // T queries meet C + T keys, so the distance runs from C + T - 1 down to -(T - 1), which is 2T
    // + C - 1 values. T = 7 with C = 70 gives 83 rows, from 76 to -6.
    const int64_t rows = 2 * int64_t(T) + C - 1;
    // Positional projections prepared earlier are usable only for exactly this row count. When
    // they are, no positional input is created, since the blocks take pos_proj and an input that
    // nothing reads would get no buffer.
    const bool precomputed = io.pos_proj_rows == rows && io.pos_proj.size() == n && n > 0;
    if (!precomputed) out.pos_emb_in = new_input(ctx, GGML_TYPE_F32, hp.d_model, rows, 1, 1, "stream.pos_emb.in");
    out.chunked_mask_in = new_input(ctx, GGML_TYPE_F32, C + T, T, 1, 1, "stream.attn.chunked_mask.in");
    // Unlike in the offline build, the graph must exist before the layers, because it is handed to
    // the blocks through the options along with the cache outputs.
    out.graph = new_graph_checked(ctx, parakeet_encoder_nodes(hp, n));
    if (!out.graph) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return;
    }
    io.ch_out.assign(n, nullptr);
    io.tm_out.assign(n, nullptr);
    if (kv_mode) {
        io.k_out.assign(n, nullptr);
        io.v_out.assign(n, nullptr);
    }
    ConformerBlockOptions o = block_options(hp, sw, kv_type);
    // The contexts are left open here since the mask alone decides which cached and current frames
    // a query may see.
    o.att_left = o.att_right = -1;
    o.att_style = 1;
    o.attn_mask = out.chunked_mask_in;
    o.graph = out.graph;
    const bool batch_norm = hp.conv_norm == CONV_BATCH_NORM;
    char name[64];
    for (size_t i = 0; i < n; ++i) {
        // ggml_set_name copies the text into the tensor, so the one name buffer can be reused for
        // every layer. The convolution cache has time first, Kt by d_model, while the attention
        // caches have features first.
        std::snprintf(name, sizeof name, "stream.cache_tm_out.%d", int32_t(i));
        ggml_tensor *tm = new_output(ctx, Kt, hp.d_model, name);
        ggml_tensor *ch = nullptr, *ko = nullptr, *vo = nullptr;
        if (kv_mode) {
            std::snprintf(name, sizeof name, "stream.cache_k_out.%d", int32_t(i));
            ko = new_output(ctx, hp.d_model, C, name);
            std::snprintf(name, sizeof name, "stream.cache_v_out.%d", int32_t(i));
            vo = new_output(ctx, hp.d_model, C, name);
            if (!ko || !vo) return;
        } else {
            std::snprintf(name, sizeof name, "stream.cache_ch_out.%d", int32_t(i));
            ch = new_output(ctx, hp.d_model, C, name);
            if (!ch) return;
        }
        if (!tm) return;
        io.tm_out[i] = tm;
        io.ch_out[i] = ch;
        // In this mode ch is null, and so are the entries of io.ch_out; the next state is to be
        // taken from k_out and v_out instead.
        if (kv_mode) {
            io.k_out[i] = ko;
            io.v_out[i] = vo;
        }
        ConformerBlockOptions li = o;
        li.attn_cache = io.ch_in[i];
        li.attn_cache_out = ch;
        li.conv_cache = io.tm_in[i];
        li.conv_cache_out = tm;
        if (kv_mode) {
            li.k_cache = io.k_in[i];
            li.v_cache = io.v_in[i];
            li.k_cache_out = ko;
            li.v_cache_out = vo;
        }
        if (precomputed) li.pos_proj = io.pos_proj[i];
        const ConformerLayerWeights lw = fastconformer_layer_weights(w.layers[i], batch_norm);
        x = conformer_block(ctx, x, out.pos_emb_in, lw, li, nullptr);
        if (!x) {
            // The graph was created before the loop, so it has to be cleared here; a caller would
            // otherwise take a partly built graph for a finished one.
            out.graph = nullptr;
            return;
        }
        out.layer_out.push_back(x);
    }
    ggml_set_name(x, "enc.final");
    out.final_out = x;
    out.out = x;
    if (hp.prompting) {
        out.prompt_onehot_in = new_input(ctx, GGML_TYPE_F32, hp.num_prompts, T, 1, 1, "prompt.one_hot.in");
        if (!out.prompt_onehot_in) {
            auralith_log(AURALITH_LOG_ERROR, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            out.graph = nullptr;
            return;
        }
        out.prompted = prompt_projection(ctx, w, x, out.prompt_onehot_in);
        out.out = out.prompted;
    }
    ggml_set_output(out.out);
    ggml_build_forward_expand(out.graph, out.out);
    if (hp.prompting) {
        ggml_set_output(out.final_out);
        ggml_build_forward_expand(out.graph, out.final_out);
    }
}

// Gives the valid length after each of the three halvings, with a negative m taken as 0. The
// causal form adds a frame at each stage: 100 gives 51, 26, 14. The other form is a plain rounding
// up of m / 2, m / 4 and m / 8: 100 gives 50, 25, 13. For 0 the causal form still yields 1 at
// every stage.
void parakeet_stage_lengths(int32_t m, bool causal, int32_t s[3]) {
    const int32_t v = std::max(m, 0);
    if (causal) {
        s[0] = v / 2 + 1;
        s[1] = s[0] / 2 + 1;
        s[2] = s[1] / 2 + 1;
    } else {
        s[0] = (v + 1) / 2;
        s[1] = (v + 3) / 4;
        s[2] = (v + 7) / 8;
    }
}

// Writes the masks that the offline build created and returns the valid encoder length of each
// item in valid. It uploads straight to the tensors, so they must be allocated first. Null masks
// are skipped, and an item missing from m or f counts as length 0.
void fill_encoder_masks(const ConformerEncoderGraph &g, bool causal, const std::vector<int32_t> &m,
                        const std::vector<int32_t> &f, int32_t T, std::vector<int32_t> &valid) {
    const int32_t B = std::max(g.B, 1);
    valid.assign(size_t(B), 0);
    std::vector<int> lengths(size_t(B), 0);
    for (int32_t b = 0; b < B; ++b) {
        int32_t s[3];
        parakeet_stage_lengths(b < int32_t(m.size()) ? m[size_t(b)] : 0, causal, s);
        // The computed length is capped at the graph's T, which keeps it within the mask rows when
        // the formula gives more frames than the graph has.
        valid[size_t(b)] = std::min(T, s[2]);
        lengths[size_t(b)] = valid[size_t(b)];
    }
    auto fill_stage = [&](ggml_tensor *mask, auto length_of) {
        if (!mask) return;
        const int64_t ts = mask->ne[1];
        std::vector<float> v(size_t(ts) * size_t(B), 0.0f);
        for (int32_t b = 0; b < B; ++b) {
            // Clipped to the mask's own length so that a long item cannot write into the next
            // item's part of the buffer.
            const int64_t len = std::min<int64_t>(length_of(b), ts);
            for (int64_t t = 0; t < len; ++t) v[size_t(b) * size_t(ts) + size_t(t)] = 1.0f;
        }
        ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
    };
    for (int k = 0; k < 3; ++k) {
        fill_stage(g.sub_masks[kMaskValidS1 + k], [&](int32_t b) {
            int32_t s[3];
            parakeet_stage_lengths(b < int32_t(m.size()) ? m[size_t(b)] : 0, causal, s);
            return s[k];
        });
    }
    // The extent masks are driven by f and not by m, and round up in both modes: f = 100 gives 25
    // frames at the second stage and 13 at the third.
    for (int k = 0; k < 2; ++k) {
        const int32_t div = k == 0 ? 4 : 8;
        fill_stage(g.sub_masks[kMaskExtentS2 + k], [&](int32_t b) {
            const int32_t frames = b < int32_t(f.size()) ? std::max(f[size_t(b)], 0) : 0;
            return (frames + div - 1) / div;
        });
    }
    if (g.attn_pad_mask_in) fill_pad_attn_mask(g.attn_pad_mask_in, lengths, T, B);
    if (g.conv_pad_mask_in) fill_pad_valid_mask(g.conv_pad_mask_in, lengths, T, B);
}

namespace {

// Rows of a windowed mask, [window, chunk, ceil(T / chunk)]: every entry -inf,
// then admit(k, r, j) for the valid queries; a query at or past valid admits
// column 0 alone so that its softmax stays finite.
template <class Admit>
void fill_windowed_mask(float *buf, int32_t valid, int32_t T, int32_t chunk, int32_t window, Admit admit) {
    if (!buf || chunk < 1 || T < 1 || window < 1) return;
    // The buffer must hold window * chunk * n_chunks floats, including rows beyond T. T = 10 with
    // chunk 4 makes 12 rows; rows 10 and 11 are no real queries and take the branch that opens
    // column 0, provided valid is at most T.
    const int32_t n_chunks = (T + chunk - 1) / chunk;
    for (int32_t k = 0; k < n_chunks; ++k) {
        for (int32_t r = 0; r < chunk; ++r) {
            float *row = buf + (size_t(k) * chunk + r) * size_t(window);
            std::fill(row, row + window, kNegInf);
            if (k * chunk + r >= valid) {
                row[0] = 0.0f;
                continue;
            }
            for (int32_t j = 0; j < window; ++j)
                if (admit(k, r, j)) row[j] = 0.0f;
        }
    }
}

}  // namespace

// All queries of a chunk see the same keys, later ones of their own chunk included, so the row
// index plays no part. With chunk 4 and left_chunks 2, chunk 0 has keys -8 to 3 in its 12 columns:
// the first eight are closed and the last four open as far as valid allows.
void fill_chunk_limited_mask(float *buf, int32_t valid, int32_t T, int32_t chunk, int32_t left_chunks) {
    // Column j of chunk k is key (k - nL) chunk + j: the nL chunks before and its own.
    fill_windowed_mask(buf, valid, T, chunk, (left_chunks + 1) * chunk, [&](int32_t k, int32_t, int32_t j) {
        const int32_t key = (k - left_chunks) * chunk + j;
        return key >= 0 && key < valid;
    });
}

// Rows of one chunk share the key columns, so each row's band is shifted by r. With chunk 16 and
// left = right = 64, row 3 opens columns 3 to 131, which are the keys from 64 before its query to
// 64 after it, less any outside 0 .. valid - 1.
void fill_local_window_mask(float *buf, int32_t valid, int32_t T, int32_t chunk, int32_t left, int32_t right) {
    // Column j of chunk k is key k chunk - L + j; row r admits keys q - L .. q + R.
    fill_windowed_mask(buf, valid, T, chunk, left + chunk + right, [&](int32_t k, int32_t r, int32_t j) {
        const int32_t key = k * chunk - left + j;
        return j >= r && j <= r + left + right && key >= 0 && key < valid;
    });
}

void fill_dense_chunk_mask(float *buf, int32_t T, int32_t chunk, int32_t left_chunks) {
    if (!buf || T < 1) return;
    for (int32_t q = 0; q < T; ++q) {
        float *row = buf + size_t(q) * size_t(T);
        // Without a chunk every key is admitted: no row may be left empty.
        if (chunk < 1) {
            std::fill(row, row + T, 0.0f);
            continue;
        }
        // A query sees its own chunk in full plus left_chunks chunks before it, cut to the
        // sequence. With T = 10, chunk 4 and one left chunk, query 5 admits keys 0 to 7 and query
        // 9 admits 4 to 9. The query's own key is always within the range, so no row is closed
        // entirely.
        const int32_t c = q / chunk;
        const int64_t lo = int64_t(std::max(c - std::max(left_chunks, 0), 0)) * chunk;
        const int64_t hi = std::min<int64_t>(int64_t(c + 1) * chunk - 1, T - 1);
        for (int32_t k = 0; k < T; ++k) row[k] = (k >= lo && k <= hi) ? 0.0f : kNegInf;
    }
}

// Fills the rows that go into pos_emb_in, using the same rows and top the graph was sized with. A
// width below 2 gets a table of zeros in the matching size instead.
void parakeet_pos_emb(const AttentionGeometry &g, int32_t d_model, std::vector<float> &inv_freq,
                      std::vector<float> &out) {
    if (d_model < 2) {
        out.assign(size_t(std::max(g.rows, 0)) * size_t(std::max(d_model, 0)), 0.0f);
        return;
    }
    rel_pos_table(d_model, g.rows, g.top, inv_freq, out);
}

// Produces the host values for chunked_mask_in. The kind must be the one the graph was built with;
// for band and full attention there is no such input and out comes back empty.
void parakeet_chunked_mask(const AttentionGeometry &g, const ParakeetHParams &hp, int32_t T, int32_t valid,
                           std::vector<float> &out) {
    if (g.kind == AttentionKind::windowed) {
        const int32_t n_chunks = (T + g.chunk - 1) / g.chunk;
        out.assign(size_t(g.window) * size_t(g.chunk) * size_t(n_chunks), kNegInf);
        if (hp.att_style == ATT_CHUNKED_LIMITED) {
            // The division is exact, because the geometry built window_left as whole chunks for
            // this style. In the branch below the right context is recovered from the window: 320
            // - 128 - 64 = 128.
            fill_chunk_limited_mask(out.data(), valid, T, g.chunk, g.window_left / g.chunk);
        } else {
            fill_local_window_mask(out.data(), valid, T, g.chunk, g.window_left, g.window - g.window_left - g.chunk);
        }
    } else if (g.kind == AttentionKind::dense) {
        // valid is not applied to a dense mask, which covers chunk visibility alone. A negative
        // right context gives chunk 0, and the filler then admits every key.
        out.assign(size_t(T) * size_t(T), 0.0f);
        const int32_t chunk = hp.att_context_right >= 0 ? hp.att_context_right + 1 : 0;
        const int32_t left = chunk > 0 && hp.att_context_left >= 0 ? hp.att_context_left / chunk : 0;
        fill_dense_chunk_mask(out.data(), T, chunk, left);
    } else {
        out.clear();
    }
}

// Writes the same prompt for each frame of each item, in the layout num_prompts, T, B. With 4
// prompts and id 2, frame 3 is set at index 3 * 4 + 2 = 14. An id outside the range leaves all
// values zero, so the projection then runs without any prompt selected.
void fill_prompt_onehot(std::vector<float> &out, int32_t num_prompts, int32_t T, int32_t B, int32_t id) {
    out.assign(size_t(std::max(num_prompts, 0)) * size_t(std::max(T, 0)) * size_t(std::max(B, 1)), 0.0f);
    if (id < 0 || id >= num_prompts) return;
    for (size_t f = 0; f < size_t(std::max(T, 0)) * size_t(std::max(B, 1)); ++f)
        out[f * size_t(num_prompts) + size_t(id)] = 1.0f;
}

// Reads tensors back after a compute, and relies on the build having kept the stages as graph
// roots while dumps were active. The middle and last blocks are named by their layer index, so the
// names follow the model's depth. With masks on, the final output is left out.
void dump_encoder_stages(const ConformerEncoderGraph &g, bool masks) {
    dump_tensor("enc.pre_encode.out", g.pre_encode, "encoder.pre_encode");
    static const char *const names[5] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                                         "enc.block.0.out"};
    static const char *const stages[5] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv",
                                          "encoder.block0.ff2", "encoder.block0.out"};
    for (int k = 0; k < 5; ++k)
        if (g.block0[k]) dump_tensor(names[k], g.block0[k], stages[k]);
    char name[64];
    if (g.block_mid) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
        dump_tensor(name, g.block_mid, "encoder.block.mid.out");
    }
    if (g.block_last) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
        dump_tensor(name, g.block_last, "encoder.block.last.out");
    }
    if (!masks && g.final_out) dump_tensor("enc.final", g.final_out, "encoder.final");
    if (g.prompted) dump_tensor("enc.prompted", g.prompted, "encoder.prompted");
}

}  // namespace auralith::parakeet
