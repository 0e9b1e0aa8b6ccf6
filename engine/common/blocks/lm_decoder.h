// A causal language-model decoder as the speech families carry it in their
// model files: hyper-parameters under the family's key prefix, the dec.*
// tensors, and the prompt and step graphs over the shared blocks, with audio
// frames standing in for the prompt's placeholder tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "auralith.h"
#include "blocks/causal_lm.h"
#include "decode/kv_cache.h"
#include "decode/lm_batch.h"
#include "ggml.h"
#include "runtime/backend_set.h"
#include "runtime/graph_step.h"
#include "runtime/weights.h"

struct gguf_context;

namespace auralith {
struct FamilyModel;
struct ModelFile;
}  // namespace auralith

namespace auralith {

// dec.output.weight: looked up when present (the token table otherwise),
// required, or never looked up (the token table always).
enum class LmHead : uint8_t { optional, required, tied };
// Per-head query and key norms: in every layer or none, in every layer, never.
enum class LmQkNorm : uint8_t { optional, required, none };

// The stages a family's decoder dumps carry (null: the dump's own name), and
// the name and stage of the eighth step's logits (the step at the prompt's
// length + 7; not dumped without a name).
struct LmDumpStages {
    const char *token_emb = nullptr;
    const char *audio_injected = nullptr;
    const char *first_block = nullptr;
    const char *mid_block = nullptr;
    const char *last_block = nullptr;
    const char *out_before_head = nullptr;
    const char *logits = nullptr;
    const char *step_logits = nullptr;
    const char *step_logits_stage = nullptr;
};

// What a family calls its decoder's keys and tensors. Key names follow
// key_prefix; a null scale key is not read (scale 1).
struct LmDecoderNames {
    const char *owner = "lm";
    const char *key_prefix = "";
    const char *n_layers = "n_layers";
    const char *hidden = "hidden_size";
    const char *intermediate = "intermediate_size";
    const char *n_heads = "n_heads";
    const char *n_kv_heads = "n_kv_heads";
    const char *head_dim = "head_dim";
    const char *max_positions = "max_position_embeddings";
    const char *vocab = "vocab_size";
    const char *rms_eps = "rms_norm_eps";
    const char *rope_theta = "rope_theta";
    const char *embedding_multiplier = nullptr;
    const char *logits_scaling = nullptr;  // the logits are divided by it
    const char *attention_multiplier = nullptr;
    const char *residual_multiplier = nullptr;

    const char *token_embd = "dec.token_embd.weight";
    const char *output_norm = "dec.output_norm.weight";
    const char *output = "dec.output.weight";
    const char *block = "dec.blocks.%d.";
    const char *attn_norm = "norm_attn.weight";
    const char *ffn_norm = "norm_ffn.weight";
    const char *q = "attn.q.weight";
    const char *k = "attn.k.weight";
    const char *v = "attn.v.weight";
    const char *o = "attn.o.weight";
    const char *q_norm = "attn.q_norm.weight";
    const char *k_norm = "attn.k_norm.weight";
    const char *gate = "ffn.gate.weight";
    const char *up = "ffn.up.weight";
    const char *down = "ffn.down.weight";
    LmHead head = LmHead::optional;
    LmQkNorm qk_norm = LmQkNorm::optional;
    // The token table in any type the library computes with, not only the
    // matrices' types.
    bool token_embd_any_type = false;

    // Graph inputs, outputs and dump points are named after this prefix
    // ("dec.input_ids", "dec.block.0.out"); the prompt's logits as logits.
    const char *graph = "dec.";
    const char *logits = "logits";
    LmDumpStages dump;
};

// A decoder whose head is its token table and whose every layer has query
// and key norms, its keys under key_prefix, its tensors named as above.
LmDecoderNames lm_tied_qk_norm_names(const char *owner, const char *key_prefix);
// The four scale keys of the Granite decoders, under their own names.
void use_granite_scales(LmDecoderNames &names);

// The stack the graphs are sized for; a deeper file is refused at load.
constexpr GraphSize kLmDecoderGraph = {256, 64, 256};

struct LmDecoderHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t intermediate = 0;
    int32_t vocab = 0;
    int32_t max_positions = 0;
    LmAttnParams attn;  // n_ctx_orig is max_positions
    float embedding_scale = 1.0f;
    float logits_scale = 1.0f;
};

// The block's weights (its packed gate_up made by lm_decoder_prepare) and
// the two halves the file holds.
struct LmDecoderLayer {
    LmBlockWeights w;
    ggml_tensor *gate = nullptr, *up = nullptr;
};

struct LmDecoder {
    LmDecoderNames names;
    LmDecoderHParams hp;
    ggml_tensor *token_embd = nullptr;
    ggml_tensor *output_norm = nullptr;
    ggml_tensor *output = nullptr;  // the token table when tied
    std::vector<LmDecoderLayer> layers;
    PackedWeights packed;
    ggml_context *promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
};

// The keys in the table's order and their checks; 4 with one line naming the
// owner and the key or value at fault (also for a stack deeper than graph).
auralith_status lm_read_hparams(const gguf_context *gguf, const LmDecoderNames &names, const GraphSize &graph,
                                LmDecoderHParams &hp);

