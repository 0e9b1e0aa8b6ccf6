// sava: one streaming network that serves voice activity and end of turn
// together. A log-mel front end on the host, a mixer over two frames, a trunk
// of Mamba-2 and sliding-window attention layers, and a VAD and a turn
// branch; all recurrence lives in a per-session stream state in backend
// memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "model/model.h"
#include "model/role_tables.h"
#include "runtime/backend_set.h"
#include "runtime/session.h"
#include "runtime/weights.h"

namespace auralith::sava {

constexpr char kOwner[] = "sava";
constexpr int32_t kMaxLayers = 64;
constexpr int32_t kChunkFrames = 64;
// Spare ring slots beyond the window: one chunk's writes never reach history
// a query of the same chunk still sees.
constexpr int32_t kCacheSpare = 64;
constexpr int32_t kMinColumns = 4;

struct AttnParams {
    int32_t num_heads = 0, num_kv_heads = 0, head_dim = 0, sliding_window = 0;
    float rope_theta = 0.0f;
    uint8_t xsa = 0;
    float xsa_alpha = 1.0f;
};

struct Hparams {
    int32_t sample_rate = 0, frame_samples = 0, n_fft = 0, hop_length = 0, num_mels = 0, context_samples = 0;
    float mel_floor = 0.0f, log_energy_floor = 0.0f;
    int32_t hidden_size = 0, ffn_size = 0;
    float rms_eps = 0.0f;
    std::vector<uint8_t> mamba_layer;  // one per trunk layer: Mamba (1) or attention (0)
    int32_t mixer_context_frames = 0;
    int32_t expand = 0, mamba_head_dim = 0, state_size = 0, num_groups = 0, conv_kernel = 0;
    AttnParams attn;
    int32_t vad_hidden = 0, vad_ffn = 0;
    AttnParams vad_attn;
    int32_t turn_hidden = 0, turn_ffn = 0;
    AttnParams turn_attn;
    int32_t n_turn_horizons = 0, vad_embed_size = 0, lookahead_frames = 0;
    float no_speech_logit = 0.0f;
    double threshold = 0.0;
    // Derived.
    int32_t t = 0, n_bins = 0, in_width = 0, d_inner = 0, n_mheads = 0, conv_dim = 0;
    int32_t n_layers() const { return int32_t(mamba_layer.size()); }
};

struct AttnWeights {
    ggml_tensor *norm = nullptr, *qkv = nullptr, *q_norm = nullptr, *k_norm = nullptr, *out = nullptr;
};
struct FfnWeights {
    ggml_tensor *norm = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
};
struct MambaWeights {
    ggml_tensor *norm = nullptr, *in = nullptr, *conv = nullptr, *conv_bias = nullptr, *dt_bias = nullptr, *a = nullptr,
                *d = nullptr, *norm_gated = nullptr, *out = nullptr;
};
struct LayerWeights {
    MambaWeights mamba;
    AttnWeights attn;
    FfnWeights ffn;
};

struct Tensors {
    ggml_tensor *mixer_proj = nullptr, *mixer_norm = nullptr, *trunk_norm = nullptr;
    std::vector<LayerWeights> layers;
    ggml_tensor *vad_norm_in = nullptr, *vad_down = nullptr, *vad_norm_out = nullptr;
    AttnWeights vad_attn;
    FfnWeights vad_ffn;
    ggml_tensor *vad_readout = nullptr, *vad_readout_b = nullptr, *vad_la = nullptr, *vad_la_b = nullptr;
    ggml_tensor *turn_norm_in = nullptr, *turn_embed_w = nullptr, *turn_embed_b = nullptr, *turn_down = nullptr,
                *turn_norm_out = nullptr;
    AttnWeights turn_attn;
    FfnWeights turn_ffn;
    ggml_tensor *turn_readout = nullptr, *turn_readout_b = nullptr;
};

struct Model : auralith_model {
    ~Model() override;

