/*
 * Loads a decoder-only language model from GGUF metadata and weights and builds its ggml graphs.
 * Hyperparameters are read and checked first, then tensors are bound by name and shape;
 * lm_decoder_prepare next widens BF16 matrices on the CPU and packs each layer's gate and up
 * matrices. The graph functions refuse a decoder whose first layer lacks that packed tensor, so
 * preparation must come before them. They declare input tensors for the caller to fill, run the
 * embeddings through the layers with a shared KV cache, and end in an argmax over the logits.
 * LmDecoder owns the promoted and packed weights until lm_decoder_free.
 */
#include "blocks/lm_decoder.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "blocks/graph_ops.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/family_model.h"
#include "model/metadata.h"
#include "model/tensor_binder.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"

namespace auralith {

namespace {

// Nothing is put between the two parts, so the prefix must carry its own separator.
std::string key(const LmDecoderNames &n, const char *suffix) { return std::string(n.key_prefix) + suffix; }

// NaN fails the comparison and infinity fails isfinite.
bool positive_finite(float v) { return v > 0.0f && std::isfinite(v); }

// An optional scale key: absent keeps 1.
auralith_status read_scale(const gguf_context *gguf, const LmDecoderNames &n, const char *suffix, float &out) {
    // A null suffix means the family has no such key, and out keeps the value it came with.
    if (!suffix) return AURALITH_STATUS_OK;
    const std::string k = key(n, suffix);
    if (auralith_status st = kv_req_f32(gguf, k.c_str(), n.owner, out)) return st;
    if (!positive_finite(out))
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: %s (%g) must be > 0", n.owner, k.c_str(), double(out));
    return AURALITH_STATUS_OK;
}

}  // namespace

// Naming these four suffixes is what makes lm_read_hparams look the scales up; a family that does
// not call this keeps them at 1 unless it sets the names itself.
void use_granite_scales(LmDecoderNames &names) {
    names.embedding_multiplier = "embedding_multiplier";
    names.logits_scaling = "logits_scaling";
    names.attention_multiplier = "attention_multiplier";
    names.residual_multiplier = "residual_multiplier";
}

// Values gather in a local copy that reaches hp after the last check, so a failed read leaves the
// caller's hparams as they were.
auralith_status lm_read_hparams(const gguf_context *gguf, const LmDecoderNames &n, const GraphSize &graph,
                                LmDecoderHParams &hp) {
    if (!gguf) return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: no model metadata", n.owner);
    // The strings live in an array because the table below holds bare c_str pointers into them.
    const std::string keys[] = {key(n, n.n_layers), key(n, n.hidden),       key(n, n.intermediate),
                                key(n, n.n_heads),  key(n, n.n_kv_heads),   key(n, n.head_dim),
                                key(n, n.vocab),    key(n, n.max_positions)};
    LmDecoderHParams r;
    if (auralith_status st = kv_req_sizes(gguf, n.owner,
                                          {{keys[0].c_str(), &r.n_layers},
                                           {keys[1].c_str(), &r.hidden},
                                           {keys[2].c_str(), &r.intermediate},
                                           {keys[3].c_str(), &r.attn.n_head},
                                           {keys[4].c_str(), &r.attn.n_head_kv},
                                           {keys[5].c_str(), &r.attn.head_dim},
                                           {keys[6].c_str(), &r.vocab},
                                           {keys[7].c_str(), &r.max_positions}})) {
        return st;
    }
    const std::string eps_key = key(n, n.rms_eps), theta_key = key(n, n.rope_theta);
    if (auralith_status st = kv_req_f32(gguf, eps_key.c_str(), n.owner, r.attn.rms_eps)) return st;
    if (auralith_status st = kv_req_f32(gguf, theta_key.c_str(), n.owner, r.attn.rope_theta)) return st;
    float logits_scaling = 1.0f;
    if (auralith_status st = read_scale(gguf, n, n.embedding_multiplier, r.embedding_scale)) return st;
    if (auralith_status st = read_scale(gguf, n, n.logits_scaling, logits_scaling)) return st;
    if (auralith_status st = read_scale(gguf, n, n.attention_multiplier, r.attn.attn_scale)) return st;
    if (auralith_status st = read_scale(gguf, n, n.residual_multiplier, r.attn.residual_scale)) return st;
    // The file stores a divisor while the graph multiplies: a logits_scaling of 8 becomes a
    // logits_scale of 0.125.
    r.logits_scale = 1.0f / logits_scaling;
    r.attn.n_ctx_orig = r.max_positions;

    const LmAttnParams &a = r.attn;
    // This must come before the remainder below, which would otherwise divide by a zero n_head_kv.
    if (r.n_layers < 1 || r.hidden < 1 || r.intermediate < 1 || a.n_head < 1 || a.n_head_kv < 1 || a.head_dim < 1 ||
        r.vocab < 1 || r.max_positions < 1) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: decoder hparams must be positive", n.owner);
    }
    // Each key-value head serves a whole number of query heads: 16 heads over 4 share each one
    // among 4, while 16 over 3 is refused.
    if (a.n_head % a.n_head_kv != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: n_heads (%d) not divisible by n_kv_heads (%d)", n.owner,
                        a.n_head, a.n_head_kv);
    }
    // The rotation turns pairs of a head's values.
    if (a.head_dim % 2 != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: head_dim (%d) must be even", n.owner, a.head_dim);
    }
    // The head product is taken in 64 bits, since two large int32 values from the file could
    // overflow before the comparison.
    if (r.hidden > kMaxLayerWidth || r.intermediate > kMaxLayerWidth ||
        int64_t(a.n_head) * a.head_dim > kMaxLayerWidth) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: decoder widths (hidden %d, intermediate %d, heads %d x %d) exceed %d", n.owner, r.hidden,
                        r.intermediate, a.n_head, a.head_dim, kMaxLayerWidth);
    }
    // An epsilon of 0 is accepted, a rope_theta of 0 is not. The negated comparison also catches
    // NaN.
    if (!(a.rms_eps >= 0.0f) || !std::isfinite(a.rms_eps) || !positive_finite(a.rope_theta)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: rms_norm_eps (%g) or rope_theta (%g) out of range",
                        n.owner, double(a.rms_eps), double(a.rope_theta));
    }
    // The layer count is held to its cap here, before lm_bind_tensors sizes the layer list by it.
    if (auralith_status st = check_layer_caps(n.owner, 0, GraphSize{0, 0, 0}, r.n_layers, graph)) return st;
    hp = r;
    return AURALITH_STATUS_OK;
}

