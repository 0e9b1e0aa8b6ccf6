// The Silero voice-activity family: an STFT front end, four convolution
// layers run as dense products over a batch of windows, one LSTM layer and a
// one-unit head, giving one speech probability per frame. It serves the VAD
// role only, from GGUF files and from the legacy ggml files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "model/model.h"
#include "model/role_tables.h"
#include "runtime/backend_set.h"
#include "runtime/session.h"
#include "runtime/weights.h"

namespace auralith::silero_vad {

constexpr char kOwner[] = "silero_vad";
constexpr int32_t kEncoderLayers = 4;
// Windows per graph: at most a batch, never fewer than the smallest graph.
constexpr int32_t kMaxBatchFrames = 256;
constexpr int32_t kMinGraphWindows = 4;
constexpr size_t kGraphNodes = 64;
// One dense encoder matrix may hold at most this many values; the usual
// model's largest has 278,528.
constexpr int64_t kMaxDenseValues = int64_t(1) << 24;

// The defaults are the legacy files' fixed geometry; a GGUF file gives every key.
struct SileroHparams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    int32_t encoder_channels[kEncoderLayers + 1] = {129, 128, 64, 64, 128};
    int32_t encoder_strides[kEncoderLayers] = {1, 2, 2, 1};
    int32_t lstm_hidden = 128;
    // Derived.
    int32_t n_bins = 129;
    int32_t n_bins_padded = 136;
    int32_t window_samples = 576;
    int32_t padded_samples = 640;
    int32_t steps[kEncoderLayers + 1] = {4, 4, 2, 1, 1};
};

struct SileroTensors {
    ggml_tensor *stft_basis = nullptr;              // [n_fft, 2 n_bins]: real rows, then imaginary rows
    ggml_tensor *conv_weight[kEncoderLayers] = {};  // [3, C_i, C_i+1]
    ggml_tensor *conv_bias[kEncoderLayers] = {};
    ggml_tensor *weight_ih = nullptr;  // [C_4, 4H]; gate rows input, forget, candidate, output
    ggml_tensor *weight_hh = nullptr;  // [H, 4H]
    ggml_tensor *bias_ih = nullptr;
    ggml_tensor *bias_hh = nullptr;
    ggml_tensor *head_weight = nullptr;
    ggml_tensor *head_bias = nullptr;
};

// Built at load from the file's tensors.
struct SileroDerived {
    ggml_tensor *basis = nullptr;                  // [n_fft, 2 Bp]: the halves at a row stride of Bp
    ggml_tensor *dense[kEncoderLayers] = {};       // [steps_i U_i, steps_i+1 C_i+1]
    ggml_tensor *dense_bias[kEncoderLayers] = {};  // [steps_i+1 C_i+1]
    ggml_tensor *gate_bias = nullptr;              // bias_ih + bias_hh
};

struct Model : auralith_model {
    ~Model() override;

    SileroHparams hp;
    SileroTensors t;
    SileroDerived d;
    ggml_context *weight_ctx = nullptr;
    load_common::WeightStorage storage;
    ggml_context *derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    BackendSet backends;
    // Host copies for the recurrence: row k of w_hh_t holds the 4H weights of
    // hidden input k.
    std::vector<float> w_hh_t;
    std::vector<float> head_weight;
    float head_bias = 0.0f;
};

// The cached encoder graph of one batch size.
struct EncoderGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *windows = nullptr;             // "fe.windows" [N, n T0]
    ggml_tensor *magnitude = nullptr;           // "fe.stft_mag" [Bp, n T0]
    ggml_tensor *encoded[kEncoderLayers] = {};  // "enc.<i>.out" [steps_i+1 C_i+1, n]
    ggml_tensor *gates_in = nullptr;            // "dec.gates_in" [4H, n]
    int32_t windows_per_graph = 0;              // 0: none cached
};

struct Session : auralith_vad_session {
    ~Session() override = default;
    void reset_run_state() override;

    std::vector<float> h, c;
    std::vector<float> context;
    std::vector<float> window;
    std::vector<float> framed;     // n x T0 x N
    std::vector<float> gates;      // n x 4H, read back from the graph
    std::vector<float> gate_work;  // 4H
    EncoderGraph cached;
    // What the frames since the last reset computed, kept only while dumping.
    struct DumpHistory {
        std::vector<float> magnitude, encoded[kEncoderLayers], h, c, probs;
        int64_t frames = 0;
    } dumps;
};

// Loading, shared by the GGUF and the legacy road.
auralith_status load(const ModelFile *file, const auralith_model_params *params, auralith_model **out);
auralith_status read_hparams(const gguf_context *meta, SileroHparams &hp);
auralith_status bind_tensors(ggml_context *ctx, const SileroHparams &hp, SileroTensors &t);
// With a file the weights are placed from it; without one (the legacy road)
// they are only allocated, for the caller to fill.
auralith_status place_weights(Model &m, const auralith_model_params *params, const ModelFile *file, gguf_context *meta);
auralith_status build_derived(Model &m);
// The legacy files' fixed geometry with its derived values.
SileroHparams legacy_hparams();

// The role table's operations.
int32_t info(const auralith_model *model);
auralith_vad_session *new_session();
void reset(auralith_vad_session *session);
auralith_status process(auralith_vad_session *session, const float *samples, int64_t n_frames, float *probs);

// One batch: the m frames at samples into windows (the carried context in
// front, reflection padding behind) cut into T0 STFT frames each.
void frame_windows(Session &s, const SileroHparams &hp, const float *samples, int32_t m);
// The graph over n windows (m of them real) into the session's gate batch.
auralith_status encode_batch(Session &s, const Model &m, int32_t n, int32_t real);
// Builds the graph of n windows in ctx.
EncoderGraph build_encoder_graph(ggml_context *ctx, const Model &m, int32_t n);
// The recurrence and the head over the m frames of the gate batch; the
// state is updated and m probabilities are written.
void lstm_head(Session &s, const Model &m, int32_t frames, float *probs);

}  // namespace auralith::silero_vad
