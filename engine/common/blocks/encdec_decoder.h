// The pre-norm transformer decoder of the encoder-decoder families: one block
// weight record with its tensor-name table, and the builders of its parts
// (self-attention, cross-attention, feed-forward, head) and of the one-token
// step graphs over the shared key/value cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "auralith.h"
#include "decode/kv_cache.h"
#include "ggml.h"
#include "model/tensor_binder.h"
#include "runtime/backend_set.h"
#include "runtime/weights.h"

namespace auralith {

// One decoder block; any bias may be null (the families without one leave it so).
struct EncDecBlockWeights {
    ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
    ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_k_b = nullptr;
    ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr, *self_out_w = nullptr, *self_out_b = nullptr;
    ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
    ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_k_b = nullptr;
    ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr, *cross_out_w = nullptr, *cross_out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
    // The q, k and v weights as one [E, 3E] product and their biases as one
    // [3E] (null when none has a bias), made at load; null: apart.
    ggml_tensor *self_qkv_w = nullptr, *self_qkv_b = nullptr;
};

// The one tensor-name table of the record: the thirteen parts of a block,
// each a weight and a bias, in member order. A tensor is named
// "<block prefix><part word>.weight" (or ".bias"); the projections' words
// are shared, the norms', outputs' and feed-forward ones a family may name.
struct EncDecNames {
    const char *norm_ffn = "norm_ffn";
    const char *ffn_in = "ffn.fc1";
    const char *ffn_out = "ffn.fc2";
    bool k_bias = true;  // false: the key projections have no bias
    const char *norm_self = "norm_self";
    const char *self_out = "self_attn.out";
    const char *norm_cross = "norm_cross";
    const char *cross_out = "cross_attn.out";
    // The first feed-forward matrix gives a value half and a gate half: [E, 2F].
    bool gated_ffn = false;
    bool norm_bias = true;  // false: the three norms have a weight only
    bool proj_bias = true;  // false: the eight attention projections have no bias
};

// The blocks of the raw-sample families: weight-only norms, projections
// without biases and the value-and-gate feed-forward matrix.
EncDecNames encdec_gated_bias_free_names();

// One tensor of a block: its name, whether the family's matrix types apply,
// its shape innermost first (from E, the width, and F, the feed-forward
// width) and the member it binds.
struct EncDecTensorSpec {
    std::string name;
    bool matrix = false;
    int64_t shape[2] = {0, 0};
    int32_t rank = 1;
    ggml_tensor *EncDecBlockWeights::*member = nullptr;
};

// Every tensor of block `index` under prefix_format (with one %d), in member
// order; the slots a family has not (k biases) are left out.
std::vector<EncDecTensorSpec> encdec_block_tensors(const char *prefix_format, int32_t index, const EncDecNames &names,
                                                   int64_t E, int64_t F);

// The decoder's token and position embeddings and their norm, over a record
// with the members token_emb, pos_enc, emb_norm_w and emb_norm_b and the
// family's extents Width, Vocab and Positions. The token rows are gathered:
// their type must have a kernel.
template <class Record, int32_t Width, int32_t Vocab, int32_t Positions>
constexpr TensorRow kEncDecEmbedding[] = {
    AURALITH_TENSOR_ROW(Record, token_emb, "dec.embed.token.weight", matrix, Sym{Width}, Sym{Vocab}),
    AURALITH_TENSOR_ROW(Record, pos_enc, "dec.embed.pos_enc", f32, Sym{Width}, Sym{Positions}),
    AURALITH_TENSOR_ROW(Record, emb_norm_w, "dec.embed.norm.weight", f32, Sym{Width}),
    AURALITH_TENSOR_ROW(Record, emb_norm_b, "dec.embed.norm.bias", f32, Sym{Width}),
};

// Binds every block's tensors through the family's binder, in table order;
// false once one is missing or ill-shaped.
template <class Block>
bool bind_encdec_blocks(TensorBinder &bind, std::vector<Block> &blocks, const char *prefix_format,
                        const EncDecNames &names, int64_t E, int64_t F) {
    for (size_t i = 0; i < blocks.size() && !bind.failed(); ++i) {
        for (const EncDecTensorSpec &t : encdec_block_tensors(prefix_format, int32_t(i), names, E, F)) {
            const WeightKind kind = t.matrix ? WeightKind::matrix : WeightKind::f32;
            blocks[i].*t.member =
                t.rank == 2 ? bind.get(t.name, kind, {t.shape[0], t.shape[1]}) : bind.get(t.name, kind, {t.shape[0]});
        }
    }
    return !bind.failed();
}

// The token embedding "dec.embed.token.weight", two-dimensional and width
// wide, with vocab rows when vocab > 0 (then a wrong shape is reported whole,
// "[a,b] expected [w,v]"; else the width alone, "ne[0]=a, expected w");
// 4 with "<owner>: ..." on a refusal.
auralith_status bind_token_embedding(ggml_context *ctx, int64_t width, int64_t vocab, const char *owner,
                                     ggml_tensor *&out);

// The decoder once its token embedding's shape is checked: the embedding rows, n_layers blocks named
// by prefix_format, then the family's head table; the binder's status.
template <int32_t Width, int32_t Vocab, int32_t Positions, class Record, class Block, size_t N>
auralith_status bind_encdec_decoder(TensorBinder &bind, Record &record, std::vector<Block> &blocks, int32_t n_layers,
                                    const char *prefix_format, const EncDecNames &names, int64_t E, int64_t F,
                                    const TensorRow (&head)[N]) {
    bind.bind(record, kEncDecEmbedding<Record, Width, Vocab, Positions>);
    blocks.assign(size_t(n_layers), {});
    bind_encdec_blocks(bind, blocks, prefix_format, names, E, F);
    bind.bind(record, head);
    return bind.status();
}

// Fills every block's self_qkv_w and self_qkv_b: one step then makes one
// product where it made three, over the same weight rows (a missing key bias
// becomes zeros). The copies live in a buffer of the set's primary backend
// that the storage owns; the mapped pages of the three originals go back to
// the system. A block whose three weights differ in type or shape is left
// apart. The graphs use the fused product wherever it is set.
auralith_status encdec_fuse_self_qkv(const BackendSet &set, std::vector<EncDecBlockWeights> &blocks, const char *name,
                                     load_common::WeightStorage &storage);

// The weights a family's repacking step takes from the blocks: the fused
// products in place of the three they replace. Appended last: while the step
// product is on, the weights of a step follow a null slot, which leaves them
// unpacked.
void encdec_product_slots(std::vector<EncDecBlockWeights> &blocks, std::vector<ggml_tensor **> &out);

// Loads after this leave the projections apart (for the benchmarks and the
// tests that hold the two forms side by side).
void encdec_keep_qkv_apart(bool apart);

// The decoder around the blocks; a null norm or bias is left out.
struct EncDecDecoderWeights {
    ggml_tensor *token_emb = nullptr;  // [E, V], also the tied head
    ggml_tensor *pos_emb = nullptr;    // [E, positions]
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    const std::vector<EncDecBlockWeights> *blocks = nullptr;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    ggml_tensor *head_bias = nullptr;
    ggml_tensor *head_w = nullptr;  // [E, V]; null: the head is tied to token_emb
};

// silu_gated: fc1 gives [value; gate] and the product is silu(gate) * value.
enum class FfnActivation : uint8_t { relu, silu, gelu_erf, silu_gated };

struct EncDecShape {
    int64_t width = 0;  // E, one cache row
    int64_t heads = 0;
    FfnActivation activation = FfnActivation::relu;
    bool flash = true;
    // Rotary positions on the self-attention's queries and keys (mode 0,
    // adjacent pairs) over the first n_rot dimensions of a head; 0: none.
    int32_t n_rot = 0;
    float rope_theta = 10000.0f;
    // Heads zero-padded to this width inside the attention (the scale stays
    // that of the real width); 0 or the real width: no padding.
    int64_t head_dim_padded = 0;
};

// n_rot of a head of hd values: hd * factor truncated, made even.
int32_t encdec_rotary_dims(int64_t hd, float factor);
// hd rounded up to a multiple of `multiple` (hd itself when multiple < 1).
int64_t encdec_padded_head_dim(int64_t hd, int32_t multiple);

// A pre-norm encoder layer of the raw-sample families: weight-only norms,
// self-attention without biases, a GELU feed-forward with biases.
struct EncDecEncoderLayer {
    ggml_tensor *norm_attn_w = nullptr;
    ggml_tensor *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *out_w = nullptr;  // [E, H], [H, E]
    ggml_tensor *norm_ffn_w = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};
// The layer's tensors under its block prefix, over the family's extents
// Width (E), Heads (H, the heads' total width) and Ffn.
template <int32_t Width, int32_t Heads, int32_t Ffn>
constexpr TensorRow kEncDecEncoderLayer[] = {
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, norm_attn_w, "norm_attn.weight", f32, Sym{Width}),
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, q_w, "attn.q.weight", matrix, Sym{Width}, Sym{Heads}),
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, k_w, "attn.k.weight", matrix, Sym{Width}, Sym{Heads}),
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, v_w, "attn.v.weight", matrix, Sym{Width}, Sym{Heads}),
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, out_w, "attn.out.weight", matrix, Sym{Heads}, Sym{Width}),
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, norm_ffn_w, "norm_ffn.weight", f32, Sym{Width}),
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, fc1_w, "ffn.fc1.weight", matrix, Sym{Width}, Sym{Ffn}),
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, fc1_b, "ffn.fc1.bias", f32, Sym{Ffn}),
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, fc2_w, "ffn.fc2.weight", matrix, Sym{Ffn}, Sym{Width}),
    AURALITH_TENSOR_ROW(EncDecEncoderLayer, fc2_b, "ffn.fc2.bias", f32, Sym{Width}),
};
// Binds n layers named by prefix_format (one %d) through the binder.
template <size_t N>
bool bind_encdec_encoder_layers(TensorBinder &bind, std::vector<EncDecEncoderLayer> &layers, int32_t n,
                                const char *prefix_format, const TensorRow (&rows)[N]) {
    layers.assign(size_t(n), {});
    for (int32_t i = 0; i < n && !bind.failed(); ++i) bind.bind(layers[size_t(i)], rows, prefix_format, i);
    return !bind.failed();
}

