// The Whisper family: a convolutional front over log-mel frames, pre-norm
// transformer encoder and decoder with tied token embeddings, decoded in
// windows of up to thirty seconds.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "audio/mel_frontend.h"
#include "blocks/encdec_decoder.h"
#include "blocks/whisper_encoder.h"
#include "decode/kv_cache.h"
#include "model/family_model.h"
#include "model/model.h"
#include "model/whisper_encoder_load.h"
#include "runtime/backend_set.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

struct ggml_context;
struct ggml_tensor;

namespace auralith::whisper {

// The record lives in the kit, where the families that reuse the encoder read it.
using auralith::WhisperHParams;

// The per-run graphs and their header contexts; the largest published model
// has 32 layers of each.
constexpr GraphSize kEncoderGraph = kWhisperEncoderGraph;
constexpr GraphSize kDecoderGraph = {512, 96, 128};

// A window when the file gives none: 30 s at 16 kHz, 3,000 mel frames; each
// encoder position covers two frames.
constexpr int32_t kWindowSamples = 480000;
constexpr int32_t kWindowFrames = 3000;
constexpr int32_t kFramesPerPosition = 2;
// The task prompt (start, language, task, no-timestamps) and one token.
constexpr int32_t kMinTextContext = 5;

// The window a run encodes at a time, with the defaults applied.
FrontendWindow whisper_window(const WhisperHParams &hp);
// Refuses a model every run of which would fail: a window the encoder cannot
// take, a decoder context without room for the prompt; 4 with a line.
auralith_status whisper_check_runnable(const WhisperHParams &hp, const char *owner);

using WhisperDecoderBlock = EncDecBlockWeights;

struct WhisperDecoderTensors {
    ggml_tensor *token_embd = nullptr, *dec_pos_emb = nullptr, *dec_norm_w = nullptr, *dec_norm_b = nullptr;
    std::vector<WhisperDecoderBlock> dec_blocks;
};

// References into the model's weight context; the graphs read weights only here.
struct WhisperTensors : WhisperEncoderTensors, WhisperDecoderTensors {};

struct WhisperModel : TokenizedModel {
    WhisperModel();

    WhisperHParams hp;
    WhisperTensors w;
    std::vector<std::string> language_codes;
    std::vector<int32_t> language_token_ids;
};

// The whole record: 0, 1 without metadata, 4 on a bad key. The front-end
// keys alone, the front end and the encoder's tensors are the shared
// encoder's loaders.
auralith_status whisper_load_model_hparams(const gguf_context *ctx, WhisperHParams &out);
using auralith::whisper_load_hparams;
using auralith::whisper_load_tensors;
using auralith::whisper_logmel_frontend;
void whisper_set_capabilities(WhisperModel &m);

// Tensor binding, all of them.
auralith_status whisper_load_model_tensors(ggml_context *ctx, const WhisperHParams &hp, WhisperTensors &out);

// Fills language_codes (and their token ids when the model detects the
// language) from the model's language list; 4 when a piece is missing.
auralith_status whisper_language_table(WhisperModel &m);

// The suppression list of a legacy file's vocabulary.
std::vector<int32_t> legacy_whisper_suppress_tokens(bool multilingual, int32_t n_vocab);

bool accepts_ext(const auralith_model *model, int kind, uint32_t tag);

// The persistent encoder output, F32 [n_state, n_frames] in its own buffer, so
// that the run's graph memory can be reused by the decoder.
struct WhisperEncOut {
    ggml_tensor *tensor = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_state = 0;
    int32_t n_frames = 0;
};

// The decoder's self and cross caches (rows of d_model values). n_cross, the
// cross rows allocated per sequence, is n_enc rounded up to a multiple of 256
// for one sequence and n_enc for a batch.
struct WhisperKvCache : KvCache {
    WhisperKvCache() = default;
    WhisperKvCache(const WhisperKvCache &) = delete;
    WhisperKvCache &operator=(const WhisperKvCache &) = delete;

