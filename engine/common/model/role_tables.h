// The role tables an architecture record hangs beside its ASR hooks, with the
// records their operations hand over. No entry point of the interface calls
// them; the role families make them through the kit's checked tables below
// and their callers drive them.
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

// The checks every role table makes before its family's operation sees the
// call, each answering 1: a negative count, missing samples for a positive
// one, a missing output, and samples that are NaN or infinite (a VAD or turn
// step's frames of the model's frame size). A count of 0 reaches the family.
auralith_status checked_diarize(decltype(diarize_ops::diarize) op, auralith_diarize_session *session,
                                const float *samples, int n, const auralith_diarize_request *request,
                                DiarizeResult *result);
auralith_status checked_langid(decltype(langid_ops::run) op, auralith_langid_session *session, const float *samples,
                               int32_t n, std::vector<float> &logits);
auralith_status checked_vad(decltype(vad_ops::info) info, decltype(vad_ops::process) op, auralith_vad_session *session,
                            const float *samples, int64_t n_frames, float *probs);
auralith_status checked_score_clip(decltype(turn_ops::score_clip) op, auralith_turn_session *session,
                                   const float *samples, int64_t n_samples, float *prob);
auralith_status checked_turn_step(decltype(turn_ops::info) info, decltype(turn_ops::step) op,
                                  auralith_turn_session *session, const float *samples, int64_t n_frames,
                                  float *turn_probs, float *vad_probs);
auralith_status checked_turn_step_batch(decltype(turn_ops::info) info, decltype(turn_ops::step_batch) op,
                                        auralith_turn_session *const *sessions, int32_t count, int32_t n_threads,
                                        const float *const *samples, float *turn_probs, float *vad_probs);

// A family's tables: its operations (null where it has none) behind the
// checks above, so that a new role family inherits them.
template <auto Info, auto NewSession, auto Check, auto Diarize>
constexpr diarize_ops checked_diarize_ops() {
    return {Info, NewSession, Check,
            [](auralith_diarize_session *s, const float *x, int n, const auralith_diarize_request *r,
               DiarizeResult *out) { return checked_diarize(Diarize, s, x, n, r, out); }};
}

template <auto Info, auto NewSession, auto Run>
constexpr langid_ops checked_langid_ops() {
    return {Info, NewSession, [](auralith_langid_session *s, const float *x, int32_t n, std::vector<float> &logits) {
                return checked_langid(Run, s, x, n, logits);
            }};
}

template <auto Info, auto NewSession, auto Reset, auto Process, auto Lookahead>
constexpr vad_ops checked_vad_ops() {
    return {Info, NewSession, Reset,
            [](auralith_vad_session *s, const float *x, int64_t n, float *probs) {
                return checked_vad(Info, Process, s, x, n, probs);
            },
            Lookahead};
}

template <auto Info, auto NewSession, auto ScoreClip, auto Reset, auto Step, auto StepBatch>
constexpr turn_ops checked_turn_ops() {
    turn_ops ops{Info, NewSession, nullptr, Reset, nullptr, nullptr};
    if constexpr (ScoreClip != nullptr) {
        ops.score_clip = [](auralith_turn_session *s, const float *x, int64_t n, float *prob) {
            return checked_score_clip(ScoreClip, s, x, n, prob);
        };
    }
    if constexpr (Step != nullptr) {
        ops.step = [](auralith_turn_session *s, const float *x, int64_t n, float *turn, float *vad) {
            return checked_turn_step(Info, Step, s, x, n, turn, vad);
        };
    }
    if constexpr (StepBatch != nullptr) {
        ops.step_batch = [](auralith_turn_session *const *s, int32_t count, int32_t threads, const float *const *x,
                            float *turn, float *vad) {
            return checked_turn_step_batch(Info, StepBatch, s, count, threads, x, turn, vad);
        };
    }
    return ops;
}

}  // namespace auralith