// x [E, m] through the layer: attention over the m frames with the shape's
// heads (its width the heads' total H), rotary positions pos (or none) and
// an F16 mask [m, m] (or none).
ggml_tensor *encdec_encoder_layer(ggml_context *ctx, ggml_tensor *x, const EncDecEncoderLayer &l, ggml_tensor *pos,
                                  ggml_tensor *mask, const EncDecShape &shape);

// The layers over x and the final norm: layer i with positions pos (or
// none) and mask_of(i) (or none when mask_of is empty), its output named
// "enc.block.<i>.out", marked for dumps and kept in outs; the norm named
// "enc.final" and set as an output.
ggml_tensor *encdec_encoder_stack(ggml_context *ctx, ggml_tensor *x, const std::vector<EncDecEncoderLayer> &layers,
                                  ggml_tensor *pos, const std::function<ggml_tensor *(size_t layer)> &mask_of,
                                  const EncDecShape &shape, ggml_tensor *final_norm_w,
                                  std::vector<ggml_tensor *> &outs);
// A graph of `nodes` over out with the stages marked for dumps expanded
// first; null after "<owner> encoder: ggml_new_graph_custom failed".
ggml_cgraph *encdec_encoder_graph_over(ggml_context *ctx, size_t nodes, const std::vector<ggml_tensor *> &stages,
                                       ggml_tensor *out, const char *owner);