// Looks up every tensor the decoder uses and checks its shape against the hparams. The result is
// built apart and moved into dec at the end, so a failure leaves dec unchanged. That also matters
// because lm_decoder_place passes dec's own names and hp as the arguments.
auralith_status lm_bind_tensors(ggml_context *weights, const LmDecoderNames &n, const LmDecoderHParams &hp,
                                LmDecoder &dec) {
    if (!weights) return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: no weight context", n.owner);
    // Symbolic sizes for the rows below, used as indices into extents, so both lists must keep the
    // same order. With 16 heads, 4 key-value heads and head_dim 128, Q is 2048 and KV is 512,
    // whatever the hidden size.
    enum : int32_t { H, Q, KV, I, HD, V, kExtents };
    const int64_t extents[kExtents] = {hp.hidden,
                                       int64_t(hp.attn.n_head) * hp.attn.head_dim,
                                       int64_t(hp.attn.n_head_kv) * hp.attn.head_dim,
                                       hp.intermediate,
                                       hp.attn.head_dim,
                                       hp.vocab};
    TensorBinder binder(weights, n.owner, extents, kExtents);
    using L = LmDecoderLayer;
    // Shapes are in ggml order, input width first: wq maps hidden to Q, and wo maps Q back to
    // hidden.
    const TensorRow block[] = {
        AURALITH_TENSOR_ROW(L, w.attn_norm, n.attn_norm, f32, Sym{H}),
        AURALITH_TENSOR_ROW(L, w.ffn_norm, n.ffn_norm, f32, Sym{H}),
        AURALITH_TENSOR_ROW(L, w.wq, n.q, matrix, Sym{H}, Sym{Q}),
        AURALITH_TENSOR_ROW(L, w.wk, n.k, matrix, Sym{H}, Sym{KV}),
        AURALITH_TENSOR_ROW(L, w.wv, n.v, matrix, Sym{H}, Sym{KV}),
        AURALITH_TENSOR_ROW(L, w.wo, n.o, matrix, Sym{Q}, Sym{H}),
        AURALITH_TENSOR_ROW(L, gate, n.gate, matrix, Sym{H}, Sym{I}),
        AURALITH_TENSOR_ROW(L, up, n.up, matrix, Sym{H}, Sym{I}),
        AURALITH_TENSOR_ROW(L, w.ffn_down, n.down, matrix, Sym{I}, Sym{H}),
    };
    // These norms act on one head's values, hence the width HD rather than Q or KV.
    const TensorRow qk[] = {
        AURALITH_TENSOR_ROW(L, w.q_norm, n.q_norm, f32, Sym{HD}),
        AURALITH_TENSOR_ROW(L, w.k_norm, n.k_norm, f32, Sym{HD}),
    };
    // Layer 0 decides for an optional pair; every layer then has it.
    bool with_qk = n.qk_norm == LmQkNorm::required;
    if (n.qk_norm == LmQkNorm::optional) {
        char name[192];
        std::snprintf(name, sizeof name, n.block, 0);
        // Finding either tensor of the pair turns on the binding of both, so a model that carries
        // just one of them is not quietly treated as having none.
        with_qk = ggml_get_tensor(weights, (std::string(name) + n.q_norm).c_str()) != nullptr ||
                  ggml_get_tensor(weights, (std::string(name) + n.k_norm).c_str()) != nullptr;
    }

    LmDecoder d;
    d.names = n;
    d.hp = hp;
    d.token_embd = binder.get(n.token_embd, n.token_embd_any_type ? WeightKind::any_matrix : WeightKind::matrix,
                              {hp.hidden, hp.vocab});
    d.output_norm = binder.get(n.output_norm, WeightKind::f32, {hp.hidden});
    // Sized once before binding, so the references into the list hold through the loop.
    d.layers.resize(size_t(hp.n_layers));
    for (int32_t i = 0; i < hp.n_layers && !binder.failed(); ++i) {
        binder.bind(d.layers[size_t(i)], block, n.block, i);
        if (with_qk) binder.bind(d.layers[size_t(i)], qk, n.block, i);
        const LmDecoderLayer &l = d.layers[size_t(i)];
        // The binder is asked first because the pointers may still be null after a failure. The
        // types must agree because lm_decoder_prepare hands the two matrices to pack_gate_up as
        // one pair.
        if (!binder.failed() && l.gate->type != l.up->type) {
            // Both names, so that the line points at whichever of the two is odd.
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "%s: ffn gate/up dtype mismatch at layer %d (\"%s\" is %s, \"%s\" is %s)", n.owner, i,
                            ggml_get_name(l.gate), ggml_type_name(l.gate->type), ggml_get_name(l.up),
                            ggml_type_name(l.up->type));
        }
    }
    // A required head is looked up regardless, an optional one only if the file has it; otherwise
    // output is the same pointer as token_embd, which later code uses to recognize a tied head.
    const bool look_up_head =
        n.head == LmHead::required || (n.head == LmHead::optional && ggml_get_tensor(weights, n.output) != nullptr);
    d.output = look_up_head ? binder.get(n.output, WeightKind::matrix, {hp.hidden, hp.vocab}) : d.token_embd;
    if (binder.failed()) return binder.status();
    dec = std::move(d);
    return AURALITH_STATUS_OK;
}