    int32_t n_enc = 0;  // encoder frames asked for
    // The family's names of the shared fields.
    ggml_tensor *&k_self = k, *&v_self = v, *&k_cross = cross_k, *&v_cross = cross_v;
    int32_t &n_enc_cap = n_cross;
    int32_t &used_mirror = n_past;
};

// The per-phase timers of the "[whisper-perf]" report, in report order.
enum WhisperTimer : int {
    T_ENC_BUILD,
    T_ENC_ALLOC,
    T_ENC_COMPUTE,
    T_ENC_TGET,
    T_CROSS_BUILD,
    T_CROSS_ALLOC,
    T_CROSS_COMPUTE,
    T_PROMPT_BUILD,
    T_PROMPT_ALLOC,
    T_PROMPT_COMPUTE,
    T_PROMPT_TGET,
    T_PROMPT_CPU,
    T_STEP_BUILD,
    T_STEP_ALLOC,
    T_STEP_COMPUTE,
    T_STEP_TGET,
    T_STEP_CPU,
    T_PROMPT_SUPPRESS,
    T_PROMPT_TS,
    T_PROMPT_SAMPLE,
    T_PROMPT_LOGPROB,
    T_STEP_SUPPRESS,
    T_STEP_TS,
    T_STEP_SAMPLE,
    T_STEP_LOGPROB,
    T_COUNT
};

struct WhisperTimerSlot {
    int64_t total_us = 0;
    int32_t count = 0;
    void add(int64_t us) {
        total_us += us;
        ++count;
    }
};

// One accepted window of a run, in the order of the run.
struct WhisperWindowRecord {
    uint64_t struct_size = 48;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    float temperature = 0.0f;
    float compression_ratio = 0.0f;
    float avg_logprob = 0.0f;
    float no_speech_prob = 0.0f;
    uint8_t skipped = 0;
    int32_t temperature_index = 0;
};
static_assert(sizeof(WhisperWindowRecord) == 48);

struct WhisperSession : auralith_session {
    ~WhisperSession() override;
    void reset_run_state() override {}

    WhisperEncOut enc_out;
    std::vector<float> enc_host;
    uint32_t enc_frames = 0;
    std::vector<int32_t> run_tokens;
    WhisperKvCache kv;
    bool enc_flash = true;
    bool dec_flash = true;
    std::vector<WhisperWindowRecord> windows;
    WhisperTimerSlot timers[T_COUNT];
    int32_t chunks = 0;
    // Benchmarks only: when above 0, every attempt decodes exactly this many
    // tokens, end-of-text never chosen, so timings do not hang on the weights.
    int32_t pinned_tokens = 0;
    std::vector<float> features;
    std::vector<double> sampler_scratch;
};

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out);
auralith_status pre_run(auralith_session *session, const auralith_run_params *params);

bool enc_out_init(WhisperEncOut &out, ggml_backend_t backend, int32_t n_state, int32_t n_frames);
void enc_out_release(WhisperEncOut &out);
// Cross rows per sequence for n_enc encoder frames (0 when none fit).
int32_t whisper_cross_rows(int32_t n_enc, int32_t n_seq);
bool kv_cache_init(WhisperKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d_model,
                   int32_t n_layers, int32_t kv_type);
bool kv_cache_init_batched(WhisperKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d_model,
                           int32_t n_layers, int32_t n_seq, int32_t kv_type);
void kv_cache_release(WhisperKvCache &cache);

// Prompting text and prefix as decoder-prompt ids; 1 when an id would be special.
auralith_status whisper_prefix_tokens(const WhisperModel &m, const char *prefix, std::vector<int32_t> &out);
auralith_status whisper_prompt_tokens(const WhisperModel &m, const auralith_run_params *params, int32_t budget,
                                      int32_t first_special, std::vector<int32_t> &out);
// Text runs decoded, each timestamp id as "<|s.ss|>".
std::string whisper_timestamp_text(const Tokenizer &tok, const std::vector<int32_t> &ids, int32_t ts_begin);
// The end-of-text id, 50257 when the file names none.
int32_t whisper_eot(const WhisperModel &m);

// Closes a run: decoder time, text, raw text, segments and the perf report.
void whisper_finish_run(WhisperSession &s, const std::vector<int32_t> &tokens,
                        const std::vector<int32_t> &tokens_with_ts, int32_t ts_begin, bool segment_timestamps,
                        bool decoder_started, int64_t decoder_t0_us);
