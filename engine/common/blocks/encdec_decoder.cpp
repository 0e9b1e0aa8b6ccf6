/*
 * Builds the ggml graphs of an encoder-decoder transformer's decoder, along with a shared encoder
 * layer stack and the weight preparation that comes before them. Weights are listed, checked and
 * optionally fused first; graphs built afterwards pick whichever form each block holds. A
 * cross-attention graph projects the encoder output into the KvCache, and it has to be computed
 * before any step graph reads those rows. A step then runs embedding, blocks and head, with
 * self-attention writing its new keys and values into the cache and reading them back in the same
 * graph. Cache tensors are flat, cut into one slab per layer and, inside it, one run of rows per
 * sequence.
 */
#include "blocks/encdec_decoder.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "auralith.h"
#include "blocks/graph_ops.h"
#include "blocks/step_nodes.h"
#include "ggml-backend.h"
#include "runtime/backend_set.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith {

// Looks up the embedding table and checks it as [width, vocab]. A vocab of zero or less means the
// size is not known beforehand, so only the width and the two-dimensional form are checked. The
// tensor pointer is stored in out before the checks, so callers must go by the status and not by
// out being non-null.
auralith_status bind_token_embedding(ggml_context *ctx, int64_t width, int64_t vocab, const char *owner,
                                     ggml_tensor *&out) {
    constexpr char kName[] = "dec.embed.token.weight";
    out = ggml_get_tensor(ctx, kName);
    if (!out) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: missing tensor \"%s\"", owner, kName);
    const long long a = out->ne[0], b = out->ne[1];
    const bool flat = out->ne[2] == 1 && out->ne[3] == 1;
    if (vocab > 0 && (a != width || b != vocab || !flat)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: %s shape [%lld,%lld] expected [%lld,%lld]", owner, kName,
                        a, b, (long long)width, (long long)vocab);
    }
    if (a != width) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: %s ne[0]=%lld, expected %lld", owner, kName, a,
                        (long long)width);
    }
    if (!flat) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: %s must be two-dimensional", owner, kName);
    return AURALITH_STATUS_OK;
}

namespace {

using W = EncDecBlockWeights;

// [E, T * S] -> [hd, T, heads, S]; x may be a view of rows of a wider product.
ggml_tensor *heads_of(ggml_context *ctx, ggml_tensor *x, const EncDecShape &shape, int64_t t, int64_t s) {
    // The width has to be a multiple of the head count, since the division drops any remainder:
    // 512 over 8 heads gives 64.
    const int64_t hd = shape.width / shape.heads;
    // A slice of the fused q/k/v product has gaps between its columns and cannot be reshaped, so
    // its column stride is carried into a view. With width 512, 8 heads and F32, a fused column
    // holds 1536 floats: heads lie 256 bytes apart and tokens 6144 bytes apart.
    ggml_tensor *h = ggml_is_contiguous(x) ? ggml_reshape_4d(ctx, x, hd, shape.heads, t, s)
                                           : ggml_view_4d(ctx, x, hd, shape.heads, t, s, x->nb[0] * size_t(hd),
                                                          x->nb[1], x->nb[1] * size_t(t), 0);
    // Swaps the head and token axes, [hd, heads, T, S] to [hd, T, heads, S], which is the order
    // slab_view gives keys and values in. This changes strides only, so the result is not
    // contiguous in general.
    return ggml_permute(ctx, h, 0, 2, 1, 3);
}

// Process-wide switch read by encdec_fuse_self_qkv. It is atomic because setting and reading it
// may happen on different threads.
std::atomic<bool> g_qkv_apart{false};

// Rows [first, first + rows) of every column of a [width, n] product.
ggml_tensor *row_slice(ggml_context *ctx, ggml_tensor *x, int64_t first, int64_t rows) {
    // Shares memory with x and keeps the wide column stride, so a step that needs contiguous data
    // has to copy the slice first.
    return ggml_view_2d(ctx, x, rows, x->ne[1], x->nb[1], size_t(first) * x->nb[0]);
}

// Rows 0 .. rows - 1 of S sequences of one layer's slab, as [hd, rows, heads, S].
ggml_tensor *slab_view(ggml_context *ctx, ggml_tensor *cache, const EncDecShape &shape, int64_t rows, int64_t s,
                       int64_t rows_per_seq, int64_t slab_start) {
    // A cache row holds one token's full width with its heads side by side. The strides therefore
    // step by a whole row for the next token and by hd for the next head, giving the permuted
    // layout without a copy. With width 512, 8 heads, 448 rows per sequence and F16 these are
    // 1024, 128 and 458752 bytes. slab_start counts elements, not bytes.
    const size_t es = ggml_element_size(cache);
    const int64_t e = shape.width, hd = e / shape.heads;
    return ggml_view_4d(ctx, cache, hd, rows, shape.heads, s, size_t(e) * es, size_t(hd) * es,
                        size_t(rows_per_seq * e) * es, size_t(slab_start) * es);
}

}  // namespace

