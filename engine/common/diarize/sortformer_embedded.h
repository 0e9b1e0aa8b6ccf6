// The Sortformer diarizer's record, as its own model file and a Parakeet file
// that embeds it both hold it, with the hooks the Parakeet loader calls and
// the streaming pass its multi-talker mode runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "audio/mel_frontend.h"
#include "auralith.h"
#include "blocks/fastconformer.h"
#include "blocks/fastconformer_encoder.h"
#include "blocks/subsampling.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/parakeet_encoder_config.h"
#include "runtime/graph_step.h"

struct gguf_context;

namespace auralith {

struct SessionCore;

// The keys of a Sortformer file, in reading order; the front-end keys come
// after the transformer's.
struct SortformerHParams : FrontendSettings {
    int32_t max_speakers = 0;
    int32_t frame_hop = 0;  // samples per output frame
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t feat_in = 0;
    int32_t pos_emb_max_len = 0;
    std::string conv_norm_type;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;
    bool tf_pre_ln = false;
    int32_t stream_chunk_len = 0;
    int32_t stream_spkcache_len = 0;
    int32_t stream_fifo_len = 0;
    int32_t stream_spkcache_update_period = 0;
};

// Room of the chunk's network graph: the encoder stack (its fixed part holds
// the head's too), then the transformer stack; the load caps both depths.
constexpr GraphSize kSortformerEncoderGraph = {2048, 256, 128};
constexpr GraphSize kSortformerTransformerGraph = {0, 64, 128};

// The encoder settings the Parakeet encoder graph reads.
using ParakeetEncoderConfig = parakeet::ParakeetHParams;

// The FastConformer encoder in the Parakeet layout: twelve pre-encode
// tensors, then 41 slots per layer (the folded batch norm included).
struct SortformerEncoderTensors {
    SubsamplingWeights pre_encode;
    std::vector<FastConformerLayer> layers;
};
using SortformerEncoderLayer = FastConformerLayer;

struct SortformerTransformerLayer {
    ggml_tensor *norm_1_w = nullptr, *norm_1_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr;
    ggml_tensor *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_2_w = nullptr, *norm_2_b = nullptr;
    ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr;
    ggml_tensor *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct SortformerHeadTensors {
    ggml_tensor *encoder_proj_w = nullptr, *encoder_proj_b = nullptr;
    std::vector<SortformerTransformerLayer> layers;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *single_spk_head_w = nullptr, *single_spk_head_b = nullptr;
    ggml_tensor *spk_head_w = nullptr, *spk_head_b = nullptr;
};

struct SortformerDiarizer {
    SortformerHParams shp;
    // Front-end settings of the diarizer (stt.frontend.* of the same file).
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    std::string normalize;
    MelFrontend frontend;
    bool has_frontend = false;
    int32_t max_speakers = 0;        // stt.sortformer.max_speakers
    int32_t frame_hop = 0;           // stt.sortformer.frame_hop: samples per output frame
    int32_t subsampling_factor = 0;  // stt.sortformer.encoder.subsampling_factor
    // The diarizer's own FastConformer encoder: its configuration and tensors.
    ParakeetEncoderConfig hp;
    SortformerEncoderTensors enc;
    SortformerHeadTensors head;
    ggml_context *host_ctx = nullptr;
    ggml_backend_buffer_t host_buffer = nullptr;

