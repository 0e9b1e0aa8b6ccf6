// The Smart Turn end-of-turn family: a whole clip, right-aligned in a fixed
// window and optionally normalised, through the Whisper log-mel front end and
// encoder, then an attention-pooling head and a small classifier giving one
// probability that the speaker's turn is complete. It serves the TURN role as
// a clip model only.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/whisper_encoder.h"
#include "model/family_model.h"
#include "model/role_tables.h"
#include "model/whisper_encoder_load.h"
#include "runtime/session.h"

namespace auralith::smart_turn {

constexpr char kOwner[] = "smart_turn";
// What a run can hold: the published model takes 8 s at 400 positions,
// Whisper's own window 30 s at 1,500.
constexpr int32_t kMaxClipSeconds = 60;
constexpr int32_t kMaxEncoderPositions = 3000;
// Nodes of the head beside the encoder's.
constexpr size_t kHeadNodes = 64;

struct SmartTurnHead {
    ggml_tensor *pool0_w = nullptr, *pool0_b = nullptr;  // [d, C], [C]
    ggml_tensor *pool2_w = nullptr, *pool2_b = nullptr;  // [C, 1], [1]
    ggml_tensor *cls0_w = nullptr, *cls0_b = nullptr;    // [d, D], [D]
    ggml_tensor *cls1_w = nullptr, *cls1_b = nullptr;    // [D] each: the norm's gain and shift
    ggml_tensor *cls4_w = nullptr, *cls4_b = nullptr;    // [D, E], [E]
    ggml_tensor *cls6_w = nullptr, *cls6_b = nullptr;    // [E, 1], [1]
};

struct Model : FamilyModel {
    WhisperHParams hp;
    int32_t max_audio_samples = 0;
    float threshold = 0.5f;
    bool waveform_normalize = true;
    float waveform_normalize_eps = 0.0f;
    int32_t head_c = 0, head_d = 0, head_e = 0;
    WhisperEncoderTensors enc;
    SmartTurnHead head;
    auralith_turn_info info = {0, 0, 0, 0, 0.5};
    bool flash = false;
};

struct Session : auralith_turn_session {
    std::vector<float> clip;    // max_audio_samples, the clip at its end
    std::vector<float> mel;     // mel-major, as the front end gives it
    std::vector<float> enc_in;  // frame-major: the mels of frame t together
};

// The encoder and the head over one window; every member null when the
// encoder refused.
struct TurnGraph {
    WhisperEncoderGraph enc;
    ggml_tensor *pool_weights = nullptr;  // "head.pool_weights" [T/2, 1]
    ggml_tensor *pooled = nullptr;        // "head.pooled" [d, 1]
    ggml_tensor *logit = nullptr;         // "head.logit" [1, 1]
    ggml_tensor *prob = nullptr;          // "head.prob" [1, 1]
    ggml_cgraph *graph = nullptr;
};

auralith_status smart_turn_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out);

size_t turn_graph_nodes(const Model &m);
TurnGraph build_turn_graph(ggml_context *ctx, const Model &m);

// The clip right-aligned in the window, zeros in front, and normalised to
// zero mean and unit variance (padding included) when the model asks.
void fill_clip(const Model &m, const float *samples, int64_t n, std::vector<float> &clip);

// The role table's operations.
const auralith_turn_info *smart_turn_info(const auralith_model *model);
auralith_turn_session *smart_turn_new_session();
auralith_status smart_turn_score_clip(auralith_turn_session *session, const float *samples, int64_t n_samples,
                                      float *prob);

}  // namespace auralith::smart_turn
