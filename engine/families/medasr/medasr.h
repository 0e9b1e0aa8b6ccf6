// The MedASR family: log-mel features projected to the model width, two
// stride-2 convolutions, conformer blocks with weighted residuals and rotary
// self-attention, and a CTC head decoded greedily on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "blocks/conformer.h"
#include "decode/ctc_greedy.h"
#include "ggml.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"

namespace auralith::medasr {

constexpr char kOwner[] = "medasr";

// The encoder graph's nodes outside and per conformer block.
constexpr GraphSize kEncoderGraph = {256, 160, 128};

// Front-end keys first (FrontendSettings), then the encoder's in file order.
struct MedAsrHParams : FrontendSettings {
    int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
    std::string hidden_act;
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f, conv_residual_w1 = 1.0f, ff_residual_w0 = 1.0f, ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-5f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f, rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
    int32_t vocab_size = 0, blank_id = 0;
    // Milliseconds of audio per encoder frame (hop x 4 at the sample rate).
    int32_t ms_per_frame = 0;
};

struct MedAsrWeights {
    ggml_tensor *filterbank = nullptr, *window = nullptr;
    ggml_tensor *dense0_w = nullptr, *dense0_b = nullptr;
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *dense1_w = nullptr, *dense1_b = nullptr;
    // The batch norm's scale and shift are folded at load (bn_ctx of the model).
    std::vector<ConformerLayerWeights> layers;
    ggml_tensor *out_norm_w = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

struct MedAsrModel : TokenizedModel {
    MedAsrHParams hp;
    MedAsrWeights w;
};

struct MedAsrSession : auralith_session {
    std::vector<float> features;  // frame-major log-mel rows of the run or batch
    std::vector<float> scores;    // the CTC scores, vocab_size per encoder frame
};

struct MedAsrEncoderGraph {
    ggml_tensor *mel_in = nullptr;     // [num_mels, T, B]
    ggml_tensor *positions = nullptr;  // I32 [T2]
    ggml_tensor *attn_pad_mask = nullptr, *conv_pad_mask = nullptr;
    ggml_tensor *scores = nullptr;  // [vocab_size, T2, B]
    struct Dump {
        ggml_tensor *tensor;
        const char *stage;
    };
    std::vector<Dump> dumps;
    ggml_cgraph *graph = nullptr;
};

// Frames after one unpadded stride-2 convolution of kernel k; 0 when none.
inline int64_t conv_frames(int64_t t, int64_t k) { return t < k ? 0 : (t - k) / 2 + 1; }
inline int64_t encoder_frames(int64_t mel_frames, int64_t k) { return conv_frames(conv_frames(mel_frames, k), k); }

// Loading.
auralith_status medasr_read_hparams(const gguf_context *ctx, MedAsrHParams &hp);

// The encoder over T mel frames of n_batch utterances; masks only when padded.
// False when the record cannot be built.
bool medasr_encoder_graph(MedAsrEncoderGraph &g, ggml_context *ctx, const MedAsrModel &m, int32_t T, int32_t n_batch,
                          bool padded);

// The encoder over n utterances of T frames each (frame-major, n x T x
// num_mels); lengths (mel frames per utterance) make a padded batch. scores
// gets n x T2 x vocab_size floats; 21 when T gives no encoder frame.
auralith_status medasr_encode(MedAsrSession &s, const MedAsrModel &m, const std::vector<float> &features, int32_t T,
                              int32_t n, const std::vector<int> *lengths, std::vector<float> &scores, int32_t &frames);

// Greedy CTC over T frames of V scores: ids 1, 2 and 3 are never emitted
// (they still separate repeats), and the blank is dropped.
auralith_status medasr_ctc_greedy(const float *scores, int32_t V, int32_t T, int32_t blank,
                                  std::vector<DecodedToken> &out);

// Hooks.
auralith_status medasr_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out);
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

}  // namespace auralith::medasr
