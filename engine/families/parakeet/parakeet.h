// The parakeet family: a FastConformer encoder (8x subsampling, conformer
// blocks with relative-position attention) and a TDT, RNN-T or CTC head,
// with optional VAD head, language prompts, speaker kernels and an embedded
// Sortformer diarizer. This header holds the model and session records, the
// tensor set and the encoder-graph interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/mel_frontend.h"
#include "blocks/conformer.h"
#include "blocks/fastconformer.h"
#include "blocks/subsampling.h"
#include "decode/ctc_greedy.h"
#include "decode/transducer.h"
#include "diarize/sortformer_embedded.h"
#include "model/family_model.h"
#include "parakeet_hparams.h"
#include "runtime/graph_step.h"

namespace auralith::parakeet {

// The host decoder (prediction and joint networks, CTC copy) lives in its own
// header; the model owns one.
struct HostDecoderWeights;
// The session's vocabulary booster (kept between runs).
class VocabularyBooster;
// The cache-aware streaming step's kept graph and a stream's own state.
struct StreamChunkGraph;
struct ParakeetStreamState;

// One emitted token: id, score, encoder frame, duration in frames.
using TdtToken = DecodedToken;

// Tags of the streaming extensions ("PKST", "PKBS" in memory order).
constexpr uint32_t kStreamExtTag = AURALITH_TAG('P', 'K', 'S', 'T');
constexpr uint32_t kBufferedExtTag = AURALITH_TAG('P', 'K', 'B', 'S');

// The encoder's layers keep the FastConformer slots (the folded batch-norm
// scale and shift included).
using ParakeetLayerWeights = FastConformerLayer;

struct LstmTensors {
    ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct SpeakerKernelWeights {
    int32_t layer = 0;
    bool background = false;
    ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
    ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct ParakeetWeights {
    SubsamplingWeights pre_encode;
    std::vector<ParakeetLayerWeights> layers;
    // CTC head.
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    // Transducer head.
    ggml_tensor *pred_embed = nullptr;
    std::vector<LstmTensors> pred_lstm;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
    ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    // Prompt projection.
    ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
    std::vector<SpeakerKernelWeights> spk_kernels;
    // VAD head.
    ggml_tensor *vad_proj_w = nullptr, *vad_proj_b = nullptr;
    ggml_tensor *vad_ctx_w = nullptr, *vad_ctx_b = nullptr;
    ggml_tensor *vad_out_w = nullptr, *vad_out_b = nullptr;
};

// The weights, backends and front end are the shared record's.
struct ParakeetModel : TokenizedModel {
    ParakeetModel();
    ~ParakeetModel() override;  // destroy_parakeet_model

    ParakeetHParams hp;
    ParakeetWeights w;
    std::unique_ptr<HostDecoderWeights> decoder;
    std::unique_ptr<SortformerDiarizer> diarizer;
    ggml_context *diar_ctx = nullptr;
    ggml_backend_buffer_t diar_buffer = nullptr;
    MelFrontend diar_frontend;
    bool has_diar_frontend = false;
};

struct ParakeetSession : auralith_session {
    ~ParakeetSession() override;      // destroy_parakeet_session
    void reset_run_state() override;  // reset_parakeet_run_state

    // Prediction-network state carried by streams and multi-talker runs.
    PredictorState pred_state;
    int32_t pred_last_token = -1;
    int32_t pred_counter = 0;
    bool pred_fresh = false;
    SortformerStreamState diar_stream;
    // Streaming caches: per-layer encoder caches and projected positions.
    ggml_context *cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor *> cache_tensors;
    ggml_context *pos_cache_ctx = nullptr;
    ggml_backend_buffer_t pos_cache_buffer = nullptr;
    std::vector<ggml_tensor *> pos_cache_tensors;
    int32_t pos_cache_len = -1;
    bool stream_first_chunk = true;
    // Cache-aware streaming: four caches per layer in cache_tensors (channel,
    // time, key, value), how many cache frames hold real history, the chosen
    // left and right context in encoder frames, and the stream's counters.
    bool caches_ready = false;
    int32_t cache_valid = 0;
    int32_t stream_left = 0, stream_right = 0;
    int32_t chunk_index = 0;
    int64_t mel_consumed = 0;
    int64_t frame_offset = 0;
    // The last chunk graph with the key it was built for (parakeet_stream.h).
    std::unique_ptr<StreamChunkGraph> stream_chunk;
    std::unique_ptr<ParakeetStreamState> stream;
    // Per-run scratch (cleared after every run).
    void *run_ptr = nullptr;
    int64_t run_counters[8] = {};
    uint16_t run_flags = 0;
    int64_t run_mark_a = -1, run_mark_b = -1;
    std::vector<float> run_list_a, run_list_b, run_list_c, run_list_d;
    // Offline run.
    std::vector<float> features;
    std::vector<float> enc_host;
    std::vector<float> pos_inv_freq, pos_table;
    std::vector<TdtToken> emitted;
    std::unique_ptr<VocabularyBooster> booster;
};

// What the multi-talker road hands the single pass.
struct SpeakerSupervision {
    uint8_t mode = 0;  // 0 gates the features; otherwise multi-talker encoding
    float threshold = 0.5f;
    float fill = 0.0f;
    std::vector<float> speaker;     // activity per encoder frame
    std::vector<float> background;  // activity per encoder frame
    std::vector<int32_t> keep;      // encoder frames to keep
};

// Loading and sessions.
LoadHook parakeet_load;
auralith_status parakeet_bind_tensors(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w);
InitContextHook parakeet_init_context;
bool parakeet_accepts_ext(const auralith_model *model, int kind, uint32_t tag);
// Frequency bins after the three stride-2 stages of the style.
int32_t parakeet_subsampled_mels(int32_t num_mels, int32_t att_style);

// Small routines shared by the run paths.
bool is_locale_tag(const char *text, size_t n);
void collapse_spaces(std::string &text);

// Run: the registry's hook routes to the multi-talker, long-form or single
// pass; the single pass encodes and hands the frames to the decoder.
RunHook run;
auralith_status parakeet_run_single(ParakeetSession &s, const ParakeetModel &m, const float *samples, int n,
                                    const auralith_run_params *params, const SpeakerSupervision *sup);
// n_frames frame-major rows of d_model floats; batch_index -1 for a single
// utterance; decodes by head and assembles the result.
auralith_status parakeet_decode_encoder_output(ParakeetSession &s, const ParakeetModel &m,
                                               const auralith_run_params *params, const float *enc_out,
                                               int32_t n_frames, int32_t d_model, int32_t batch_index,
                                               const char *dump_name);
// The per-utterance feature task of the batched run: item i's samples
// through the model's front end (trimmed to whole hops without length
// masking) into features[i], frames[i] and mel_rows[i].
struct ItemFeatures {
    std::vector<const float *> samples;
    std::vector<int> counts;
    const ParakeetModel *model = nullptr;
    std::vector<std::vector<float>> features;
    std::vector<int32_t> frames, mel_rows;
    void resize() {
        features.resize(samples.size());
        frames.assign(samples.size(), 0);
        mel_rows.assign(samples.size(), 0);
    }
};
// False for a missing item, null samples, a count <= 0, a front-end failure
// or no frames.
bool compute_item_features(ItemFeatures &items, size_t index);

// The prompt id a run selects: 0, or 10 after a line for a language the
// dictionary lacks (or no default); 4 for an id outside the prompts. `who`
// opens the lines.
auralith_status parakeet_prompt_id(const ParakeetModel &m, const char *language, int32_t &id,
                                   const char *who = "parakeet run");

// The attention key/value type a session's precision selector asks for.
int32_t parakeet_kv_type(int32_t precision);

// The batched run: one padded encoder pass where every utterance allows it,
// else each utterance alone.
RunBatchHook run_batch;

}  // namespace auralith::parakeet