namespace {

// Embedding, blocks and head of a step into graph: the argmax when asked
// for (argmax not null), else the logits under logits_name.
void step_output(ggml_context *ctx, ggml_cgraph *graph, const EncDecDecoderWeights &d, const EncDecShape &shape,
                 const KvCache &cache, ggml_tensor *ids, ggml_tensor *pos, const EncDecAttend &at, ggml_tensor **argmax,
                 ggml_tensor **logits, const char *logits_name) {
    ggml_tensor *x = encdec_embed(ctx, d, ids, pos);
    // The caller's settings are const, so positions go into a copy. They are set for models
    // without rotary embedding too, where encdec_rotate returns its input unchanged.
    EncDecAttend rotated = at;
    rotated.positions = pos;
    for (size_t l = 0; l < d.blocks->size(); ++l) {
        x = encdec_block(ctx, graph, x, (*d.blocks)[l], cache, int32_t(l), shape, rotated);
    }
    ggml_tensor *out = encdec_head(ctx, d, x);
    // Exactly one of the two result pointers is written; the other keeps the value the caller gave
    // it. The argmax holds one token index per column of logits.
    out = argmax ? (*argmax = name_tensor(ggml_argmax(ctx, out), "step.argmax"))
                 : (*logits = name_tensor(out, logits_name));
    // The output flag keeps the allocator from reusing this memory for another node, so the result
    // can still be read after the graph has run.
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
}

}  // namespace

// Only norms and the square attention projections lose their biases under these names. The two
// feed-forward layers still have theirs listed by encdec_block_tensors.
EncDecNames encdec_gated_bias_free_names() {
    EncDecNames n;
    n.gated_ffn = true;
    n.norm_bias = false;
    n.proj_bias = false;
    return n;
}

// Lists name, shape and target member for the tensors one decoder block expects, each weight
// followed by its bias if it has one. prefix_format takes the block index and must end in its own
// separator: "dec.%d." with index 3 gives "dec.3.self_attn.q.weight". E is the model width and F
// the feed-forward width after gating.
std::vector<EncDecTensorSpec> encdec_block_tensors(const char *prefix_format, int32_t index, const EncDecNames &names,
                                                   int64_t E, int64_t F) {
    // The order matters: the vector shapes come before the matrices, because the matrix test below
    // is a comparison with mat_ee.
    enum Shape : uint8_t { vec_e, vec_f, mat_ee, mat_ef, mat_fe };
    struct Part {
        const char *word;
        // Pointers to members let one table serve any block: the spec names the field, and the
        // block it is applied to is chosen later.
        ggml_tensor *W::*weight;
        ggml_tensor *W::*bias;
        Shape weight_shape, bias_shape;
        // Marks the key projections, whose bias has a switch of its own in names.
        bool k;
    };
    const Part parts[] = {
        {names.norm_self, &W::norm_self_w, &W::norm_self_b, vec_e, vec_e, false},
        {"self_attn.q", &W::self_q_w, &W::self_q_b, mat_ee, vec_e, false},
        {"self_attn.k", &W::self_k_w, &W::self_k_b, mat_ee, vec_e, true},
        {"self_attn.v", &W::self_v_w, &W::self_v_b, mat_ee, vec_e, false},
        {names.self_out, &W::self_out_w, &W::self_out_b, mat_ee, vec_e, false},
        {names.norm_cross, &W::norm_cross_w, &W::norm_cross_b, vec_e, vec_e, false},
        {"cross_attn.q", &W::cross_q_w, &W::cross_q_b, mat_ee, vec_e, false},
        {"cross_attn.k", &W::cross_k_w, &W::cross_k_b, mat_ee, vec_e, true},
        {"cross_attn.v", &W::cross_v_w, &W::cross_v_b, mat_ee, vec_e, false},
        {names.cross_out, &W::cross_out_w, &W::cross_out_b, mat_ee, vec_e, false},
        {names.norm_ffn, &W::norm_ffn_w, &W::norm_ffn_b, vec_e, vec_e, false},
        {names.ffn_in, &W::fc1_w, &W::fc1_b, mat_ef, vec_f, false},
        {names.ffn_out, &W::fc2_w, &W::fc2_b, mat_fe, vec_e, false},
    };
    char prefix[96];
    // snprintf cuts a prefix longer than 95 characters instead of overrunning the array.
    std::snprintf(prefix, sizeof prefix, prefix_format, index);
    const auto spec = [&](const char *word, const char *what, Shape shape, ggml_tensor *W::*member) {
        const bool p_in = member == &W::fc1_b;
        EncDecTensorSpec t;
        t.name = std::string(prefix) + word + what;
        t.matrix = shape >= mat_ee;
        t.member = member;
        switch (shape) {
            case vec_e:
                t.shape[0] = E;
                break;
            case vec_f:
                // This shape belongs to the bias of the first feed-forward layer, which must match
                // that layer's output rows. With gating these are doubled, as value and gate come
                // out of one product: F = 2048 gives 4096.
                t.shape[0] = names.gated_ffn && p_in ? 2 * F : F;
                break;
            case mat_ee:
                t.shape[0] = E, t.shape[1] = E;
                break;
            case mat_ef:
                t.shape[0] = E, t.shape[1] = names.gated_ffn ? 2 * F : F;
                break;
            // The input stays F even with gating, because encdec_ffn multiplies the two halves
            // into one of F rows before this product.
            case mat_fe:
                t.shape[0] = F, t.shape[1] = E;
                break;
        }
        t.rank = t.matrix ? 2 : 1;
        return t;
    };
    std::vector<EncDecTensorSpec> out;
    for (const Part &p : parts) {
        out.push_back(spec(p.word, ".weight", p.weight_shape, p.weight));
        // The kind of a part is told from its weight shape. Feed-forward weights are neither E
        // vectors nor E by E, so neither switch drops their bias.
        const bool norm = p.weight_shape == vec_e, projection = p.weight_shape == mat_ee;
        if ((norm && !names.norm_bias) || (projection && !names.proj_bias)) continue;
        // A key bias needs both switches: with proj_bias off the loop has already moved on, and
        // k_bias is not looked at.
        if (!p.k || names.k_bias) out.push_back(spec(p.word, ".bias", p.bias_shape, p.bias));
    }
    return out;
}

