/*
 * Stands between callers and a family's diarization, language, VAD and turn operations, refusing
 * bad arguments before the family's code runs. Each wrapper checks counts and pointers first,
 * because the scan for non-finite samples that follows reads the buffer. Where the count is in
 * frames, the model's info gives the frame size that turns it into samples. A call that passes
 * goes on to the operation with its arguments unchanged, and the operation's status is returned as
 * it is.
 */
#include "model/role_tables.h"

#include "model/model.h"
#include "runtime/log.h"
#include "runtime/session.h"

namespace auralith {
namespace {

// Falls back to "role" when any link from session to name is missing, so the log line never
// formats a null string.
const char *owner_of(const SessionCore *s) {
    const arch_ops *ops = s && s->model ? s->model->arch : nullptr;
    return ops && ops->name ? ops->name : "role";
}

// Samples that are all numbers; 1 with the first that is not.
auralith_status finite_or_refused(const SessionCore *s, const float *samples, int64_t n) {
    if (finite_samples(samples, n)) return AURALITH_STATUS_OK;
    return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: audio holds a sample that is not a finite number",
                    owner_of(s));
}

// n frames of the model's frame size (none known: the family refuses).
int64_t frame_samples(int32_t frame, int64_t n) { return frame > 0 ? int64_t(frame) * n : 0; }

}  // namespace

auralith_status checked_diarize(decltype(diarize_ops::diarize) op, auralith_diarize_session *session,
                                const float *samples, int n, const auralith_diarize_request *request,
                                DiarizeResult *result) {
    // Null samples are accepted with n of 0, but the result is required even then.
    if (n < 0 || (n > 0 && !samples) || !result) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The OK status is zero, so the branch is taken only for a refusal.
    if (auralith_status st = finite_or_refused(session, samples, n)) return st;
    return op(session, samples, n, request, result);
}

auralith_status checked_langid(decltype(langid_ops::run) op, auralith_langid_session *session, const float *samples,
                               int32_t n, std::vector<float> &logits) {
    if (n < 0 || (n > 0 && !samples)) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status st = finite_or_refused(session, samples, n)) return st;
    return op(session, samples, n, logits);
}

auralith_status checked_vad(decltype(vad_ops::info) info, decltype(vad_ops::process) op, auralith_vad_session *session,
                            const float *samples, int64_t n_frames, float *probs) {
    if (n_frames < 0 || (n_frames > 0 && (!samples || !probs))) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The frame size comes from the model, so without a session or model the scan is skipped and
    // the operation itself gets the call.
    if (n_frames > 0 && session && session->model) {
        // With a frame of 480 samples and 3 frames, 1440 samples are scanned. A frame size of 0
        // scans none.
        const int64_t n = frame_samples(info(session->model), n_frames);
        if (auralith_status st = finite_or_refused(session, samples, n)) return st;
    }
    return op(session, samples, n_frames, probs);
}

auralith_status checked_score_clip(decltype(turn_ops::score_clip) op, auralith_turn_session *session,
                                   const float *samples, int64_t n_samples, float *prob) {
    // One probability is written per clip, not per frame, so prob is required even for an empty
    // clip.
    if (n_samples < 0 || !prob || (n_samples > 0 && !samples)) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status st = finite_or_refused(session, samples, n_samples)) return st;
    return op(session, samples, n_samples, prob);
}

auralith_status checked_turn_step(decltype(turn_ops::info) info, decltype(turn_ops::step) op,
                                  auralith_turn_session *session, const float *samples, int64_t n_frames,
                                  float *turn_probs, float *vad_probs) {
    // vad_probs is not checked, so an operation has to cope with a null there.
    if (n_frames < 0 || (n_frames > 0 && (!samples || !turn_probs))) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (n_frames > 0 && session && session->model) {
        const auralith_turn_info *sizes = info(session->model);
        const int64_t n = frame_samples(sizes ? sizes->frame_samples : 0, n_frames);
        if (auralith_status st = finite_or_refused(session, samples, n)) return st;
    }
    return op(session, samples, n_frames, turn_probs, vad_probs);
}

// Takes one frame from each session. All sessions are checked before the operation runs, so a NaN
// in the third of three buffers refuses the whole batch and the first two sessions do not advance.
auralith_status checked_turn_step_batch(decltype(turn_ops::info) info, decltype(turn_ops::step_batch) op,
                                        auralith_turn_session *const *sessions, int32_t count, int32_t n_threads,
                                        const float *const *samples, float *turn_probs, float *vad_probs) {
    if (count < 0 || (count > 0 && (!sessions || !samples || !turn_probs))) return AURALITH_STATUS_INVALID_ARGUMENT;
    for (int32_t i = 0; i < count; ++i) {
        // Unlike the single step, a null session is refused here, since its model is read on the
        // next line.
        if (!sessions[i] || !samples[i]) return AURALITH_STATUS_INVALID_ARGUMENT;
        const auralith_turn_info *sizes = sessions[i]->model ? info(sessions[i]->model) : nullptr;
        if (auralith_status st =
                finite_or_refused(sessions[i], samples[i], frame_samples(sizes ? sizes->frame_samples : 0, 1)))
            return st;
    }
    return op(sessions, count, n_threads, samples, turn_probs, vad_probs);
}

}  // namespace auralith
