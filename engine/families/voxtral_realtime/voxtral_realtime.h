// The voxtral_realtime family: a causal convolutional stem and a causal
// sliding-window encoder whose frames, stacked downsample_factor at a time,
// become one audio token per decoder position; a causal decoder reads the sum
// of each position's token embedding and audio token, its feed-forward norms
// conditioned on the transcription delay. Offline runs, batches and streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "blocks/lm_decoder.h"
#include "decode/kv_cache.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"
#include "runtime/stream.h"

namespace auralith::voxtral_realtime {

// Nodes and leaves of the encoder graphs: outside the layers and per layer.
constexpr GraphSize kEncoderGraph = {512, 96, 256};
// Audio tokens of silence before the audio, in runs and streams.
constexpr int32_t kLeftPadTokens = 32;
// The delay of offline runs and batches.
constexpr int32_t kOfflineDelay = 30;
// Audio tokens of silence after a clip beyond the delay.
constexpr int32_t kTrailTokens = 11;
// Rows of the stream's encoder ring, and the stem frames one chunk holds at most.
constexpr int32_t kRingSlots = 1536;
constexpr int32_t kMaxEncoderChunk = 512;
// The draft id where the prompt lookup has none.
constexpr int32_t kNoDraft = 32;
constexpr int32_t kMaxDrafts = 8;
// The "VRST" stream extension tag.
constexpr uint32_t kStreamTag = uint32_t('V') | uint32_t('R') << 8 | uint32_t('S') << 16 | uint32_t('T') << 24;

struct HParams : FrontendSettings {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0;
    int32_t enc_ffn_dim = 0, enc_num_mel_bins = 0, enc_max_positions = 0, enc_sliding_window = 0;
    float enc_rope_theta = 0.0f, enc_rms_eps = 0.0f;
    std::string enc_hidden_act;
    int32_t downsample = 0, proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t audio_length_per_tok = 0;
    std::string dec_hidden_act;
    int32_t dec_sliding_window = 0;
    bool tie_word_embeddings = true;
    int32_t default_delay = 0;
    float time_embed_theta = 0.0f;
    int32_t time_embed_dim = 0, ada_hidden = 0;
    int32_t streaming_pad_id = 32;
    float global_log_mel_max = 0.0f;

    // Samples per audio token.
    int64_t samples_per_token() const { return int64_t(audio_length_per_tok) * hop_length; }
};

struct EncoderBlock {
    ggml_tensor *norm_attn = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down_w = nullptr, *down_b = nullptr;
};

struct AdaBlock {
    ggml_tensor *linear_1 = nullptr, *linear_2 = nullptr;
};

struct Weights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *enc_final_norm = nullptr;
    std::vector<EncoderBlock> enc;
    ggml_tensor *proj_1 = nullptr, *proj_2 = nullptr;
    std::vector<AdaBlock> ada;
    ggml_tensor *inv_freq = nullptr;
};

struct Model : TokenizedModel {
    ~Model() override;

    HParams hp;
    Weights w;
    LmDecoder dec;  // token table (the tied head), blocks with packed gate_up, output norm
    int32_t bos_id = -1, streaming_pad_id = -1, eos_id = -1;
};

// The stream's state between feeds.
struct StreamState {
    bool begun = false;
    bool finished = false;  // finish ran: no more feeds until the next begin
    std::vector<float> pcm;
    int32_t delay = -1;
    int32_t step_ms = -1;
    int64_t pcm_at_last_step = 0;
    KvCache ring;  // the encoder's keys and values, kRingSlots rows per layer
    int32_t write_slot = 0, slot_base = 0, enc_frames = 0;
    std::vector<float> mel_context;  // the two mel frames before the next chunk, frame-major
    std::vector<float> conv_state;   // the last first-convolution frame
    int32_t mel_consumed = 0;
    int64_t pcm_dropped = 0;
    int32_t embeds_first = 0, embeds_total = 0;
    std::vector<float> embeds;
    bool prefilled = false, eos_seen = false;
    int32_t dec_pos = 0, last_token = 0;
    std::vector<int32_t> tokens;
    int32_t final_tokens = -1;
    std::vector<float> dump_prefill_logits, dump_gen8_logits;  // held for dumps
    // Stage times in microseconds since the begin.
    int64_t t_mel_us = 0, t_conv_us = 0, t_enc_us = 0, t_enc_compute_us = 0, t_dec_us = 0;
};