// Takes effect only for later calls of encdec_fuse_self_qkv; blocks already fused stay fused.
void encdec_keep_qkv_apart(bool apart) { g_qkv_apart = apart; }

// Stacks the q, k and v weights of a block into one matrix, so that encdec_self_attention runs one
// product and slices it into three. Blocks that do not qualify keep their separate products, and
// having none that qualify still returns OK. The weights must already be in backend buffers, as
// their bytes are copied here.
auralith_status encdec_fuse_self_qkv(const BackendSet &set, std::vector<EncDecBlockWeights> &blocks, const char *name,
                                     load_common::WeightStorage &storage) {
    if (g_qkv_apart) return AURALITH_STATUS_OK;
    if (!set.primary || blocks.empty()) return AURALITH_STATUS_OK;
    std::vector<EncDecBlockWeights *> chosen;
    for (EncDecBlockWeights &b : blocks) {
        const ggml_tensor *q = b.self_q_w, *k = b.self_k_w, *v = b.self_v_w;
        // The self_qkv_w test makes a repeated call leave fused blocks alone, and the buffer tests
        // pass over tensors that have no data to copy yet.
        if (!q || !k || !v || b.self_qkv_w || ggml_n_dims(q) != 2 || !q->buffer || !k->buffer || !v->buffer) continue;
        // The parts are joined byte by byte, which needs equal types and shapes and no gaps.
        // Quantized types work too: their blocks run along ne[0], while the stacking is along
        // ne[1], so no block is split.
        const bool alike = k->type == q->type && v->type == q->type && ggml_are_same_shape(q, k) &&
                           ggml_are_same_shape(q, v) && ggml_is_contiguous(q) && ggml_is_contiguous(k) &&
                           ggml_is_contiguous(v);
        if (alike) chosen.push_back(&b);
    }
    if (chosen.empty()) return AURALITH_STATUS_OK;
    // Weights and biases apart: the repacking step may replace the weights.
    ggml_init_params ip = {ggml_tensor_overhead() * chosen.size() + 256, nullptr, true};
    // Both contexts are created with no_alloc and hold tensor headers only; the data goes into the
    // backend buffers allocated further down. Each has room for one tensor per chosen block.
    ggml_context *wctx = ggml_init(ip);
    ggml_context *bctx = ggml_init(ip);
    if (!wctx || !bctx) {
        if (wctx) ggml_free(wctx);
        if (bctx) ggml_free(bctx);
        return AURALITH_STATUS_OUT_OF_MEMORY;
    }
    bool biased = false;
    for (EncDecBlockWeights *b : chosen) {
        const ggml_tensor *q = b->self_q_w;
        // The output rows triple while the input width stays: three [512, 512] weights become one
        // [512, 1536].
        b->self_qkv_w = ggml_new_tensor_2d(wctx, q->type, q->ne[0], 3 * q->ne[1]);
        // "<block>self_attn.q.weight" becomes "<block>self_attn.qkv.weight".
        std::string fused = ggml_get_name(q);
        // The 9 is the length of ".q.weight". The search runs from the end, so a similar piece
        // earlier in the name is left alone.
        const size_t at = fused.rfind(".q.weight");
        fused = at == std::string::npos ? fused + ".qkv" : fused.replace(at, 9, ".qkv.weight");
        ggml_set_name(b->self_qkv_w, fused.c_str());
        // One bias among the three is enough to need a joint vector; the places of absent ones
        // stay zero, which adds nothing to the product.
        const bool has = b->self_q_b || b->self_k_b || b->self_v_b;
        b->self_qkv_b = has ? ggml_new_tensor_1d(bctx, GGML_TYPE_F32, 3 * q->ne[1]) : nullptr;
        biased = biased || has;
    }
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, set.primary);
    // Without biases the second context has no tensors, so no buffer is asked for. A null bbuf
    // therefore means failure only when biased is set, as the next test reads it.
    ggml_backend_buffer_t bbuf = biased ? ggml_backend_alloc_ctx_tensors(bctx, set.primary) : nullptr;
    if (!wbuf || (biased && !bbuf)) {
        // The tensor headers die with their contexts, so the pointers are cleared first. The
        // blocks then still work through their three separate weights.
        for (EncDecBlockWeights *b : chosen) b->self_qkv_w = b->self_qkv_b = nullptr;
        release_buffer_and_ctx(wbuf, wctx);
        release_buffer_and_ctx(bbuf, bctx);
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "%s: buffer for the fused q/k/v projections failed", name);
    }
    // The weights usage lets the ggml scheduler place an operation on the backend that holds its
    // weights.
    ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // From here storage holds the context and buffer, because the blocks keep pointers into them
    // after this function returns.
    storage.staged.emplace_back(wctx, wbuf);
    if (bbuf) {
        ggml_backend_buffer_set_usage(bbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        storage.repacked_ctx.push_back(bctx);
        storage.repacked_buffers.push_back(bbuf);
    } else {
        // No block points into this context when there are no biases, so it can go at once.
        ggml_free(bctx);
    }
    std::vector<uint8_t> bytes;
    size_t moved = 0;
    for (EncDecBlockWeights *b : chosen) {
        const int64_t rows = b->self_q_w->ne[1];
        size_t at = 0;
        // The order q, k, v is a contract with encdec_self_attention, which slices rows from 0, e
        // and 2e. For F16 weights of 512 by 512 the parts land at byte offsets 0, 524288 and
        // 1048576. Going through host memory works whichever backend buffers the two sides live
        // in.
        for (ggml_tensor *part : {b->self_q_w, b->self_k_w, b->self_v_w}) {
            bytes.resize(ggml_nbytes(part));
            ggml_backend_tensor_get(part, bytes.data(), 0, bytes.size());
            ggml_backend_tensor_set(b->self_qkv_w, bytes.data(), at, bytes.size());
            at += bytes.size();
            moved += bytes.size();
            // Comes after the copy, when the bytes of this part have been read.
            load_common::give_back_pages(storage, part);
        }
        if (!b->self_qkv_b) continue;
        std::vector<float> bias(size_t(3 * rows), 0.0f);
        int64_t first = 0;
        for (ggml_tensor *part : {b->self_q_b, b->self_k_b, b->self_v_b}) {
            if (part && part->type == GGML_TYPE_F32 && ggml_nelements(part) == rows) {
                ggml_backend_tensor_get(part, bias.data() + first, 0, size_t(rows) * sizeof(float));
            }
            // Advances for an absent bias as well, so the next one keeps its place: with 512 rows
            // and no k bias, v still starts at 1024.
            first += rows;
        }
        ggml_backend_tensor_set(b->self_qkv_b, bias.data(), 0, bias.size() * sizeof(float));
    }
    auralith_log(AURALITH_LOG_INFO, "%s: self-attention q/k/v fused into one product in %zu decoder blocks (%.1f MiB)",
                 name, chosen.size(), double(moved) / (1024.0 * 1024.0));
    return AURALITH_STATUS_OK;
}