// Leaves the decoder bound but not ready for graphs: lm_decoder_prepare still has to run.
auralith_status lm_decoder_load(const gguf_context *gguf, ggml_context *weights, const LmDecoderNames &names,
                                const GraphSize &graph, LmDecoder &dec) {
    LmDecoderHParams hp;
    if (auralith_status st = lm_read_hparams(gguf, names, graph, hp)) return st;
    return lm_bind_tensors(weights, names, hp, dec);
}

namespace {

// The matrices of products, each slot once (a tied head is the token table).
std::vector<ggml_tensor **> matrix_slots(LmDecoder &dec) {
    // The slots are addresses of dec's own pointers, so that a replacement can be written back
    // through them. They hold as long as dec.layers is not resized.
    std::vector<ggml_tensor **> slots = {&dec.token_embd};
    if (dec.output != dec.token_embd) slots.push_back(&dec.output);
    for (LmDecoderLayer &l : dec.layers) {
        for (ggml_tensor **s : {&l.w.wq, &l.w.wk, &l.w.wv, &l.w.wo, &l.gate, &l.up, &l.w.ffn_down}) slots.push_back(s);
    }
    return slots;
}

// ggml's CPU kernels multiply BF16 weights slowly; F32 copies take their place.
auralith_status promote_bf16(const BackendSet &set, const load_common::WeightStorage *storage, LmDecoder &dec) {
    const char *owner = dec.names.owner;
    // Other backends keep their BF16 weights, and the decoder stays as bound.
    if (set.kind != BACKEND_KIND_CPU || !set.primary) return AURALITH_STATUS_OK;
    std::vector<ggml_tensor **> slots;
    for (ggml_tensor **s : matrix_slots(dec)) {
        if ((*s)->type == GGML_TYPE_BF16) slots.push_back(s);
    }
    if (slots.empty()) return AURALITH_STATUS_OK;
    // Without a converter the weights stay BF16, and this counts as success because the promotion
    // is an optimization.
    const ggml_type_traits *traits = ggml_get_type_traits(GGML_TYPE_BF16);
    if (!traits || !traits->to_float) {
        auralith_log(AURALITH_LOG_WARN, "%s: no bf16 to_float trait — skipping linear promotion", owner);
        return AURALITH_STATUS_OK;
    }
    // The context holds tensor headers without data, one overhead per slot plus some slack; the
    // values go to the backend buffer allocated below.
    ggml_init_params ip = {ggml_tensor_overhead() * slots.size() + 256, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> fresh;
    for (ggml_tensor **s : slots) {
        ggml_tensor *t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(*s), (*s)->ne);
        ggml_set_name(t, ggml_get_name(*s));
        fresh.push_back(t);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, set.primary);
    if (!buffer) {
        // No slot has been rewritten yet, so dropping the context leaves dec on its original
        // weights.
        ggml_free(ctx);
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "%s: BF16→F32 linear promotion buffer alloc failed", owner);
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Both scratch vectors are reused across tensors, which keeps the extra host memory near the
    // size of the largest matrix.
    std::vector<uint8_t> raw;
    std::vector<float> values;
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor *src = *slots[i];
        raw.resize(ggml_nbytes(src));
        values.resize(size_t(ggml_nelements(src)));
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), values.data(), ggml_nelements(src));
        ggml_backend_tensor_set(fresh[i], values.data(), 0, values.size() * sizeof(float));
        // This has to follow the read above: from here on the F32 copy stands in for the source.
        if (storage) load_common::give_back_pages(*storage, src);
        // A tied head has no slot of its own, so its alias is moved along with the token table.
        // Otherwise usable weights would split: embeddings from the F32 copy, logits from the BF16
        // source.
        if (dec.output == src) dec.output = fresh[i];
        *slots[i] = fresh[i];
    }
    // Ownership passes to dec here, and lm_decoder_free releases both.
    dec.promoted_ctx = ctx;
    dec.promoted_buffer = buffer;
    auralith_log(AURALITH_LOG_INFO, "%s: promoted %zu BF16 linear weights to F32 for CPU backend", owner, slots.size());
    return AURALITH_STATUS_OK;
}

}  // namespace