// Binds every dec.* tensor with its type and shape checked; 4 on the first
// misfit.
auralith_status lm_bind_tensors(ggml_context *weights, const LmDecoderNames &names, const LmDecoderHParams &hp,
                                LmDecoder &dec);

// Both of the above into dec.
auralith_status lm_decoder_load(const gguf_context *gguf, ggml_context *weights, const LmDecoderNames &names,
                                const GraphSize &graph, LmDecoder &dec);

// After the weights have data: on a CPU primary backend the BF16 matrices
// become F32 copies (storage, when given, gives the mapped originals back),
// then gate and up are packed. 7 when memory runs out.
auralith_status lm_decoder_prepare(const BackendSet &set, const load_common::WeightStorage *storage, LmDecoder &dec);

void lm_decoder_free(LmDecoder &dec);

// A family's load from its own tensors on: the dec.* tensors bound, every
// layer's gate and up of one type (4 with "<owner>: ffn gate/up dtype
// mismatch at layer <i> (<a> vs <b>)"), the weights placed on the backends
// the parameters ask for (tensor_meta freed), then lm_decoder_prepare.
auralith_status lm_decoder_place(FamilyModel &m, const ModelFile *file, gguf_context *&tensor_meta,
                                 const auralith_model_params *params, LmDecoder &dec);

// Audio frames reach the first block either concatenated between the text
// embeddings, or laid over them where a keep mask is 0; both give the same
// bits.
enum class LmInject : uint8_t { concat, overlay };

// A run of audio placeholders: tokens first .. first + count - 1.
struct LmAudioSpan {
    int32_t first = 0;
    int32_t count = 0;
};

// Runs ascending and apart, each inside tokens 0 .. T - 1, n_audio frames in all.
bool lm_spans_fit(const std::vector<LmAudioSpan> &spans, int64_t T, int64_t n_audio);

// One prompt pass of T tokens after n_past cached ones, attending to n_kv
// rows; a whole pass (n_past 0) writes rows 0..T-1 and attends to them. The
// audio stands at tokens audio_first .. audio_first + n_audio - 1 of the pass,
// or, when spans is not empty, in its runs (ascending, n_audio frames in all).
struct LmPassShape {
    int32_t T = 0;
    int32_t n_past = 0;
    int32_t n_kv = 0;
    int32_t audio_first = 0;
    int32_t n_audio = 0;
    bool whole = false;
    bool flash = true;
    LmInject inject = LmInject::concat;
    std::vector<LmAudioSpan> spans;
};

struct LmPassGraph {
    ggml_tensor *token_ids = nullptr;  // I32 [T]
    ggml_tensor *positions = nullptr;  // I32 [T]
    ggml_tensor *mask = nullptr;       // F16 [n_kv, T]
    ggml_tensor *kv_idx = nullptr;     // I64 [T]; none in a whole pass
    ggml_tensor *audio = nullptr;      // concat: F32 [hidden, n_audio]
    ggml_tensor *overlay = nullptr;    // overlay: F32 [hidden, T]
    ggml_tensor *keep = nullptr;       // overlay: F32 [1, T]
    ggml_tensor *logits = nullptr;     // F32 [vocab] of the last token
    ggml_tensor *argmax = nullptr;     // I32 [1]
    ggml_cgraph *graph = nullptr;
};

// Graph nodes of the decoder's graphs.
size_t lm_graph_nodes(const LmDecoder &dec);

// A graph of one pass, one token through block_step for T = 1; an empty
// record after a level-3 line when the shape does not fit.
LmPassGraph lm_pass_graph(ggml_context *ctx, const LmDecoder &dec, KvCache &cache, const LmPassShape &shape);

// n_batch prompts padded to T tokens, audio laid over the embeddings (flash
// attention only).
struct LmBatchPrefillGraph {
    ggml_tensor *token_ids = nullptr;  // I32 [T, n_batch]
    ggml_tensor *overlay = nullptr;    // F32 [hidden, T * n_batch]
    ggml_tensor *keep = nullptr;       // F32 [1, T * n_batch]
    ggml_tensor *positions = nullptr;  // I32 [T, n_batch]
    ggml_tensor *mask = nullptr;       // F16 [T, T]
    ggml_tensor *kv_idx = nullptr;     // I64 [T, n_batch]
    ggml_tensor *last = nullptr;       // I32 [n_batch]: each prompt's last token
    ggml_tensor *argmax = nullptr;     // I32 [n_batch]
    ggml_cgraph *graph = nullptr;
};
LmBatchPrefillGraph lm_batch_prefill_graph(ggml_context *ctx, const LmDecoder &dec, KvCache &cache, int32_t T,
                                           int32_t n_batch);

// The step graph lm_batched_decode drives, over n_kv rows of every sequence.
LmStepIO lm_batch_step_graph(ggml_context *ctx, const LmDecoder &dec, KvCache &cache, int32_t n_kv, int32_t n_batch);

}  // namespace auralith
