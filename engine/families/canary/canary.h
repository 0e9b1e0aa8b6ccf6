// The canary family: a FastConformer encoder over 128 log-mel bins and a
// pre-norm transformer decoder with learned positions, cross-attention and a
// ReLU or SiLU feed-forward, prompted by special tokens to transcribe or
// translate and decoded greedily.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "audio/mel_frontend.h"
#include "blocks/encdec_decoder.h"
#include "blocks/fastconformer.h"
#include "blocks/subsampling.h"
#include "decode/encdec_decode.h"
#include "decode/encdec_run.h"
#include "decode/kv_cache.h"
#include "model/encdec_hparams.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"

namespace auralith::canary {

// Nodes and leaves per block, measured on the widest graphs (the encoder with
// its debug outputs, the prompt graph with its named layers) with room to spare.
constexpr GraphSize kEncoderGraph = {1024, 256, 128};
constexpr GraphSize kDecoderGraph = {1024, 160, 64};

// The ids the "canary2" prompt holds besides the prefix (one more with a
// single SentencePiece model: the word-start piece).
constexpr int32_t kCanary2PromptIds = 9;

// The front-end settings and the shared sizes come first.
struct CanaryHParams : EncDecHParams {
    int32_t enc_d_model = 0;
    int32_t enc_d_ff = 0;
    int32_t dec_d_model = 0;
    int32_t dec_d_ff = 0;
    int32_t max_position = 0;
    int32_t vocab_size = 0;
    bool pre_ln = true;
    bool learn_positional_encodings = false;
    bool encoder_decoder_proj = false;
    std::string prompt_format;
    bool single_sp = false;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets, lang_sizes;
    int32_t bos_id = -1, eos_id = -1;
    // Special ids, in reading order; -1 when absent.
    int32_t startoftranscript_id = -1, endoftext_id = -1, pad_id = -1, startofcontext_id = -1, nospeech_id = -1;
    int32_t pnc_id = -1, nopnc_id = -1, itn_id = -1, noitn_id = -1, timestamp_id = -1, notimestamp_id = -1;
    int32_t diarize_id = -1, nodiarize_id = -1, spkchange_id = -1, audioseparator_id = -1;
    int32_t transcribe_id = -1, translate_id = -1;
    std::vector<std::string> languages;
    std::vector<int32_t> language_ids;
    std::vector<std::string> translation_pairs;
};

struct CanaryTensors {
    SubsamplingWeights pre_encode;
    std::vector<FastConformerLayer> enc_layers;  // the two folded slots filled at load
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    ggml_tensor *token_emb = nullptr;
    ggml_tensor *pos_enc = nullptr;
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<EncDecBlockWeights> dec_layers;
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
    ggml_tensor *head_w = nullptr, *head_b = nullptr;
};

// The weights, backends and front end are the shared record's.
struct CanaryModel : TokenizedModel {
    CanaryHParams hparams;
    CanaryTensors tensors;
    MelFrontend &mel = frontend;  // the name the family's tests read it by
};

// The decoder's self and cross caches, rows of dec_d_model values: the
// engine's encoder-decoder cache, whose layout is layer, sequence, row.
using CanaryKvCache = KvCache;

struct CanarySession : EncDecSession {
    // The names the family's tests read the shared members by.
    std::vector<float> &mel_host = features;
    bool &enc_flash_attn = encoder_flash;
    bool &dec_flash_attn = decoder_flash;
};

// Loading.
auralith_status canary_read_hparams(const gguf_context *ctx, CanaryHParams &hp);
auralith_status canary_read_required_special_id(const gguf_context *ctx, const char *key, int32_t &out);
auralith_status canary_read_optional_special_id(const gguf_context *ctx, const char *key, int32_t &out);
auralith_status canary_load_tensors(ggml_context *ctx, const CanaryHParams &hp, CanaryTensors &t);
void canary_init_capabilities(CanaryModel &m);

// Sessions and caches (kv_type 0 F32, 1 F16).
InitContextHook init_context;
bool canary_kv_init_single(CanaryKvCache &kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                           int32_t n_layers, int32_t kv_type);
bool canary_kv_init(CanaryKvCache &kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                    int32_t n_layers, int32_t n_seq, int32_t kv_type);

// Graphs. Builders only add nodes and name the inputs; absent members mean failure.
struct CanaryEncoderGraph {
    ggml_tensor *mel_in = nullptr, *pos_emb_in = nullptr, *out = nullptr;
    ggml_tensor *pre_encode_out = nullptr, *block0_out = nullptr, *mid_block_out = nullptr;
    ggml_tensor *last_block_out = nullptr, *native_out = nullptr, *proj_out = nullptr;
    ggml_cgraph *graph = nullptr;
};

// The prompt graph and the single-sequence cross-KV graph.
struct CanaryDecoderGraph {
    ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *causal_mask = nullptr, *encoder_out = nullptr;
    ggml_tensor *logits = nullptr, *argmax = nullptr;
    ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed_norm = nullptr;
    std::vector<ggml_tensor *> self_attn_out, cross_attn_out, ffn_out;  // the named layers only
    ggml_tensor *out_before_head = nullptr, *logits_raw = nullptr;
    ggml_cgraph *graph = nullptr;
};

using CanaryStepGraph = EncDecStep;
using CanaryBatchedStepGraph = EncDecBatchedStep;

EncDecDecoderWeights canary_decoder_weights(const CanaryTensors &t);
EncDecShape canary_decoder_shape(const CanaryHParams &hp, bool flash);
size_t canary_graph_nodes(const CanaryHParams &hp);

CanaryEncoderGraph canary_encoder_graph(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                        int32_t n_mel_frames, int32_t flash_kv_type, bool enc_flash_attn,
                                        const char *backend_name);
CanaryDecoderGraph build_cross_kv_graph(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                        const CanaryKvCache &kv, int32_t t_enc);
CanaryDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                          const CanaryKvCache &kv, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                          bool want_argmax, bool dec_flash_attn);
CanaryStepGraph build_step_graph(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                 const CanaryKvCache &kv, int32_t max_n_kv, int32_t t_enc, bool dec_flash_attn);
CanaryDecoderGraph canary_cross_kv_graph_batched(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                                 const CanaryKvCache &kv, int32_t t_enc, int32_t n_seq);
CanaryBatchedStepGraph canary_batched_step_graph(ggml_context *ctx, const CanaryTensors &t, const CanaryHParams &hp,
                                                 const CanaryKvCache &kv, int32_t n_kv, int32_t t_enc, int32_t n_seq,
                                                 bool dec_flash_attn);