// Collects the addresses of the weight pointers, so that whoever walks the list can swap a tensor
// in place. They point into the elements of blocks, so that vector must not grow or move while the
// list is used. Call it after fusing, since a fused block offers its joint weight in place of the
// three parts.
void encdec_product_slots(std::vector<EncDecBlockWeights> &blocks, std::vector<ggml_tensor **> &out) {
    std::vector<ggml_tensor **> stepped;
    for (EncDecBlockWeights &b : blocks) {
        if (b.self_qkv_w) {
            stepped.push_back(&b.self_qkv_w);
        } else {
            for (ggml_tensor **w : {&b.self_q_w, &b.self_k_w, &b.self_v_w}) stepped.push_back(w);
        }
        for (ggml_tensor **w : {&b.self_out_w, &b.cross_q_w, &b.cross_out_w, &b.fc1_w, &b.fc2_w}) stepped.push_back(w);
        // Products over the encoder's frames: the repacked kernels' work.
        for (ggml_tensor **w : {&b.cross_k_w, &b.cross_v_w}) out.push_back(w);
    }
    // The step product reads the weights of a step in their own layout and
    // takes the step's norms, biases and residuals with it (fewer barriers
    // than the repacked kernels save at a step's one column): those stay
    // unpacked while it is on.
    if (step_products_on()) out.push_back(nullptr);
    // A null entry may stand in front of these, so a reader of the list has to test each entry
    // before following it.
    out.insert(out.end(), stepped.begin(), stepped.end());
}

// Creates the inputs for a pass over n tokens at once. A single token gets no mask, because it may
// look at every row up to its own; n_kv must then not reach past the rows written so far.
EncDecPassInputs encdec_pass_inputs(ggml_context *ctx, int64_t n, int64_t n_kv, bool f16_mask) {
    EncDecPassInputs r;
    r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
    r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
    if (n != 1) {
        r.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n), "dec.causal_mask");
        // Data is uploaded to causal_mask as F32, while the attention reads mask. With f16_mask
        // the two differ, and the conversion is a node of the graph.
        r.mask = f16_mask ? ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16) : r.causal_mask;
    }
    return r;
}

// Describes a pass whose rows go into the cache as one run starting at n_past. Positions are not
// set here: a rotary model's caller has to add them, as encdec_rotate skips the rotation when they
// are null.
EncDecAttend encdec_tokens_attend(int64_t n_tokens, int32_t n_past, int64_t n_kv, ggml_tensor *self_mask,
                                  int64_t n_cross, ggml_tensor *cross_mask) {
    EncDecAttend at;
    at.n_tokens = n_tokens;
    at.n_past = n_past;
    at.n_kv = n_kv;
    at.self_mask = self_mask;
    at.n_cross = n_cross;
    at.cross_mask = cross_mask;
    return at;
}

// Rotation works on pairs of dimensions, so the count is rounded down to an even one: 50 with
// factor 0.5 gives 25, then 24.
int32_t encdec_rotary_dims(int64_t hd, float factor) { return int32_t(float(hd) * factor) & ~1; }

// Rounds up to the next multiple: 52 with multiple 8 gives 7 * 8 = 56. Zero or a negative multiple
// returns hd itself, which encdec_attend takes as no padding.
int64_t encdec_padded_head_dim(int64_t hd, int32_t multiple) {
    return multiple > 0 ? int64_t(multiple) * ((hd + multiple - 1) / multiple) : hd;
}

