// The role tables an architecture record hangs beside its ASR hooks, with the
// records their operations hand over. No entry point of the interface calls
// them; the role families fill them and their callers drive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "auralith.h"

struct auralith_diarize_session;
struct auralith_langid_session;
struct auralith_vad_session;
struct auralith_turn_session;

// Owned by a turn model, valid as long as the model.
struct auralith_turn_info {
    int32_t max_audio_samples;  // longest clip score_clip takes; 0 for a streaming model
    int32_t frame_samples;      // samples per step frame; 0 marks a clip model
    uint8_t reports_vad;        // step also gives a speech probability per frame
    int32_t lookahead_frames;
    double threshold;  // the caller compares the turn probability with it
};
static_assert(offsetof(auralith_turn_info, frame_samples) == 4 && offsetof(auralith_turn_info, reports_vad) == 8 &&
                  offsetof(auralith_turn_info, lookahead_frames) == 12 && offsetof(auralith_turn_info, threshold) == 16,
              "turn info layout");

// A diarization request: its second word chains the family's extensions.
struct auralith_diarize_request {
    uint64_t struct_size;
    const void *ext;
};

namespace auralith {

// Frame-major speech probabilities of each speaker.
struct DiarizeResult {
    std::vector<float> probs;  // n_frames x n_speakers
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double frame_ms = 0.0;
};

// A language model's labels: label i is output i of the langid run.
struct LabelTable {
    std::vector<std::string> codes;
    std::vector<std::string> names;
    std::map<std::string, int32_t> index;  // codes and aliases
};

struct diarize_ops {
    int32_t (*info)(const auralith_model *model);  // speaker count
    auralith_diarize_session *(*new_session)();
    auralith_status (*check)(const auralith_diarize_request *request);
    auralith_status (*diarize)(auralith_diarize_session *session, const float *samples, int n,
                               const auralith_diarize_request *request, DiarizeResult *result);
};

struct langid_ops {
    const LabelTable *(*info)(const auralith_model *model);
    auralith_langid_session *(*new_session)();
    auralith_status (*run)(auralith_langid_session *session, const float *samples, int32_t n,
                           std::vector<float> &logits);
};

struct vad_ops {
    int32_t (*info)(const auralith_model *model);  // frame_samples
    auralith_vad_session *(*new_session)();
    void (*reset)(auralith_vad_session *session);
    auralith_status (*process)(auralith_vad_session *session, const float *samples, int64_t n_frames, float *probs);
    int32_t (*lookahead_frames)(const auralith_model *model);
};

struct turn_ops {
    const auralith_turn_info *(*info)(const auralith_model *model);
    auralith_turn_session *(*new_session)();
    auralith_status (*score_clip)(auralith_turn_session *session, const float *samples, int64_t n_samples, float *prob);
    void (*reset)(auralith_turn_session *session);
    auralith_status (*step)(auralith_turn_session *session, const float *samples, int64_t n_frames, float *turn_probs,
                            float *vad_probs);
    auralith_status (*step_batch)(auralith_turn_session *const *sessions, int32_t count, int32_t n_threads,
                                  const float *const *samples, float *turn_probs, float *vad_probs);
};

}  // namespace auralith
