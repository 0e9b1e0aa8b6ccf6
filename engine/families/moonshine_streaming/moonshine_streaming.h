// The moonshine_streaming family: a frame embedder and a sliding-window
// encoder over raw 16 kHz samples, an adapter with learned positions, and a
// decoder with rotary self-attention, cross-attention and a gated
// feed-forward. Whole utterances are encoded in windows; a stream commits
// frames as their audio arrives and decodes the transcript again at every
// interval.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "blocks/encdec_decoder.h"
#include "decode/encdec_run.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"

namespace auralith::moonshine_streaming {

constexpr GraphSize kEncoderGraph = {256, 96, 256};
constexpr GraphSize kDecoderGraph = {256, 160, 256};
// The stream extension's tag, "MSST" read as a little-endian word.
constexpr uint32_t kStreamTag = 0x5453534Du;
// Frames of left context the causal convolution stem needs beyond the
// attention's.
constexpr int32_t kConvContext = 4;

// The stream extension chained to auralith_stream_params.
struct MoonshineStreamingStreamExt {
    uint64_t struct_size = sizeof(MoonshineStreamingStreamExt);
    uint32_t tag = kStreamTag;
    uint32_t reserved = 0;
    int32_t decode_interval_ms = -1;  // committed audio between decodes; -1: 240
    int32_t reserved2 = 0;
};
static_assert(sizeof(MoonshineStreamingStreamExt) == 24, "stream extension layout");

struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;
    int32_t frame_len = 0;
    std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
    int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0, dec_ffn_dim = 0;
    std::string dec_activation;
    int32_t vocab_size = 0, max_position_embeddings = 0;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1, eos_token_id = -1, pad_token_id = -1, decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f, rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool cap_lang_detect = false, cap_translate = false, cap_timestamps = false, cap_streaming = true;
};

struct MoonshineStreamingWeights {
    ggml_tensor *log_k = nullptr, *linear_w = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *enc_final_norm_w = nullptr;
    std::vector<EncDecEncoderLayer> enc_layers;
    ggml_tensor *pos_emb = nullptr, *proj = nullptr;
    ggml_tensor *token_embd = nullptr, *dec_final_norm_w = nullptr, *lm_head = nullptr;
    std::vector<EncDecBlockWeights> dec_layers;
};

struct MoonshineStreamingModel : TokenizedModel {
    MoonshineStreamingHParams hp;
    MoonshineStreamingWeights w;
};

struct MoonshineStreamingSession : EncDecSession {
    // Stream state; stream_begin sets it up.
    bool begun = false;
    std::vector<float> pcm;                                      // received samples not yet dropped
    int64_t pcm_start = 0;                                       // stream index of pcm[0]
    int64_t received = 0;                                        // samples fed since stream_begin
    std::vector<std::vector<float>> cross_k_host, cross_v_host;  // per decoder layer, D per committed frame
    int32_t committed_frames = 0, decoded_frames = 0;
    bool limit_reached = false;
    std::deque<std::vector<int32_t>> hypotheses;
    int32_t left_context = 0, right_context = 0, samples_per_frame = 0, decode_interval_frames = 1;
};

// Loading.
auralith_status moonshine_streaming_read_hparams(const gguf_context *ctx, MoonshineStreamingHParams &hp);
auralith_status moonshine_streaming_load_tensors(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                                 MoonshineStreamingWeights &w);

// Encoder frames of n samples: embedder frames of frame_len samples, halved
// twice rounding up; 0 below one embedder frame.
int32_t moonshine_streaming_encoder_frames(const MoonshineStreamingHParams &hp, int64_t n);
// The encoder's receptive field in frames: before (with the stem's) and after.
int32_t moonshine_streaming_left_context(const MoonshineStreamingHParams &hp);
int32_t moonshine_streaming_right_context(const MoonshineStreamingHParams &hp);
// Row q, column k of a T x T mask: 0 where 0 <= q - k < left or 0 < k - q < right, else -inf.
void fill_sliding_window_mask(int32_t t, int32_t left, int32_t right, std::vector<float> &out);
// The samples followed by zeros up to a multiple of frame_len.
std::vector<float> pad_to_frame_multiple(const float *samples, int64_t n, int32_t frame_len);
// The decoder's tokens for T encoder frames: 24 plus 6.5 per second of audio,
// at most the position count.
int32_t moonshine_streaming_token_cap(const MoonshineStreamingHParams &hp, int32_t t_enc);