// Applies rotary positions to projected queries or keys of shape [E, columns]. pos needs one entry
// per column, so a batched step passes one position per sequence. If n_rot is smaller than the
// head size, the remaining dimensions pass through unrotated.
ggml_tensor *encdec_rotate(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos, const EncDecShape &shape) {
    if (shape.n_rot <= 0 || !pos) return x;
    const int64_t e = x->ne[0], m = x->ne[1], hd = e / shape.heads;
    // Slices of a fused product are strided, and the reshape below accepts contiguous tensors
    // only.
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    ggml_tensor *r = ggml_rope_ext(ctx, ggml_reshape_3d(ctx, x, hd, shape.heads, m), pos, nullptr, shape.n_rot, 0, 0,
                                   shape.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    return ggml_reshape_2d(ctx, r, e, m);
}

ggml_tensor *encdec_attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                           const EncDecShape &shape) {
    const int64_t hd = q->ne[0], padded = shape.head_dim_padded;
    // The scale comes from the real head size, not the padded one, since the added zeros do not
    // change the size of the dot products.
    const float scale = 1.0f / std::sqrt(float(hd));
    if (padded <= hd) return attend(ctx, q, k, v, mask, scale, shape.flash);
    // Zero columns add nothing to the scores, and the values' zero columns
    // are cut away again.
    const auto pad = [&](ggml_tensor *t) {
        // Permuted or cached tensors may have gaps and a type such as F16; the pad gets a
        // contiguous F32 tensor in each case.
        ggml_tensor *c = ggml_cont(ctx, t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32));
        return ggml_pad(ctx, c, int(padded - hd), 0, 0, 0);
    };
    ggml_tensor *o = attend(ctx, pad(q), pad(k), pad(v), mask, scale, shape.flash);  // [padded * heads, n]
    const int64_t heads = q->ne[2], n = o->ne[1];
    const size_t es = ggml_element_size(o);
    // Each head's output is padded values wide, of which the first hd are real. With hd 52,
    // padding to 56 and 8 heads, 448 rows come in and 416 are kept. The strides skip the four
    // extra values per head, and the copy below closes the gaps.
    ggml_tensor *cut = ggml_view_3d(ctx, o, hd, heads, n, size_t(padded) * es, size_t(padded * heads) * es, 0);
    return ggml_reshape_2d(ctx, ggml_cont(ctx, cut), hd * heads, n);
}

// One pre-norm layer: attention and feed-forward each read a normalised x and add their result to
// the plain one. A null pos skips the rotation, and a null mask is passed on as no mask.
ggml_tensor *encdec_encoder_layer(ggml_context *ctx, ggml_tensor *x, const EncDecEncoderLayer &l, ggml_tensor *pos,
                                  ggml_tensor *mask, const EncDecShape &shape) {
    const int64_t hd = shape.width / shape.heads, m = x->ne[1];
    ggml_tensor *a = layer_norm(ctx, x, l.norm_attn_w, nullptr);
    const auto heads = [&](ggml_tensor *t) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, shape.heads, m), 0, 2, 1, 3));
    };
    // Rotation comes before the split into heads, because encdec_rotate takes the flat [E,
    // columns] form. Values are not rotated, as positions act on the scores only.
    ggml_tensor *q = encdec_rotate(ctx, linear(ctx, l.q_w, nullptr, a), pos, shape);
    ggml_tensor *k = encdec_rotate(ctx, linear(ctx, l.k_w, nullptr, a), pos, shape);
    ggml_tensor *v = linear(ctx, l.v_w, nullptr, a);
    ggml_tensor *att = encdec_attend(ctx, heads(q), heads(k), heads(v), mask, shape);
    x = ggml_add(ctx, x, linear(ctx, l.out_w, nullptr, att));
    ggml_tensor *f = linear(ctx, l.fc1_w, l.fc1_b, layer_norm(ctx, x, l.norm_ffn_w, nullptr));
    return ggml_add(ctx, x, linear(ctx, l.fc2_w, l.fc2_b, ggml_gelu_erf(ctx, f)));
}

// Runs the layers in order and appends each layer's result to outs, which
// encdec_encoder_graph_over can take as its stages. mask_of is asked once per layer, so layers may
// use different masks; an empty function means no mask anywhere.
ggml_tensor *encdec_encoder_stack(ggml_context *ctx, ggml_tensor *x, const std::vector<EncDecEncoderLayer> &layers,
                                  ggml_tensor *pos, const std::function<ggml_tensor *(size_t layer)> &mask_of,
                                  const EncDecShape &shape, ggml_tensor *final_norm_w,
                                  std::vector<ggml_tensor *> &outs) {
    for (size_t i = 0; i < layers.size(); ++i) {
        x = encdec_encoder_layer(ctx, x, layers[i], pos, mask_of ? mask_of(i) : nullptr, shape);
        ggml_format_name(x, "enc.block.%zu.out", i);
        debug_mark_output(x);
        outs.push_back(x);
    }
    ggml_tensor *out = name_tensor(layer_norm(ctx, x, final_norm_w, nullptr), "enc.final");
    ggml_set_output(out);
    return out;
}

ggml_cgraph *encdec_encoder_graph_over(ggml_context *ctx, size_t nodes, const std::vector<ggml_tensor *> &stages,
                                       ggml_tensor *out, const char *owner) {
    ggml_cgraph *g = new_graph_checked(ctx, nodes);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", owner);
        return nullptr;
    }
    for (ggml_tensor *t : stages) {
        // A stage that out depends on joins the graph through the last expand anyway. The flagged
        // ones are added by themselves, so they are computed even if out does not reach them.
        if (t && (t->flags & GGML_TENSOR_FLAG_OUTPUT)) ggml_build_forward_expand(g, t);
    }
    ggml_build_forward_expand(g, out);
    return g;
}

float encdec_scale(const EncDecShape &shape) { return 1.0f / std::sqrt(float(shape.width / shape.heads)); }