// Promotion runs before packing, so the pairs collected below point at the F32 copies where there
// are any and the packed tensors are made from those.
auralith_status lm_decoder_prepare(const BackendSet &set, const load_common::WeightStorage *storage, LmDecoder &dec) {
    if (dec.layers.empty() || !set.primary) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: decoder not bound or no backend", dec.names.owner);
    }
    if (auralith_status st = promote_bf16(set, storage, dec)) return st;
    std::vector<GateUpPair> pairs;
    // The third member is the address where the packed tensor is to be stored; usable checks that
    // pointer before a graph is built.
    for (LmDecoderLayer &l : dec.layers) pairs.push_back({l.gate, l.up, &l.w.ffn_gate_up});
    const auralith_status st =
        pack_gate_up(set.primary, dec.hp.hidden, dec.hp.intermediate, pairs, dec.packed, dec.names.owner);
    // A failure frees the packed weights at once, while promoted copies stay with dec until
    // lm_decoder_free.
    if (st) free_packed_weights(dec.packed);
    return st;
}

// Sets the parts that differ between such families; every other name keeps the default of
// LmDecoderNames.
LmDecoderNames lm_tied_qk_norm_names(const char *owner, const char *key_prefix) {
    LmDecoderNames n;
    n.owner = owner;
    n.key_prefix = key_prefix;
    n.head = LmHead::tied;
    n.qk_norm = LmQkNorm::required;
    return n;
}

