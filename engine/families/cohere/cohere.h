// The cohere_asr family: a conformer encoder over 128 log-mel bands and a
// pre-norm transformer decoder with self- and cross-attention, decoded greedily.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "audio/mel_frontend.h"
#include "blocks/conformer.h"
#include "blocks/encdec_decoder.h"
#include "blocks/fastconformer_encoder.h"
#include "blocks/subsampling.h"
#include "decode/encdec_decode.h"
#include "decode/encdec_run.h"
#include "decode/kv_cache.h"
#include "model/encdec_hparams.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"

namespace auralith::cohere {

// The fixed prompt: word mark, context, transcript, emotion, two language
// pieces, punctuation, no normalisation, no timestamps, no diarization.
constexpr int32_t kPromptLength = 10;

// Nodes and leaves per block, measured on the widest graphs (the encoder with
// its debug outputs, the prompt graph with its dumps) with room to spare.
constexpr GraphSize kEncoderGraph = {1024, 256, 128};
constexpr GraphSize kDecoderGraph = {1024, 160, 64};

// The encoder block kept for the dumps beside the first and the last.
constexpr FastConformerMid kEncoderMid = FastConformerMid::BeforeHalf;

// The front-end settings and the shared sizes come first.
struct CohereHParams : EncDecHParams {
    int32_t d_model = 0;
    int32_t d_ff = 0;
    int32_t hidden = 0;
    int32_t inner = 0;
    int32_t max_seq_len = 0;
    int32_t decoder_start_id = 0;
    bool log_softmax = true;
    bool tied_weights = true;
};

struct CohereEncoderBlockWeights {
    ConformerLayerWeights layer;
    ggml_tensor *bn_weight = nullptr, *bn_bias = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
};

using CohereDecoderBlockWeights = EncDecBlockWeights;

struct CohereWeights {
    SubsamplingWeights pre_encode;
    std::vector<CohereEncoderBlockWeights> enc_blocks;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    ggml_tensor *token_emb = nullptr;
    ggml_tensor *pos_enc = nullptr;
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<CohereDecoderBlockWeights> dec_blocks;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    ggml_tensor *head_bias = nullptr;
};

// The decoder's weights as the shared builders read them.
EncDecDecoderWeights cohere_decoder_weights(const CohereWeights &w);
EncDecShape cohere_decoder_shape(const CohereHParams &hp, bool flash);

// The weights, backends and front end are the shared record's.
struct CohereModel : TokenizedModel {
    ~CohereModel() override;  // destroy_cohere_model

    CohereHParams hp;
    int32_t vocab_size = 0;
    int32_t decoder_start_id = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    CohereWeights w;
    ggml_context *pos_bias_ctx = nullptr;
    ggml_backend_buffer_t pos_bias_buffer = nullptr;
};

// The decoder's self and cross caches (rows of hidden values); n_cross is the
// cross capacity in encoder frames per sequence.
using CohereKvCache = KvCache;

struct CohereSession : EncDecSession {};

// Loading.
auralith_status cohere_read_hparams(const gguf_context *ctx, CohereHParams &hp);
auralith_status cohere_load_tensors(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w);

// Sessions and caches.
InitContextHook init_context;
bool cohere_kv_init_single(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                           int32_t n_layers, int32_t kv_type);
bool cohere_kv_init(CohereKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                    int32_t n_layers, int32_t n_seq, int32_t kv_type);
void cohere_kv_release(CohereKvCache &cache);

// Graphs. Builders only add nodes and name the inputs; absent members mean failure.
struct EncoderGraph {
    ggml_tensor *mel_in = nullptr;
    ggml_tensor *pos_in = nullptr;
    ggml_tensor *out = nullptr;
    ggml_tensor *pre_encode = nullptr;
    ggml_tensor *block0 = nullptr;
    ggml_tensor *block_mid = nullptr;
    ggml_tensor *block_last = nullptr;
    ggml_tensor *final_out = nullptr;
    ggml_cgraph *graph = nullptr;
};

struct CrossKvGraph {
    ggml_tensor *enc_in = nullptr;
    ggml_cgraph *graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor *token_ids = nullptr;
    ggml_tensor *pos_ids = nullptr;
    ggml_tensor *causal_mask = nullptr;
    ggml_tensor *logits = nullptr;
    ggml_tensor *argmax = nullptr;
    ggml_tensor *token_emb = nullptr;
    ggml_tensor *pos_emb = nullptr;
    ggml_tensor *embed_norm = nullptr;
    std::vector<ggml_tensor *> layer_out;
    ggml_tensor *before_head = nullptr;
    ggml_tensor *logits_raw = nullptr;
    ggml_cgraph *graph = nullptr;
};

using StepGraph = EncDecStep;
using BatchedStepGraph = EncDecBatchedStep;

EncoderGraph cohere_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                  int32_t n_mel_frames, int32_t flash_kv_type, bool encoder_flash,
                                  const char *backend_name);
CrossKvGraph cohere_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                   const CohereKvCache &kv, int32_t t_enc);
CrossKvGraph cohere_batched_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                           const CohereKvCache &kv, int32_t t_enc_max, int32_t n);
DecoderGraph cohere_prompt_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                 const CohereKvCache &kv, int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax,
                                 bool decoder_flash);
StepGraph cohere_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp, const CohereKvCache &kv,
                            int32_t max_n_kv, int32_t t_enc, bool decoder_flash);
BatchedStepGraph cohere_batched_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                           const CohereKvCache &kv, int32_t n_kv, int32_t t_enc_max, int32_t n,
                                           bool decoder_flash);

// The encoder's relative-position table [D, 2T - 1]: row j is distance
// T - 1 - j, sine and cosine interleaved per frequency.
void cohere_rel_pos_table(int32_t d_model, int32_t t, std::vector<float> &inv_freq, std::vector<float> &out);

// Encoder frames after subsampling.
int32_t cohere_subsampled_length(int32_t frames, int32_t factor);

// The prompt ids for a language ("en" when null or empty); 1 when a piece is missing.
auralith_status cohere_prompt_ids(const CohereModel &m, const char *language, const char *component,
                                  std::vector<int32_t> &ids);

// Nodes the largest of the family's graphs may hold for the model's depth.
size_t cohere_graph_nodes(const CohereHParams &hp);
// One step's sizes: graphs for the model's depth in a header context of at
// least floor_mib MiB; extent goes to the scheduler's buffer report.
StepPlan cohere_step_plan(const CohereModel &m, size_t floor_mib, int64_t extent);

// Run pieces shared by the single and the batched run.
auralith_status cohere_encode(CohereSession &s, const CohereModel &m, const float *feats, int32_t frames, bool dumping,
                              const char *who, std::vector<float> &host, int64_t &encoder_us);

// Runs.
RunHook run;
RunBatchHook run_batch;

#ifdef AURALITH_TEST_SEAMS
// Tests only: treat every backend as a device backend, so that the fixed-window
// step graph and the true batched path run on the CPU.
void force_device_paths_for_test(bool on);
#endif

}  // namespace auralith::cohere