// Without a position table the token rows are used alone and pos is not read here, which suits
// rotary models. The optional token and position pointers receive the parts before they are added;
// position becomes null if there is no table.
ggml_tensor *encdec_embed(ggml_context *ctx, const EncDecDecoderWeights &d, ggml_tensor *ids, ggml_tensor *pos,
                          ggml_tensor **token, ggml_tensor **position) {
    ggml_tensor *t = ggml_get_rows(ctx, d.token_emb, ids);
    ggml_tensor *p = d.pos_emb ? ggml_get_rows(ctx, d.pos_emb, pos) : nullptr;
    if (token) *token = t;
    if (position) *position = p;
    ggml_tensor *x = p ? ggml_add(ctx, t, p) : t;
    return d.emb_norm_w ? layer_norm(ctx, x, d.emb_norm_w, d.emb_norm_b) : x;
}

// Writes this pass's keys and values into the layer's slab and then attends over the first n_kv
// rows of the cache, so a token also sees itself. n_kv must cover the rows being written. The
// residual is added inside the final projection.
ggml_tensor *encdec_self_attention(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const EncDecBlockWeights &b,
                                   const KvCache &cache, int32_t layer, const EncDecShape &shape,
                                   const EncDecAttend &at) {
    const int64_t e = shape.width, t = at.n_tokens, s = at.n_seqs;
    const size_t es = ggml_element_size(cache.k);
    ggml_tensor *normed = nullptr;
    const auto project = [&](ggml_tensor *w, ggml_tensor *bias) {
        return norm_linear(ctx, x, b.norm_self_w, b.norm_self_b, w, bias, &normed);
    };
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (b.self_qkv_w) {
        ggml_tensor *qkv = project(b.self_qkv_w, b.self_qkv_b);
        // Follows the q, k, v stacking order of encdec_fuse_self_qkv; each slice is e rows high.
        q = row_slice(ctx, qkv, 0, e), k = row_slice(ctx, qkv, e, e), v = row_slice(ctx, qkv, 2 * e, e);
    } else {
        q = project(b.self_q_w, b.self_q_b);
        k = project(b.self_k_w, b.self_k_b);
        v = project(b.self_v_w, b.self_v_b);
    }
    q = encdec_rotate(ctx, q, at.positions, shape);
    k = encdec_rotate(ctx, k, at.positions, shape);
    // Counted in elements. Layer 2 with 448 rows, one sequence and width 512 starts at 2 * 448 *
    // 512 = 458752.
    const int64_t slab = int64_t(layer) * cache.n_ctx * cache.n_seq * e;
    // Expanded first, so that the writes land before the attention reads the cache.
    if (at.rows) {
        // The target row is read from an input tensor here, so one graph can serve many steps by
        // uploading a new index. Each sequence has its own index and may be at a different row.
        const size_t seq_bytes = size_t(cache.n_ctx) * size_t(e) * es;
        for (auto [from, to] : {std::pair{k, cache.k}, std::pair{v, cache.v}}) {
            ggml_tensor *dst = ggml_view_3d(ctx, to, e, cache.n_ctx, s, size_t(e) * es, seq_bytes, size_t(slab) * es);
            // Takes the strides from the source itself, since k and v can be slices of the fused
            // product with wide columns.
            ggml_tensor *src = ggml_view_3d(ctx, from, e, t, s, from->nb[1], from->nb[1] * size_t(t), 0);
            ggml_build_forward_expand(graph, ggml_set_rows(ctx, dst, src, at.rows));
        }
    } else {
        // The write position is fixed when the graph is built, so this branch needs a new graph
        // for each n_past. It copies t * e elements as one run, which fits a single sequence only.
        // ggml_cpy converts to the cache's type on the way.
        const size_t write_at = size_t(slab + int64_t(at.n_past) * e) * es;
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k, t * e, write_at)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v, t * e, write_at)));
    }
    ggml_tensor *keys = slab_view(ctx, cache.k, shape, at.n_kv, s, cache.n_ctx, slab);
    ggml_tensor *values = slab_view(ctx, cache.v, shape, at.n_kv, s, cache.n_ctx, slab);
    ggml_tensor *att = encdec_attend(ctx, heads_of(ctx, q, shape, t, s), keys, values, at.self_mask, shape);
    return linear_residual(ctx, b.self_out_w, b.self_out_b, att, x);
}

ggml_tensor *encdec_cross_attention(ggml_context *ctx, ggml_tensor *x, const EncDecBlockWeights &b,
                                    const KvCache &cache, int32_t layer, const EncDecShape &shape,
                                    const EncDecAttend &at) {
    const int64_t e = shape.width, t = at.n_tokens, s = at.n_seqs;
    ggml_tensor *normed = nullptr;
    ggml_tensor *q = norm_linear(ctx, x, b.norm_cross_w, b.norm_cross_b, b.cross_q_w, b.cross_q_b, &normed);
    // Strides follow the cache's capacity n_cross, while at.n_cross limits how many rows are read,
    // so a shorter encoder output works in a larger cache. The rows must have been filled by an
    // earlier run of encdec_cross_kv, as nothing in this graph writes them.
    const int64_t slab = int64_t(layer) * cache.n_cross * cache.n_seq * e;
    ggml_tensor *keys = slab_view(ctx, cache.cross_k, shape, at.n_cross, s, cache.n_cross, slab);
    ggml_tensor *values = slab_view(ctx, cache.cross_v, shape, at.n_cross, s, cache.n_cross, slab);
    ggml_tensor *att = encdec_attend(ctx, heads_of(ctx, q, shape, t, s), keys, values, at.cross_mask, shape);
    return linear_residual(ctx, b.cross_out_w, b.cross_out_b, att, x);
}