struct Session : auralith_session {
    ~Session() override;

    KvCache kv;          // one sequence
    KvCache kv_batched;  // the batch's, kept by count and capacity
    int32_t batched_n = 0, batched_capacity = 0;
    std::vector<float> mel;
    std::vector<float> audio_embeds;
    ggml_context *ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buffer = nullptr;
    ggml_tensor *ada_scales = nullptr;  // F32 [hidden, n_layers]: 1 + the delay's conditioning
    int32_t ada_delay = -1;
    bool flash_encoder = true, flash_decoder = true;
    StreamState st;
};

// Loading.
auralith_status read_hparams(const gguf_context *ctx, HParams &hp, LmDecoderHParams &dec);
auralith_status load_tensors(ggml_context *ctx, const HParams &hp, const LmDecoderHParams &dec, Weights &w);
const LmDecoderNames &decoder_names();

// Encoder frames of n mel frames, and the audio tokens they give.
inline int32_t encoder_frames(int32_t n_mel) { return (n_mel - 2) / 2 + 1; }

// Graphs. Masks are F16, 0 where attention is allowed and -inf elsewhere.
size_t graph_nodes(const Model &m);

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr;     // F32 [M, n_frames, n_batch]
    ggml_tensor *positions = nullptr;  // I32 [T_enc]
    ggml_tensor *mask = nullptr;       // F16 [T_enc, T_enc]
    ggml_tensor *output = nullptr;     // F32 [E, n_tokens, n_batch]
    ggml_tensor *embedder_out = nullptr, *encoder_out = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph *graph = nullptr;
    int32_t T_enc = 0, n_tokens = 0;
};
EncoderGraph encoder_graph(ggml_context *ctx, const Model &m, int32_t n_frames, int32_t n_batch, bool flash);

struct EmbedderChunkGraph {
    ggml_tensor *mel_in = nullptr;       // F32 [M, n_new_mel]
    ggml_tensor *conv0_cache = nullptr;  // F32 [M, 2]
    ggml_tensor *conv1_cache = nullptr;  // F32 [D, 1]
    ggml_tensor *output = nullptr;       // F32 [D, n_new_mel / 2]
    ggml_tensor *next_cache = nullptr;   // F32 [D, 1]
    ggml_cgraph *graph = nullptr;
    int32_t n_out = 0;
};
EmbedderChunkGraph embedder_chunk_graph(ggml_context *ctx, const Model &m, int32_t n_new_mel);

struct EncoderChunkGraph {
    ggml_tensor *embed_in = nullptr;   // F32 [D, n_new]
    ggml_tensor *positions = nullptr;  // I32 [n_new]
    ggml_tensor *mask = nullptr;       // F16 [read_len, n_new]
    ggml_tensor *proj_out = nullptr;   // F32 [E, n_new / ds]
    ggml_tensor *enc_out = nullptr;
    ggml_cgraph *graph = nullptr;
    int32_t n_new = 0, read_len = 0, n_tokens = 0;
};
EncoderChunkGraph encoder_chunk_graph(ggml_context *ctx, const Model &m, KvCache &ring, int32_t n_new,
                                      int32_t write_slot, int32_t read_start, int32_t read_len, bool flash);