// The report lines at level 4; `mode` is AURALITH_PERF_DEBUG's text.
void whisper_perf_report(const WhisperSession &s, const char *mode);

// Graphs. Builders only describe nodes in the caller's context; a record
// without graph (or output) means the call was refused, with one line logged.
struct WhisperDecoderGraph {
    ggml_tensor *token_ids = nullptr;
    ggml_tensor *encoder_out = nullptr;
    ggml_tensor *causal_mask = nullptr;
    ggml_tensor *cross_mask = nullptr;
    ggml_tensor *output = nullptr;
    ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed_sum = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_tensor *before_head = nullptr, *logits_raw = nullptr, *logits = nullptr;
    ggml_cgraph *graph = nullptr;
};

using WhisperStepGraph = EncDecStep;
using WhisperBatchedStepGraph = EncDecBatchedStep;

// The decoder's weights and geometry as the shared builders read them.
EncDecDecoderWeights whisper_decoder_weights(const WhisperTensors &w);
EncDecShape whisper_decoder_shape(const WhisperHParams &hp, bool flash);

// Graph capacity for the model's depth (at least the 8192 of a standard model).
size_t whisper_graph_nodes(const WhisperHParams &hp);

WhisperDecoderGraph whisper_cross_kv_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                           WhisperKvCache &kv, ggml_tensor *encoder_out, int32_t t_enc);
WhisperDecoderGraph whisper_cross_kv_graph_batched(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                                   WhisperKvCache &kv, int32_t t_cross, int32_t n);
WhisperDecoderGraph whisper_decoder_kv_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                             WhisperKvCache &kv, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                             int32_t kv_pad, bool raw_logits_only, bool use_flash);
WhisperStepGraph whisper_step_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                    WhisperKvCache &kv, int32_t max_n_kv, int32_t t_enc, bool use_flash);
WhisperBatchedStepGraph whisper_step_graph_batched(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                                   WhisperKvCache &kv, int32_t n_kv, int32_t t_cross, int32_t n,
                                                   bool use_flash);
WhisperDecoderGraph whisper_decoder_graph(ggml_context *ctx, const WhisperTensors &w, const WhisperHParams &hp,
                                          int32_t seq_len, int32_t t_enc, bool use_flash);

// Decoding operations on one step's logits (one float per vocabulary entry).
void apply_timestamp_rules(float *logits, const std::vector<int32_t> &sampled, bool timestamps, int32_t no_ts_id,
                           int32_t ts_begin, int32_t n_vocab, int32_t eot, int32_t max_initial_index);
float token_logprob(const float *logits, int32_t n, int32_t id, float scale);
int32_t greedy_pick(const float *logits, int32_t n, float &logprob);
float token_compression_ratio(const std::vector<int32_t> &ids, int32_t n_vocab);
int32_t whisper_sample_token(const float *logits, int32_t n, std::mt19937 &rng, std::vector<double> &scratch,
                             float temperature);

struct WhisperWindowSplit {
    std::vector<SegmentItem> segments;
    std::vector<std::vector<int32_t>> segment_tokens;
    int32_t advance = 0;
};
WhisperWindowSplit split_window(const std::vector<int32_t> &tokens, const Tokenizer &tok, int64_t start_ms,
                                int32_t window_frames, bool timestamps, int32_t ts_begin, int32_t ts_end);

// The encoder over one frame-major window into the session's encoder output.
auralith_status whisper_encode_window(WhisperSession &s, const WhisperModel &m, const float *mel, int32_t n_mels,
                                      int32_t frames, bool dumping, int32_t &t_enc);

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params);
auralith_status run_batch(auralith_session *session, const float *const *samples, const int *lengths, int n,
                          const auralith_run_params *params);

#ifdef AURALITH_TEST_SEAMS
// Tests only: the accelerators' roads (one step graph per attempt, the
// lock-step batch) on the CPU.
void force_device_paths_for_test(bool on);
#endif

}  // namespace auralith::whisper