ggml_tensor *encdec_ffn(ggml_context *ctx, ggml_tensor *x, const EncDecBlockWeights &b, const EncDecShape &shape) {
    ggml_tensor *normed = nullptr;
    // ReLU and erf GELU are handed to norm_linear together with the product. The SiLU forms are
    // passed as none and applied afterwards in the switch; handling one in both places would apply
    // it twice.
    const StepActivation act = shape.activation == FfnActivation::relu       ? StepActivation::relu
                               : shape.activation == FfnActivation::gelu_erf ? StepActivation::gelu_erf
                                                                             : StepActivation::none;
    ggml_tensor *f = norm_linear(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, &normed, act);
    switch (shape.activation) {
        case FfnActivation::relu:
        case FfnActivation::gelu_erf:
            break;
        case FfnActivation::silu:
            f = ggml_silu(ctx, f);
            break;
        case FfnActivation::silu_gated: {
            // The first half of the rows is the value and the second half the gate, and only the
            // gate goes through SiLU. 4096 rows become 2048, the input width fc2 expects.
            const int64_t half = f->ne[0] / 2;
            ggml_tensor *value = ggml_cont(ctx, row_slice(ctx, f, 0, half));
            ggml_tensor *gate = ggml_cont(ctx, row_slice(ctx, f, half, half));
            f = ggml_mul(ctx, ggml_silu(ctx, gate), value);
            break;
        }
    }
    return linear_residual(ctx, b.fc2_w, b.fc2_b, f, x);
}

ggml_tensor *encdec_block(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const EncDecBlockWeights &b,
                          const KvCache &cache, int32_t layer, const EncDecShape &shape, const EncDecAttend &at) {
    x = encdec_self_attention(ctx, graph, x, b, cache, layer, shape, at);
    x = encdec_cross_attention(ctx, x, b, cache, layer, shape, at);
    return encdec_ffn(ctx, x, b, shape);
}

ggml_tensor *encdec_head(ggml_context *ctx, const EncDecDecoderWeights &d, ggml_tensor *x, ggml_tensor **before) {
    // Without a head matrix the token embedding is reused: its [width, vocab] shape turns a state
    // into one score per vocabulary entry.
    ggml_tensor *w = d.head_w ? d.head_w : d.token_emb;
    ggml_tensor *y = nullptr;
    // The normalised state asked for is a tensor of its own.
    if (before) y = *before = layer_norm(ctx, x, d.final_norm_w, d.final_norm_b);
    // A non-null y is already normalised, so only the projection is left. Otherwise normalisation
    // and projection go through norm_linear together.
    return y ? linear(ctx, w, d.head_bias, y) : norm_linear(ctx, x, d.final_norm_w, d.final_norm_b, w, d.head_bias, &y);
}

// Projects the encoder output once per block, so that decoding steps need not repeat it. A
// two-dimensional enc counts as one sequence. The frame and sequence counts must fit the cache;
// the two graph builders below check this before calling.
void encdec_cross_kv(ggml_context *ctx, ggml_cgraph *graph, const std::vector<EncDecBlockWeights> &blocks,
                     const KvCache &cache, ggml_tensor *enc) {
    const int64_t e = enc->ne[0], t = enc->ne[1], s = enc->ne[2];
    const size_t es = ggml_element_size(cache.cross_k);
    for (size_t l = 0; l < blocks.size(); ++l) {
        const EncDecBlockWeights &b = blocks[l];
        // Counted in bytes, unlike the slabs in the attention functions. Layer 1 with 1500 frames,
        // one sequence, width 512 and F16 starts at 1536000.
        const size_t slab = l * size_t(cache.n_cross) * size_t(cache.n_seq) * size_t(e) * es;
        for (auto [w, bias, to] : {std::tuple{b.cross_k_w, b.cross_k_b, cache.cross_k},
                                   std::tuple{b.cross_v_w, b.cross_v_b, cache.cross_v}}) {
            ggml_tensor *dst =
                ggml_view_3d(ctx, to, e, t, s, size_t(e) * es, size_t(e) * size_t(cache.n_cross) * es, slab);
            // No other node reads these copies, so each must be expanded by itself or it would not
            // be part of the graph.
            ggml_build_forward_expand(graph, ggml_cpy(ctx, linear(ctx, w, bias, enc), dst));
        }
    }
}

ggml_cgraph *encdec_cross_kv_graph(ggml_context *ctx, const char *owner, const std::vector<EncDecBlockWeights> &blocks,
                                   const KvCache &cache, int64_t width, int32_t t_enc, size_t nodes,
                                   ggml_tensor **encoder_out) {
    // t_enc may be smaller than the cache's n_cross. The rows beyond it are not written, so later
    // steps have to limit n_cross or mask them.
    if (!ctx || t_enc <= 0 || !cache.cross_k || t_enc > cache.n_cross) {
        auralith_log(AURALITH_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", owner, (void *)ctx, t_enc);
        return nullptr;
    }
    ggml_tensor *in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, t_enc), "dec.encoder_out");
    ggml_cgraph *g = new_graph_checked(ctx, nodes);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", owner);
        return nullptr;
    }
    encdec_cross_kv(ctx, g, blocks, cache, in);
    if (encoder_out) *encoder_out = in;
    return g;
}