// Decoder passes over one sequence: T tokens at the positions and cache rows
// the caller gives, attending to rows 0..n_kv-1 (a whole prompt: T rows
// written at 0..T-1, n_kv = T). argmax per row; logits of every row or only
// the last.
struct DecoderGraph {
    ggml_tensor *ids = nullptr;        // I32 [T]
    ggml_tensor *audio = nullptr;      // F32 [E, T]
    ggml_tensor *positions = nullptr;  // I32 [T]
    ggml_tensor *kv_idx = nullptr;     // I64 [T]; none in a whole prompt
    ggml_tensor *mask = nullptr;       // F16 [n_kv, T]
    ggml_tensor *logits = nullptr;     // F32 [V, rows]
    ggml_tensor *argmax = nullptr;     // I32 [rows]
    ggml_cgraph *graph = nullptr;
    int32_t T = 0, n_kv = 0;
};
enum class Pass : uint8_t { prefill, step, verify };
DecoderGraph decoder_graph(ggml_context *ctx, const Model &m, KvCache &cache, ggml_tensor *scales, Pass pass, int32_t T,
                           int32_t n_kv, bool flash, bool all_logits);

// n_batch sequences: a prompt of T tokens each, or one token each.
struct BatchedGraph {
    ggml_tensor *ids = nullptr;        // I32 [T, n_batch]
    ggml_tensor *audio = nullptr;      // F32 [E, T * n_batch]
    ggml_tensor *positions = nullptr;  // I32 [T] (prefill, shared) or [n_batch] (step)
    ggml_tensor *mask = nullptr;       // F16 [T, T] or [n_kv, 1, 1, n_batch]
    ggml_tensor *kv_idx = nullptr;     // I64 [T, n_batch]
    ggml_tensor *last_idx = nullptr;   // I32 [n_batch] (prefill)
    ggml_tensor *logits = nullptr;     // F32 [V, n_batch] (prefill)
    ggml_tensor *argmax = nullptr;     // I32 [n_batch]
    ggml_cgraph *graph = nullptr;
};
BatchedGraph batched_prefill_graph(ggml_context *ctx, const Model &m, KvCache &cache, ggml_tensor *scales, int32_t T,
                                   int32_t n_batch, bool flash);
BatchedGraph batched_step_graph(ggml_context *ctx, const Model &m, KvCache &cache, ggml_tensor *scales, int32_t n_kv,
                                int32_t n_batch, bool flash);

// The clip's mel frames (the session's, mel-major) through the stem's chunks
// and the ring encoder, as a stream encodes them: the audio tokens.
auralith_status ring_encode(Session &s, const Model &m, int32_t frames, std::vector<float> &tokens, int32_t &n_tokens);
// Encoder frames beyond which a whole clip's mask would be too large: such
// clips take the ring encoder.
constexpr int32_t kWholeEncoderFrames = 3000;

// The time embedding of delay t (cosines, then sines; hidden values).
std::vector<float> time_embedding(const Model &m, int32_t t);
// The session's conditioning scales for delay t, computed once per delay.
auralith_status ada_scale_all(Session &s, const Model &m, int32_t t);

// Runs.
auralith_status run_clip(Session &s, const Model &m, const float *samples, int n, int32_t delay, int32_t drafts,
                         std::string &text);
// The speculative decode after the prefill: K drafts per pass.
auralith_status speculative_decode(Session &s, const Model &m, int32_t n_audio, const std::vector<int32_t> &prompt,
                                   int32_t K, std::vector<int32_t> &out);
// The transcript of the tokens: control tokens dropped, white space trimmed.
std::string tokens_to_text(const Model &m, const std::vector<int32_t> &tokens);
// The prompt of delay D: bos then 32 + D streaming pads.
std::vector<int32_t> prompt_of(const Model &m, int32_t delay);
// The session's result: the text, the raw text, one segment over 0..end_ms.
void set_text_result(Session &s, const std::string &text, std::string raw, int64_t end_ms);
// F16 -inf / 0.
ggml_fp16_t mask_value(bool allowed);

// Hooks.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;
bool accepts_ext(const auralith_model *model, int kind, uint32_t tag);
auralith_status stream_info(auralith_session *session, const void *, const auralith_stream_params *stream);
auralith_status stream_begin(auralith_session *session, const auralith_run_params *params,
                             const auralith_stream_params *stream);
auralith_status stream_feed(auralith_session *session, const float *samples, int n, auralith_stream_update *update);
auralith_status stream_finish(auralith_session *session, auralith_stream_update *update);
void stream_reset(auralith_session *session);

}  // namespace auralith::voxtral_realtime