// Expects dec.names and dec.hp to be filled already. Tensors are bound first, which needs just
// their names, types and shapes, then the weights are placed on the backends, and the decoder is
// prepared last because promotion reads the values.
auralith_status lm_decoder_place(FamilyModel &m, const ModelFile *file, gguf_context *&tensor_meta,
                                 const auralith_model_params *params, LmDecoder &dec) {
    const char *owner = dec.names.owner;
    if (auralith_status s = lm_bind_tensors(m.weight_ctx, dec.names, dec.hp, dec)) return s;
    for (size_t i = 0; i < dec.layers.size(); ++i) {
        const LmDecoderLayer &l = dec.layers[i];
        if (l.gate->type != l.up->type) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)",
                            owner, int(i), int(l.gate->type), int(l.up->type));
        }
    }
    if (auralith_status s =
            place_family_weights(m, file, tensor_meta, m.weight_ctx, params, owner, m.backends, m.storage))
        return s;
    // The metadata is released once the weights are placed. The reference is nulled so that the
    // caller does not free it a second time, even if the preparation below fails.
    gguf_free(tensor_meta);
    tensor_meta = nullptr;
    return lm_decoder_prepare(m.backends, &m.storage, dec);
}

// The bound pointers are cleared too, since some may refer to the promoted context just released.
// Afterwards usable returns false, and the graph functions refuse the decoder until it is bound
// and prepared again.
void lm_decoder_free(LmDecoder &dec) {
    free_packed_weights(dec.packed);
    release_buffer_and_ctx(dec.promoted_buffer, dec.promoted_ctx);
    dec.layers.clear();
    dec.token_embd = dec.output_norm = dec.output = nullptr;
}

// ---- graphs ---------------------------------------------------------------

size_t lm_graph_nodes(const LmDecoder &dec) { return graph_nodes_for(kLmDecoderGraph, dec.hp.n_layers); }

namespace {

// Creates a tensor and marks it as a graph input, so the caller can fill it after allocation. A
// null what leaves it unnamed, as in the batched graphs.
ggml_tensor *input(ggml_context *ctx, const LmDecoder &dec, const char *what, ggml_type type, int64_t ne0,
                   int64_t ne1 = 1) {
    ggml_tensor *t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_input(t);
    if (what) ggml_format_name(t, "%s%s", dec.names.graph, what);
    return t;
}

// A scale of exactly 1 adds no node to the graph.
ggml_tensor *scaled(ggml_context *ctx, ggml_tensor *x, float s) { return s == 1.0f ? x : ggml_scale(ctx, x, s); }

// A named point that a dump reads.
ggml_tensor *dump_point(ggml_tensor *t, const LmDecoder &dec, const char *what, int32_t layer = -1) {
    // Layer 3 with what = "out" becomes "block.3.out" after the graph prefix; a negative layer
    // leaves the block part out.
    if (layer >= 0) {
        ggml_format_name(t, "%sblock.%d.%s", dec.names.graph, layer, what);
    } else {
        ggml_format_name(t, "%s%s", dec.names.graph, what);
    }
    debug_mark_output(t);
    return t;
}

// The final norm of the hidden states [hidden, n].
ggml_tensor *final_norm(ggml_context *ctx, const LmDecoder &dec, ggml_tensor *h) {
    return dump_point(ggml_mul(ctx, ggml_rms_norm(ctx, h, dec.hp.attn.rms_eps), dec.output_norm), dec,
                      "out_before_head");
}

// Head and scale of normed states.
ggml_tensor *logits_of(ggml_context *ctx, const LmDecoder &dec, ggml_tensor *y) {
    // The head matrix is the token table itself when the model is tied, which works because both
    // are [hidden, vocab].
    return scaled(ctx, mul_mat_f32acc(ctx, dec.output, y), dec.hp.logits_scale);
}

// Final norm, head and scale of the hidden states [hidden, n].
ggml_tensor *head(ggml_context *ctx, const LmDecoder &dec, ggml_tensor *h) {
    return logits_of(ctx, dec, final_norm(ctx, dec, h));
}

// Copies the chosen columns into a contiguous tensor; first and count must lie within x, which the
// callers check beforehand.
ggml_tensor *columns(ggml_context *ctx, ggml_tensor *x, int64_t first, int64_t count) {
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], count, x->nb[1], size_t(first) * x->nb[1]));
}

// The text embeddings x with the audio's frames, run by run, in place of
// the placeholders.
ggml_tensor *concat_spans(ggml_context *ctx, ggml_tensor *x, ggml_tensor *audio, const LmPassShape &s) {
    // Walks the spans with two cursors: at counts positions in the text, frame counts audio
    // columns used. For T = 10 and spans 2+3 and 7+2 the pieces are text 0-1, audio 0-2, text 5-6,
    // audio 3-4 and text 9, ten columns again.
    ggml_tensor *joined = nullptr;
    const auto append = [&](ggml_tensor *piece) { joined = joined ? ggml_concat(ctx, joined, piece, 1) : piece; };
    int32_t at = 0, frame = 0;
    for (const LmAudioSpan &r : s.spans) {
        // Adjacent spans, or one at position 0, have no text between them, and no empty view is
        // made.
        if (r.first > at) append(columns(ctx, x, at, r.first - at));
        append(columns(ctx, audio, frame, r.count));
        at = r.first + r.count;
        frame += r.count;
    }
    if (s.T > at) append(columns(ctx, x, at, s.T - at));
    return joined;
}