// Encoder frames estimated from mel frames: halved with rounding up log2(f)
// times for a power-of-two factor, else frames / f.
int32_t canary_encoder_length(int32_t frames, int32_t factor);

// Prompts and the run checks.
struct CanaryTask {
    std::string source, target;  // language codes
    int32_t source_id = -1, target_id = -1;
    const char *task = "asr";  // or "translate"
    bool pnc = true;
};
// 0, or 10 (logged when log is set) for an unsupported language or pair.
auralith_status canary_resolve_task(const CanaryModel &m, const auralith_run_params *params, bool log, CanaryTask &out);
auralith_status canary_tokenize_prefix(const CanaryModel &m, const char *prefix, const std::string &language,
                                       std::vector<int32_t> &ids);
bool canary_pair_advertised(const CanaryHParams &hp, const std::string &source, const std::string &target);
std::vector<int32_t> canary_prompt_tokens(const CanaryHParams &hp, int32_t source_id, int32_t target_id,
                                          const char *task, bool pnc);
std::vector<int32_t> canary2_prompt_tokens(const CanaryModel &m, const CanaryHParams &hp, int32_t source_id,
                                           int32_t target_id, bool pnc, const std::vector<int32_t> &prefix);
// max_position (1024 when not positive), lowered to a positive smaller n_ctx.
int32_t canary_decoder_context(const CanaryHParams &hp, int32_t n_ctx);
// 1 with the message when a prompt of n ids does not fit the context.
auralith_status canary_check_prompt_fits(int32_t n, int32_t context);
PreRunHook pre_run;

// The encoder over one utterance's features into host (d_model x T floats).
auralith_status canary_encode(CanarySession &s, const CanaryModel &m, const float *feats, int32_t frames, bool dumping,
                              const char *who, std::vector<float> &host, int64_t &encoder_us);
// One graph step's sizes for the model's depth, in a header context of at least floor_mib MiB.
StepPlan canary_step_plan(const CanaryModel &m, size_t floor_mib, int64_t extent, int32_t line);
// The ids that make the text: all with keep_special, else those neither unknown nor control.
std::vector<int32_t> canary_text_ids(const CanaryModel &m, const std::vector<int32_t> &ids, bool keep_special);

// Runs.
RunHook run;
RunBatchHook run_batch;

#ifdef AURALITH_TEST_SEAMS
// Tests only: treat every backend as a device backend, so that the fixed step
// graph and the lock-step batched decoder run on the CPU.
void force_device_paths_for_test(bool on);
#endif

}  // namespace auralith::canary