// Rotary positions (the shape's n_rot, mode 0) on x [E, m]: pos holds m
// positions; x itself when the shape rotates nothing. Returns [E, m].
ggml_tensor *encdec_rotate(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos, const EncDecShape &shape);
// attend() with the heads zero-padded to the shape's padded width and cut
// back after: q [hd, n_q, heads, B], k and v [hd, n_kv, heads, B]; [E, n_q * B].
ggml_tensor *encdec_attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                           const EncDecShape &shape);

// Where one block's attention reads and writes for T tokens of S sequences.
struct EncDecAttend {
    int64_t n_tokens = 1;  // T per sequence
    int64_t n_seqs = 1;    // S, at most the cache's n_seq
    // New self keys and values go to rows n_past .. n_past + T - 1 of a
    // single sequence, or with `rows` (I64 [T, S]) to the rows it names.
    int32_t n_past = 0;
    ggml_tensor *rows = nullptr;
    int64_t n_kv = 0;                   // self rows attended per sequence
    ggml_tensor *self_mask = nullptr;   // null: every attended row open
    int64_t n_cross = 0;                // cross rows attended per sequence
    ggml_tensor *cross_mask = nullptr;  // null: every attended row open
    // The T * S positions of the new tokens, for a shape with rotary positions.
    ggml_tensor *positions = nullptr;
};