    SortformerDiarizer() {
        hp.max_symbols = parakeet::kDefaultMaxSymbols;
        hp.att_context_left = hp.att_context_right = -1;
        hp.conv_context_left = hp.conv_context_right = -1;
        hp.prompt_auto_id = -1;
    }
    ~SortformerDiarizer();
    SortformerDiarizer(const SortformerDiarizer &) = delete;
    SortformerDiarizer &operator=(const SortformerDiarizer &) = delete;
};
using SortformerNet = SortformerDiarizer;

// The chunk geometry and the speaker-cache rule of one streaming pass.
struct SortformerStreamConfig {
    int32_t chunk_len = 0;  // output frames per chunk
    int32_t left_context = 1;
    int32_t right_context = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 0;
    int32_t spkcache_update_period = 0;
    int32_t silence_frames_per_speaker = 3;
    float silence_threshold = 0.2f;
    float score_floor = 0.25f;
    float latest_boost = 0.05f;
    float strong_boost_share = 0.75f;
    float weak_boost_share = 1.5f;
    float min_positive_share = 0.5f;
    int32_t disabled_index = 99999;
    int32_t first_chunk_frames = 0;  // mel frames
    int32_t overlap_frames = 0;      // mel frames
    int32_t drop_frames = 0;         // pre-encoded frames
};

// Multi-talker streaming state of one session (frame-major float lists).
struct SortformerStreamState {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;  // unused: the scheduler places the chunk's graphs
    std::vector<float> pos_emb, inv_freq;
    std::vector<float> spkcache, spkcache_preds;
    int32_t spkcache_frames = 0;
    int32_t compressions = 0;
    std::vector<float> fifo, fifo_preds;
    int32_t fifo_frames = 0;
    std::vector<float> silence_profile;
    int64_t silence_count = 0;
    std::vector<float> activity;  // output: frames x speakers
    int32_t activity_frames = 0;
    bool keep_cache_preds = false;
    std::vector<float> chunk_features, chunk_pre, window_in, window_preds;
};

// 1 without a handle or context; otherwise reads the Sortformer keys, fills
// the diarizer's hyper-parameters and binds its tensors named with prefix.
auralith_status sortformer_load_embedded(const gguf_context *gguf, ggml_context *weights, const char *prefix,
                                         SortformerDiarizer &diarizer);

// The diarizer's folded batch norm in a context and buffer on backend, which
// the caller frees.
auralith_status sortformer_prepare_host_weights(SortformerDiarizer &diarizer, ggml_backend_t backend,
                                                ggml_context **ctx, ggml_backend_buffer_t *buffer);

// Frees the state's context, buffer and lists.
void destroy_sortformer_stream_state(SortformerStreamState &state);

// Loading pieces.
// Every key absent or of another type is refused with "sortformer: missing
// KV <key>" and 4.
auralith_status sortformer_read_hparams(const gguf_context *gguf, SortformerHParams &hp);
void sortformer_encoder_config(const SortformerHParams &hp, ParakeetEncoderConfig &cfg);
// The diarizer's front end: the file's geometry, normalisation and
// pre-emphasis, 0-8000 Hz, constant padding, symmetric Hann, centred frames.
MelConfig sortformer_mel_config(const SortformerHParams &hp);
auralith_status sortformer_load_encoder_tensors(ggml_context *weights, const SortformerHParams &hp,
                                                SortformerEncoderTensors &t, const char *prefix);
auralith_status sortformer_load_head_tensors(ggml_context *weights, const SortformerHParams &hp,
                                             SortformerHeadTensors &t, const char *prefix);
auralith_status sortformer_fold_batch_norm(std::vector<SortformerEncoderLayer> &layers, int32_t width,
                                           ggml_backend_t backend, ggml_context **ctx, ggml_backend_buffer_t *buffer);

// Streaming. Presets: 1 very_high_latency, 2 high_latency, 3 low_latency.
SortformerStreamConfig &sortformer_stream_config(SortformerStreamConfig &cfg, const SortformerHParams &hp,
                                                 int32_t preset);
// features: num_mels rows of n_frames values. On 0 the state's activity holds
// every processed frame's predictions.
auralith_status sortformer_stream_step(SortformerStreamState &st, const SortformerHParams &hp,
                                       const ParakeetEncoderConfig &cfg, const SortformerEncoderTensors &enc,
                                       const SortformerHeadTensors &head, const char *backend_name,
                                       ggml_backend_sched_t sched, int32_t n_threads, const SortformerStreamConfig &sc,
                                       const float *features, int32_t num_mels, int32_t n_frames,
                                       SessionCore *abort_source);
// The cache rule of one chunk: G frames of E values in chunk (the chunk's
// pre-encoded frames), p the window's total x S predictions.
void sortformer_update_cache(SortformerStreamState &st, const SortformerStreamConfig &sc, int32_t E, int32_t S,
                             const float *chunk, int32_t G, const float *p, int32_t total, int32_t left, int32_t right);
void sortformer_compress_cache(SortformerStreamState &st, const SortformerStreamConfig &sc, int32_t E, int32_t S);
// Per speaker the top n frames of scores [S][n_frames] get scale * ln 2.
void sortformer_boost_topk(std::vector<float> &scores, int32_t n_frames, int32_t S, int32_t n, float scale);

// Network pieces shared with the offline forward.
ggml_tensor *sortformer_transformer_layer(ggml_context *ctx, const SortformerTransformerLayer &l, ggml_tensor *x,
                                          int32_t D, int32_t heads, int32_t T);
// x [E, T] -> speaker probabilities [S, T] through projection, transformer
// and head; h and the transformer output for dumps.
ggml_tensor *sortformer_head_graph(ggml_context *ctx, const SortformerHParams &hp, const SortformerHeadTensors &t,
                                   ggml_tensor *x, ggml_tensor **h_out, ggml_tensor **tf_out);
ConvKernelSwitches sortformer_conv_switches(const char *backend_name);
// The diarizer's encoder for the shared graph: full attention, keys and
// values kept in float32, flash attention unless the environment says no,
// x sqrt(d_model) after the subsampling; the spec points into enc and layers.
FastConformerEncoderSpec sortformer_encoder_spec(const SortformerHParams &hp, const SortformerEncoderTensors &enc,
                                                 const std::vector<ConformerLayerWeights> &layers,
                                                 const char *backend_name);
// Room of the chunk's network graph (and of a scheduler that places it) for
// the diarizer's depth; never below 8,192.
size_t sortformer_graph_nodes(const SortformerHParams &hp);

}  // namespace auralith