// The packed tensor of the first layer stands for all of them, since lm_decoder_prepare packs
// every layer in one call.
bool usable(const LmDecoder &dec) {
    return dec.token_embd && dec.output && dec.output_norm && int64_t(dec.layers.size()) == dec.hp.n_layers &&
           dec.hp.n_layers > 0 && dec.layers.front().w.ffn_gate_up;
}

}  // namespace

// Spans must be sorted, must not overlap and must stay within T, and their counts must add up to
// n_audio. Starting end at 0 also rejects a negative first. An empty list fits only when n_audio
// is 0.
bool lm_spans_fit(const std::vector<LmAudioSpan> &spans, int64_t T, int64_t n_audio) {
    int64_t end = 0, frames = 0;
    for (const LmAudioSpan &r : spans) {
        if (r.first < end || r.count < 1 || int64_t(r.first) + r.count > T) return false;
        end = int64_t(r.first) + r.count;
        frames += r.count;
    }
    return frames == n_audio;
}

// Builds one pass for a single sequence: a whole prompt from an empty cache, a later chunk, or one
// token. An invalid shape or a block that cannot be built yields an empty result, so callers
// should test graph before use.
LmPassGraph lm_pass_graph(ggml_context *ctx, const LmDecoder &dec, KvCache &cache, const LmPassShape &s) {
    const char *owner = dec.names.owner;
    const int64_t H = dec.hp.hidden;
    // A whole pass starts at n_past 0 and needs T cache rows; its n_kv is ignored. Any other pass
    // needs n_past + T <= n_kv <= n_ctx: with 100 rows in the cache and 20 new tokens, n_kv must
    // be at least 120.
    const bool fits = s.T >= 1 && s.n_past >= 0 && s.n_audio >= 0 && s.audio_first >= 0 &&
                      int64_t(s.audio_first) + s.n_audio <= s.T &&
                      (s.spans.empty() || lm_spans_fit(s.spans, s.T, s.n_audio)) && (!s.whole || s.n_past == 0) &&
                      (s.whole ? s.T : s.n_kv) <= cache.n_ctx && (s.whole || int64_t(s.n_past) + s.T <= s.n_kv);
    if (!ctx || !usable(dec) || !fits || !cache.k || !cache.v) {
        auralith_log(AURALITH_LOG_ERROR, "%s prefill: invalid arg (T=%d n_past=%d n_kv=%d audio %d+%d, cache %d)",
                     owner, s.T, s.n_past, s.n_kv, s.audio_first, s.n_audio, cache.n_ctx);
        return {};
    }
    LmPassGraph g;
    ggml_cgraph *gf = new_graph_checked(ctx, lm_graph_nodes(dec));
    if (!gf) {
        auralith_log(AURALITH_LOG_ERROR, "%s prefill: graph context too small", owner);
        return {};
    }
    // A whole pass attends to its own T rows alone, which makes the mask T by T.
    const int32_t n_kv = s.whole ? s.T : s.n_kv;
    g.token_ids = input(ctx, dec, "input_ids", GGML_TYPE_I32, s.T);
    g.positions = input(ctx, dec, "positions", GGML_TYPE_I32, s.T);
    g.mask = input(ctx, dec, "attn_mask", GGML_TYPE_F16, n_kv, s.T);
    // The target cache row of each token; a whole pass is built without this input.
    if (!s.whole) g.kv_idx = input(ctx, dec, "kv_idx", GGML_TYPE_I64, s.T);

    ggml_tensor *x = dump_point(ggml_get_rows(ctx, dec.token_embd, g.token_ids), dec, "token_emb");
    // Spans take precedence over audio_first when both are given. The concat forms fix the audio's
    // position in the graph itself, so another position needs another graph.
    if (s.n_audio > 0 && s.inject == LmInject::concat && !s.spans.empty()) {
        g.audio = input(ctx, dec, "audio_in", GGML_TYPE_F32, H, s.n_audio);
        x = concat_spans(ctx, x, g.audio, s);
    } else if (s.n_audio > 0 && s.inject == LmInject::concat) {
        g.audio = input(ctx, dec, "audio_in", GGML_TYPE_F32, H, s.n_audio);
        ggml_tensor *joined =
            s.audio_first > 0 ? ggml_concat(ctx, columns(ctx, x, 0, s.audio_first), g.audio, 1) : g.audio;
        // With T = 50, audio_first = 10 and 30 frames, the tail is the last 10 columns.
        const int32_t tail = s.T - s.audio_first - s.n_audio;
        if (tail > 0) joined = ggml_concat(ctx, joined, columns(ctx, x, s.T - tail, tail), 1);
        x = joined;
    } else if (s.n_audio > 0) {
        // Here the position lies in the data: the caller sets keep to 0 and overlay to the audio
        // frame at audio columns, and keep to 1 and overlay to 0 at text columns. One graph then
        // serves any placement of the same T.
        g.overlay = input(ctx, dec, "audio_overlay", GGML_TYPE_F32, H, s.T);
        g.keep = input(ctx, dec, "audio_keep", GGML_TYPE_F32, 1, s.T);
        x = ggml_add(ctx, ggml_mul(ctx, x, g.keep), g.overlay);
    }
    if (s.n_audio > 0) dump_point(x, dec, "audio_injected");
    // Scaling follows the injection, so audio frames are multiplied by embedding_scale just like
    // token embeddings.
    x = scaled(ctx, x, dec.hp.embedding_scale);

    const int32_t last = dec.hp.n_layers - 1;
    for (int32_t l = 0; l <= last && x; ++l) {
        const LmBlockWeights &w = dec.layers[size_t(l)].w;
        if (s.whole) {
            LmPrefillOptions o;
            o.flash = s.flash;
            // While dumping the last block keeps every row, as the dumps read them.
            o.last_only = l == last && !debug_dump_active();
            x = block_prefill(ctx, gf, x, w, dec.hp.attn, cache, l, s.T, g.mask, g.positions, o, 1);
        } else if (s.T == 1) {
            // A single token takes the step form; longer continuations take the chunk form below,
            // with the same inputs.
            x = block_step(ctx, gf, x, w, dec.hp.attn, cache, l, n_kv, g.mask, g.positions, g.kv_idx, s.flash);
        } else {
            x = block_prefill_chunk(ctx, gf, x, w, dec.hp.attn, cache, l, s.T, n_kv, g.mask, g.positions, g.kv_idx,
                                    s.flash);
        }
        // The first, middle and last layers are dumped: 0, 20 and 39 of 40. In a short model these
        // coincide, and each layer is still marked once.
        if (x && (l == 0 || l == dec.hp.n_layers / 2 || l == last)) dump_point(x, dec, "out", l);
    }
    if (!x) return {};
    // Every row is normed for the dumps; the head takes the last one alone.
    ggml_tensor *normed = nullptr;
    // Without a dump the last column is cut out before the norm, which spares the work on rows
    // whose logits are not wanted.
    if (x->ne[1] > 1 && debug_dump_active()) {
        normed = columns(ctx, final_norm(ctx, dec, x), x->ne[1] - 1, 1);
    } else {
        normed = final_norm(ctx, dec, x->ne[1] > 1 ? columns(ctx, x, x->ne[1] - 1, 1) : x);
    }
    g.logits = ggml_reshape_1d(ctx, logits_of(ctx, dec, normed), dec.hp.vocab);
    ggml_format_name(g.logits, "%s%s", dec.names.graph, dec.names.logits);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_format_name(g.argmax, "%sargmax", dec.names.graph);
    // logits feeds argmax and would count as an intermediate result, whose memory the allocator
    // may reuse; marking it as an output keeps it readable.
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// Prefills n_batch prompts padded to a common length T, one cache sequence per item, and returns
// just the next token of each. The audio comes in through keep and overlay alone; a text-only
// batch sets keep to 1 and overlay to 0.
LmBatchPrefillGraph lm_batch_prefill_graph(ggml_context *ctx, const LmDecoder &dec, KvCache &cache, int32_t T,
                                           int32_t n_batch) {
    if (!ctx || !usable(dec) || T < 1 || n_batch < 1 || !cache.k || cache.n_seq != n_batch || cache.n_ctx < T) {
        auralith_log(AURALITH_LOG_ERROR, "%s prefill(batched): invalid arg", dec.names.owner);
        return {};
    }
    ggml_cgraph *gf = new_graph_checked(ctx, lm_graph_nodes(dec));
    if (!gf) return {};
    const int64_t H = dec.hp.hidden;
    LmBatchPrefillGraph g;
    g.token_ids = input(ctx, dec, nullptr, GGML_TYPE_I32, T, n_batch);
    g.overlay = input(ctx, dec, nullptr, GGML_TYPE_F32, H, int64_t(T) * n_batch);
    g.keep = input(ctx, dec, nullptr, GGML_TYPE_F32, 1, int64_t(T) * n_batch);
    g.positions = input(ctx, dec, nullptr, GGML_TYPE_I32, T, n_batch);
    // One T by T mask serves all items, so it cannot tell their lengths apart; the row picked
    // through last does that.
    g.mask = input(ctx, dec, nullptr, GGML_TYPE_F16, T, T);
    g.kv_idx = input(ctx, dec, nullptr, GGML_TYPE_I64, T, n_batch);
    // Indexes the flattened columns, not positions within an item: item b of length n is b * T + n
    // - 1, so with T = 10, item 2 of length 7 uses 26.
    g.last = input(ctx, dec, nullptr, GGML_TYPE_I32, n_batch);

    // The lookup and the injection work on one flat list of T * n_batch columns; the reshape after
    // them restores the batch dimension for the blocks.
    ggml_tensor *ids = ggml_reshape_1d(ctx, g.token_ids, int64_t(T) * n_batch);
    ggml_tensor *x = ggml_add(ctx, ggml_mul(ctx, ggml_get_rows(ctx, dec.token_embd, ids), g.keep), g.overlay);
    x = ggml_reshape_3d(ctx, scaled(ctx, x, dec.hp.embedding_scale), H, T, n_batch);
    for (int32_t l = 0; l < dec.hp.n_layers && x; ++l) {
        x = block_prefill_batched(ctx, gf, x, dec.layers[size_t(l)].w, dec.hp.attn, cache, l, T, n_batch, g.mask,
                                  g.positions, g.kv_idx, true);
    }
    if (!x) return {};
    ggml_tensor *rows = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, H, int64_t(T) * n_batch), g.last);
    g.argmax = ggml_argmax(ctx, head(ctx, dec, rows));
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// Advances every sequence of the batch by one token. Positions and cache rows are given per item,
// so sequences of different lengths can step together.
LmStepIO lm_batch_step_graph(ggml_context *ctx, const LmDecoder &dec, KvCache &cache, int32_t n_kv, int32_t n_batch) {
    if (!ctx || !usable(dec) || n_kv < 1 || n_batch < 1 || !cache.k || cache.n_seq != n_batch || cache.n_ctx < n_kv) {
        auralith_log(AURALITH_LOG_ERROR, "%s step(batched): invalid arg", dec.names.owner);
        return {};
    }
    ggml_cgraph *gf = new_graph_checked(ctx, lm_graph_nodes(dec));
    if (!gf) return {};
    LmStepIO io;
    io.token_ids = input(ctx, dec, nullptr, GGML_TYPE_I32, n_batch);
    io.positions = input(ctx, dec, nullptr, GGML_TYPE_I32, n_batch);
    io.kv_idx = input(ctx, dec, nullptr, GGML_TYPE_I64, n_batch);
    // Each item has its own mask column over the n_kv cache rows, which lets shorter sequences
    // hide rows they have not filled.
    io.mask = input(ctx, dec, nullptr, GGML_TYPE_F16, n_kv, n_batch);
    ggml_tensor *x = ggml_get_rows(ctx, dec.token_embd, io.token_ids);
    // The blocks see one token in each of n_batch items, hence the middle dimension of 1.
    x = ggml_reshape_3d(ctx, scaled(ctx, x, dec.hp.embedding_scale), dec.hp.hidden, 1, n_batch);
    for (int32_t l = 0; l < dec.hp.n_layers && x; ++l) {
        x = block_step_batched(ctx, gf, x, dec.layers[size_t(l)].w, dec.hp.attn, cache, l, n_kv, n_batch, io.mask,
                               io.positions, io.kv_idx, true);
    }
    if (!x) return {};
    // Flattened to one column per item, so argmax yields n_batch token ids.
    io.argmax = ggml_argmax(ctx, head(ctx, dec, ggml_reshape_2d(ctx, x, dec.hp.hidden, n_batch)));
    ggml_set_output(io.argmax);
    ggml_build_forward_expand(gf, io.argmax);
    io.graph = gf;
    return io;
}

}  // namespace auralith