// The inputs of a pass over n tokens of one sequence attending n_kv rows:
// "dec.token_ids" and "dec.pos_ids" (I32 [n]) and, for more than one token,
// "dec.causal_mask" (F32 [n_kv, n]); mask is that mask as the attention
// takes it (cast to F16 when f16_mask), null for one token.
struct EncDecPassInputs {
    ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *causal_mask = nullptr, *mask = nullptr;
};
EncDecPassInputs encdec_pass_inputs(ggml_context *ctx, int64_t n, int64_t n_kv, bool f16_mask);

// A run of n_tokens tokens of one sequence written from row n_past.
EncDecAttend encdec_tokens_attend(int64_t n_tokens, int32_t n_past, int64_t n_kv, ggml_tensor *self_mask,
                                  int64_t n_cross, ggml_tensor *cross_mask);

// 1 / sqrt(E / heads).
float encdec_scale(const EncDecShape &shape);

// Token and position embeddings of ids and positions, summed and normed when
// the decoder has an embedding norm; a decoder without a position table takes
// the token rows alone. The parts go to token and pos when given.
ggml_tensor *encdec_embed(ggml_context *ctx, const EncDecDecoderWeights &d, ggml_tensor *ids, ggml_tensor *pos,
                          ggml_tensor **token = nullptr, ggml_tensor **position = nullptr);

// x + self-attention of LN(x; norm_self), the new rows written through graph first.
ggml_tensor *encdec_self_attention(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const EncDecBlockWeights &b,
                                   const KvCache &cache, int32_t layer, const EncDecShape &shape,
                                   const EncDecAttend &at);
// x + cross-attention of LN(x; norm_cross) over the layer's cross rows.
ggml_tensor *encdec_cross_attention(ggml_context *ctx, ggml_tensor *x, const EncDecBlockWeights &b,
                                    const KvCache &cache, int32_t layer, const EncDecShape &shape,
                                    const EncDecAttend &at);
// x + fc2(activation(fc1(LN(x; norm_ffn)))).
ggml_tensor *encdec_ffn(ggml_context *ctx, ggml_tensor *x, const EncDecBlockWeights &b, const EncDecShape &shape);
// The three in order.
ggml_tensor *encdec_block(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const EncDecBlockWeights &b,
                          const KvCache &cache, int32_t layer, const EncDecShape &shape, const EncDecAttend &at);
// Final norm and the head (+ bias): [E, n] -> [V, n]; the normed input to before.
ggml_tensor *encdec_head(ggml_context *ctx, const EncDecDecoderWeights &d, ggml_tensor *x,
                         ggml_tensor **before = nullptr);