    Hparams hp;
    Tensors t;
    std::vector<float> rope_freqs;
    std::vector<double> mel_fb;  // num_mels x n_bins, band-major
    std::vector<double> window, cos_table, sin_table;
    ggml_context *weight_ctx = nullptr;
    load_common::WeightStorage storage;
    BackendSet backends;
    auralith_turn_info turn_info{};
};

// The attention blocks of the stream state in order: trunk attention layers,
// then the VAD block, then the turn block.
struct AttnBlock {
    const AttnWeights *w;
    const AttnParams *p;
};
std::vector<AttnBlock> attention_blocks(const Model &m);

struct StreamState {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor *prev_col = nullptr, *prev_prob = nullptr;
    std::vector<ggml_tensor *> conv, ssm;  // per trunk layer (null for attention layers)
    std::vector<ggml_tensor *> k_cache, v_cache;
    std::vector<int32_t> capacity, window;  // per attention block
};

// What the frames since the last reset computed, kept only while dumping:
// per name the frames' columns one after the other, in first-seen order.
struct DumpHistory {
    std::vector<std::pair<std::string, std::vector<float>>> values;
    int64_t frames = 0;
    std::vector<float> &operator[](const std::string &name);
};

// One stream of frames: its state, sample carry and position.
struct Stream {
    ~Stream();
    uint64_t serial = 0;
    StreamState state;
    std::vector<float> carry;
    int64_t position = 0;
    DumpHistory dumps;
};

// The graph of one call over one or more streams, with its inputs.
struct CallGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel = nullptr, *energy = nullptr, *state_index = nullptr, *rope_cos = nullptr, *rope_sin = nullptr;
    std::vector<ggml_tensor *> write_idx, mask;  // per attention block and stream, block-major
    ggml_tensor *vad_logit = nullptr, *la_logit = nullptr, *turn_logits = nullptr;
    // While dumping: named intermediates, one column per frame.
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;
    std::vector<uint64_t> serials;
    int32_t columns = 0, cps = 0, real = 0;
    int64_t sched_nodes = 0;  // what the core's scheduler was made for
};

// A graph cache with the scheduler and header context it was placed in.
struct GraphCache : SessionCore {
    CallGraph g;
    void drop();
};

struct VadSession : auralith_vad_session {
    VadSession();
    ~VadSession() override;
    void reset_run_state() override;
    Stream stream;
    CallGraph g;
};

struct TurnSession : auralith_turn_session {
    TurnSession();
    ~TurnSession() override;
    void reset_run_state() override;
    Stream stream;
    CallGraph g;
    GraphCache batch;
};

// Loading.
auralith_status read_hparams(const gguf_context *meta, Hparams &hp);
auralith_status load(const ModelFile *file, const auralith_model_params *params, auralith_model **out);

// The front end of one frame into its column: t x num_mels mel values and
// the log energy; the carry moves on.
void frontend_frame(const Model &m, std::vector<float> &carry, const float *samples, float *mel, float *log_energy);

// The graph over `streams` of cps columns each (`real` frames each), padded
// to `columns`.
struct GraphInputs {
    std::vector<Stream *> streams;
    int32_t cps = 0, real = 0, columns = 0;
};
size_t graph_nodes(const Model &m, size_t streams);
CallGraph build_call_graph(ggml_context *ctx, const Model &m, const GraphInputs &in);

// Runs one call on a graph core (a session, or a batch cache) whose cached
// graph is `g`; frames[i] points to stream i's `real` frames.
auralith_status run_call(SessionCore &core, CallGraph &g, const Model &m, const GraphInputs &in,
                         const float *const *frames, float *turn_probs, float *vad_probs, size_t out_stride);

auralith_status prepare_stream(const Model &m, Stream &s);
void reset_stream(const Model &m, Stream &s);

// The role operations.
int32_t vad_info(const auralith_model *model);
int32_t vad_lookahead(const auralith_model *model);
const auralith_turn_info *turn_info(const auralith_model *model);
auralith_vad_session *new_vad_session();
auralith_turn_session *new_turn_session();
void vad_reset(auralith_vad_session *session);
void turn_reset(auralith_turn_session *session);
auralith_status vad_process(auralith_vad_session *session, const float *samples, int64_t n_frames, float *probs);
auralith_status turn_step(auralith_turn_session *session, const float *samples, int64_t n_frames, float *turn_probs,
                          float *vad_probs);
auralith_status turn_step_batch(auralith_turn_session *const *sessions, int32_t count, int32_t n_threads,
                                const float *const *samples, float *turn_probs, float *vad_probs);

}  // namespace auralith::sava