ggml_cgraph *encdec_batched_cross_kv_graph(ggml_context *ctx, const std::vector<EncDecBlockWeights> &blocks,
                                           const KvCache &cache, int64_t width, int32_t t_max, int32_t n, size_t nodes,
                                           ggml_tensor **encoder_out) {
    // Here the frame count must equal the cache's capacity, so shorter sequences are padded to
    // t_max and their padding has to be hidden by the cross mask of the step. Fewer sequences than
    // n_seq are allowed.
    if (!ctx || t_max <= 0 || n < 1 || !cache.cross_k || t_max != cache.n_cross || n > cache.n_seq) return nullptr;
    ggml_tensor *in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, t_max, n), "dec.encoder_out");
    ggml_cgraph *g = new_graph_checked(ctx, nodes);
    if (!g) return nullptr;
    encdec_cross_kv(ctx, g, blocks, cache, in);
    if (encoder_out) *encoder_out = in;
    return g;
}

// Builds a graph for one token that can be run again for each step, since token, position, cache
// row and mask are all inputs. r.graph is assigned only at the very end, so callers can tell
// failure by it.
EncDecStep encdec_step_graph(ggml_context *ctx, const EncDecDecoderWeights &d, const EncDecShape &shape,
                             const KvCache &cache, int32_t max_n_kv, int32_t n_cross, bool cross_masked, size_t nodes,
                             bool argmax, const char *owner) {
    EncDecStep r;
    r.max_n_kv = max_n_kv;
    if (!ctx || n_cross < 1 || max_n_kv < 1 || !cache.k || !cache.cross_k || n_cross > cache.n_cross || !d.blocks) {
        auralith_log(AURALITH_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", owner, max_n_kv, n_cross);
        return r;
    }
    if (max_n_kv > cache.n_ctx) {
        auralith_log(AURALITH_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", owner, max_n_kv,
                     cache.n_ctx);
        return r;
    }
    r.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    r.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // The window has a fixed size, so the mask must hide the rows not yet written. At row 5 of a
    // 448-row window, rows 0 to 5 are open and 6 to 447 are closed.
    r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    EncDecAttend at;
    // Selects the indexed write in encdec_self_attention, which keeps the write position out of
    // the graph's structure.
    at.rows = r.kv_idx;
    at.n_kv = max_n_kv;
    at.self_mask = r.mask;
    at.n_cross = n_cross;
    if (cross_masked) {
        r.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_cross, 1), "step.cross_mask");
        // This mask is uploaded as F32 and converted in the graph, whereas the self-attention mask
        // above is uploaded as F16 directly.
        at.cross_mask = ggml_cast(ctx, r.cross_mask, GGML_TYPE_F16);
    }
    ggml_cgraph *g = new_graph_checked(ctx, nodes);
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "%s step: ggml_new_graph_custom failed", owner);
        return r;
    }
    step_output(ctx, g, d, shape, cache, r.token_id, r.pos_id, at, argmax ? &r.argmax : nullptr, &r.logits,
                "step.logits_raw");
    r.graph = g;
    return r;
}

// One token for each of n sequences per run. The sequences share the n_kv window but have their
// own position, cache row and masks, so they can be at different lengths.
EncDecBatchedStep encdec_batched_step_graph(ggml_context *ctx, const EncDecDecoderWeights &d, const EncDecShape &shape,
                                            const KvCache &cache, int32_t n_kv, int32_t n_cross, int32_t n,
                                            size_t nodes, bool argmax, const char *owner) {
    EncDecBatchedStep r;
    r.n_kv = n_kv;
    r.n = n;
    if (!ctx || !d.blocks || n_kv < 1 || n_cross < 1 || n < 1) return r;
    if (!shape.flash) {
        auralith_log(AURALITH_LOG_ERROR, "%s step(batched): requires flash path", owner);
        return r;
    }
    if (!cache.k || !cache.cross_k || n > cache.n_seq || n_kv > cache.n_ctx || n_cross > cache.n_cross) return r;
    r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
    r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
    r.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    // The sequence sits in the last dimension, and the ones in between let a mask spread over
    // heads: 4 sequences and 64 rows give [64, 1, 1, 4].
    r.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n), "step.self_mask");
    r.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_cross, 1, 1, n), "step.cross_mask");
    // Uploaded once per graph while the graph runs many steps: as an output
    // the allocator never lends its memory to an intermediate.
    ggml_set_output(r.cross_mask);
    ggml_cgraph *g = new_graph_checked(ctx, nodes);
    if (!g) return r;
    EncDecAttend at;
    at.n_seqs = n;
    at.rows = r.kv_idx;
    at.n_kv = n_kv;
    at.self_mask = r.self_mask;
    at.n_cross = n_cross;
    at.cross_mask = r.cross_mask;
    step_output(ctx, g, d, shape, cache, r.token_ids, r.pos_ids, at, argmax ? &r.argmax : nullptr, &r.logits,
                "step.logits_raw_b");
    r.graph = g;
    return r;
}

void encdec_dump_stages(const EncDecDumps &d) {
    dump_tensor("dec.token_emb", d.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", d.pos_emb, "decoder.position_embedding");
    dump_tensor(d.embed_name, d.embed, d.embed_stage);
    // The block list is tested here because it is dereferenced; the other tensors are handed over
    // as they are.
    if (d.blocks) dump_block_outputs(*d.blocks, "dec", "decoder");
    dump_tensor("dec.out_before_head", d.before_head, d.before_head_stage);
    dump_tensor("dec.logits_raw", d.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", d.logits, "decoder.logits");
}

}  // namespace auralith