// Projects enc ([E, T, S], T at most the cache's n_cross, S at most its n_seq)
// into every layer's cross rows: the copies are added to graph.
void encdec_cross_kv(ggml_context *ctx, ggml_cgraph *graph, const std::vector<EncDecBlockWeights> &blocks,
                     const KvCache &cache, ggml_tensor *enc);
// The graph of that for one utterance: input "dec.encoder_out" ([width,
// t_enc], into *encoder_out) on a graph of nodes; null after a logged
// "<owner> cross_kv: ..." refusal.
ggml_cgraph *encdec_cross_kv_graph(ggml_context *ctx, const char *owner, const std::vector<EncDecBlockWeights> &blocks,
                                   const KvCache &cache, int64_t width, int32_t t_enc, size_t nodes,
                                   ggml_tensor **encoder_out);

// The same for n utterances padded to t_max frames: input "dec.encoder_out"
// [width, t_max, n]; null (no line) unless t_max is the cache's cross
// capacity and n fits its sequences.
ggml_cgraph *encdec_batched_cross_kv_graph(ggml_context *ctx, const std::vector<EncDecBlockWeights> &blocks,
                                           const KvCache &cache, int64_t width, int32_t t_max, int32_t n, size_t nodes,
                                           ggml_tensor **encoder_out);

// A one-token step of one sequence over max_n_kv self rows and n_cross cross
// rows: inputs "step.token_id", "step.pos_id" (I32 [1]), "step.kv_idx" (I64
// [1]), "step.mask" (F16 [max_n_kv, 1]) and, when cross_masked,
// "step.cross_mask" (F32 [n_cross, 1]); output the argmax "step.argmax" or
// the logits "step.logits_raw". Refusals are logged as "<owner> step: ...".
struct EncDecStep {
    ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *cross_mask = nullptr;
    ggml_tensor *argmax = nullptr, *logits = nullptr;
    int32_t max_n_kv = 0;
    ggml_cgraph *graph = nullptr;
};
EncDecStep encdec_step_graph(ggml_context *ctx, const EncDecDecoderWeights &d, const EncDecShape &shape,
                             const KvCache &cache, int32_t max_n_kv, int32_t n_cross, bool cross_masked, size_t nodes,
                             bool argmax, const char *owner);

// A one-token step for n sequences over n_kv self rows and n_cross cross rows
// of each: inputs "step.token_ids", "step.pos_ids" (I32 [n]), "step.kv_idx"
// (I64 [1, n]), "step.self_mask" (F16 [n_kv, 1, 1, n]), "step.cross_mask"
// (F16 [n_cross, 1, 1, n]); output the argmax (I32 [n]) or the logits
// ([V, n]). Null graph when the geometry does not fit the cache; without
// the flash path "<owner> step(batched): requires flash path" is logged.
struct EncDecBatchedStep {
    ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *kv_idx = nullptr;
    ggml_tensor *self_mask = nullptr, *cross_mask = nullptr;
    ggml_tensor *argmax = nullptr, *logits = nullptr;
    int32_t n_kv = 0, n = 0;
    ggml_cgraph *graph = nullptr;
};
EncDecBatchedStep encdec_batched_step_graph(ggml_context *ctx, const EncDecDecoderWeights &d, const EncDecShape &shape,
                                            const KvCache &cache, int32_t n_kv, int32_t n_cross, int32_t n,
                                            size_t nodes, bool argmax, const char *owner);

// The decoder's stages of a debug dump, in order; the embedding's name and
// the stage words that differ between families are given.
struct EncDecDumps {
    const ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed = nullptr;
    const char *embed_name = "", *embed_stage = "";
    const std::vector<ggml_tensor *> *blocks = nullptr;
    const ggml_tensor *before_head = nullptr;
    const char *before_head_stage = "";
    const ggml_tensor *logits_raw = nullptr, *logits = nullptr;
};
void encdec_dump_stages(const EncDecDumps &d);

}  // namespace auralith