EncDecDecoderWeights moonshine_streaming_decoder_weights(const MoonshineStreamingWeights &w);
EncDecShape moonshine_streaming_decoder_shape(const MoonshineStreamingHParams &hp, bool flash);
size_t moonshine_streaming_graph_nodes(const MoonshineStreamingHParams &hp);

struct MoonshineStreamingEncoderGraph {
    ggml_tensor *audio_in = nullptr;   // [n]
    std::vector<ggml_tensor *> masks;  // F32 [T, T] per layer
    ggml_tensor *out = nullptr;        // [E, T]
    ggml_tensor *cmvn = nullptr, *comp = nullptr, *linear = nullptr, *conv1 = nullptr, *conv2 = nullptr;
    std::vector<ggml_tensor *> layer_out;
    ggml_cgraph *graph = nullptr;
    int32_t t_enc = 0;
};
MoonshineStreamingEncoderGraph moonshine_streaming_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                                                 const MoonshineStreamingHParams &hp, int32_t n_samples,
                                                                 bool flash);

struct MoonshineStreamingAdapterGraph {
    ggml_tensor *enc_in = nullptr;   // [E, T]
    ggml_tensor *pos_ids = nullptr;  // I32 [T]
    ggml_tensor *out = nullptr;      // [D, T]
    ggml_cgraph *graph = nullptr;
};
MoonshineStreamingAdapterGraph moonshine_streaming_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                                                 const MoonshineStreamingHParams &hp, int32_t t);

// Each layer's cross keys and values of n adapted frames, as graph outputs.
struct MoonshineStreamingProjGraph {
    ggml_tensor *in = nullptr;  // [D, n]
    std::vector<ggml_tensor *> k, v;
    ggml_cgraph *graph = nullptr;
};
MoonshineStreamingProjGraph moonshine_streaming_cross_kv_proj_graph(ggml_context *ctx,
                                                                    const MoonshineStreamingWeights &w,
                                                                    const MoonshineStreamingHParams &hp, int32_t n);
// Host keys and values of T frames per layer into the cache's cross rows.
struct MoonshineStreamingCommitGraph {
    std::vector<ggml_tensor *> k_in, v_in;  // [D, T] per layer
    ggml_cgraph *graph = nullptr;
};
MoonshineStreamingCommitGraph moonshine_streaming_cross_kv_commit_graph(ggml_context *ctx,
                                                                        const MoonshineStreamingHParams &hp,
                                                                        const KvCache &kv, int32_t t_enc);

// Runs.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

// n samples (a multiple of frame_len) through the encoder: E x T frames.
auralith_status encode_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *samples,
                              int64_t n, bool dump, std::vector<float> &frames, int32_t &t_enc);
// The same for a whole utterance, in windows of AURALITH_MOONSHINE_STREAMING_ENC_WINDOW frames
// (1024 by default) with the receptive field computed around each.
auralith_status encode_windowed(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *samples,
                                int64_t n, bool dump, std::vector<float> &frames, int32_t &t_enc);
// T frames at absolute positions offset ... through the adapter: D x T.
auralith_status run_adapter(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                            const std::vector<float> &frames, int32_t t, int32_t offset, bool dump,
                            std::vector<float> &out);
// The cache for one sequence of T cross rows and P positions, reused when it has that geometry.
auralith_status moonshine_streaming_ensure_kv(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                                              int32_t t_enc);
// A greedy decode over the committed cross rows of T frames into the session's result;
// quiet lowers its truncation and repetition lines to the debug level.
auralith_status moonshine_streaming_decode(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                                           int32_t t_enc, bool quiet);

// The latest decode's ids into the hypotheses (agreement of them kept; 0
// means 3): the length of the prefix they all share with the oldest, 0 until
// there are that many, or the decode's own length when one suffices.
int32_t moonshine_streaming_stable_prefix(std::deque<std::vector<int32_t>> &hypotheses, std::vector<int32_t> ids,
                                          int32_t agreement);

// Stream hooks.
auralith_status stream_info(auralith_session *session, const void *reserved, const auralith_stream_params *params);
auralith_status stream_begin(auralith_session *session, const auralith_run_params *run,
                             const auralith_stream_params *params);
auralith_status stream_feed(auralith_session *session, const float *samples, int n, auralith_stream_update *update);
auralith_status stream_finish(auralith_session *session, auralith_stream_update *update);
void stream_reset(auralith_session *session);

#ifdef AURALITH_TEST_SEAMS
void force_device_paths_for_test(bool on);
#endif

}  // namespace auralith::moonshine_streaming
