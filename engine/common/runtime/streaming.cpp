/*
 * Puts a family's stream hooks behind the session claim and drives a whole stream through them.
 * The claimed wrappers hold the session for one hook call, so an overlapping call gets the busy
 * status instead of racing. What ties separate calls together is stream_state: a begin that
 * succeeds sets it to 1, a finish that succeeds sets it back to 0, and run_batch_entry refuses the
 * session while it is 1. drive_stream goes through the model's record in the order begin, feeds,
 * finish.
 */
#include "runtime/streaming.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "model/model.h"
#include "runtime/log.h"
#include "runtime/session.h"

namespace auralith {

void stream_params_init(auralith_stream_params *params) {
    if (!params) return;
    std::memset(static_cast<void *>(params), 0, sizeof *params);
    params->struct_size = sizeof *params;
}

void stream_update_init(auralith_stream_update *update) {
    if (!update) return;
    std::memset(static_cast<void *>(update), 0, sizeof *update);
    update->struct_size = sizeof *update;
}

bool arch_streams(const arch_ops *ops) {
    return ops && ops->stream_info && ops->stream_begin && ops->stream_feed && ops->stream_finish && ops->stream_reset;
}

auralith_status claimed_stream_begin(StreamBeginHook begin, auralith_session *session,
                                     const auralith_run_params *params, const auralith_stream_params *stream) {
    if (!session) return AURALITH_STATUS_INVALID_ARGUMENT;
    const SessionClaim claim(session);
    if (!claim.held()) return AURALITH_STATUS_SESSION_BUSY;
    const auralith_status status = begin(session, params, stream);
    // A begin that fails leaves stream_state as it was, so it does not block later runs by itself.
    if (status == AURALITH_STATUS_OK) session->stream_state = 1;
    return status;
}

auralith_status claimed_stream_feed(StreamFeedHook feed, auralith_session *session, const float *samples, int n,
                                    auralith_stream_update *update) {
    if (!session) return AURALITH_STATUS_INVALID_ARGUMENT;
    const SessionClaim claim(session);
    if (!claim.held()) return AURALITH_STATUS_SESSION_BUSY;
    if (n < 0 || (n > 0 && !samples)) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The whole piece is checked before the hook sees it, so a bad sample refuses the piece
    // without part of it having been taken.
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(samples[i])) {
            const arch_ops *ops = session->model ? session->model->arch : nullptr;
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: stream sample %d is not a finite number",
                            ops && ops->name ? ops->name : "stream", i);
        }
    }
    return feed(session, samples, n, update);
}

auralith_status claimed_stream_finish(StreamFinishHook finish, auralith_session *session,
                                      auralith_stream_update *update) {
    if (!session) return AURALITH_STATUS_INVALID_ARGUMENT;
    const SessionClaim claim(session);
    if (!claim.held()) return AURALITH_STATUS_SESSION_BUSY;
    const auralith_status status = finish(session, update);
    // After a failed finish the stream still counts as open, and a later finish can close it.
    if (status == AURALITH_STATUS_OK) session->stream_state = 0;
    return status;
}

void claimed_stream_reset(StreamResetHook reset, auralith_session *session) {
    if (!session) return;
    const SessionClaim claim(session);
    if (claim.held()) reset(session);
}

auralith_status drive_stream(auralith_session *session, const float *samples, int64_t n,
                             const std::vector<int32_t> &pieces, const auralith_run_params *run,
                             const auralith_stream_params *stream, const StreamUpdateFn &on_update) {
    if (!session || (!samples && n > 0) || n < 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    const arch_ops *ops = session->model ? session->model->arch : nullptr;
    if (!arch_streams(ops)) return AURALITH_STATUS_NOT_IMPLEMENTED;
    auralith_run_params defaults;
    auralith_run_params_init(&defaults);
    // No claim is taken here: hooks made by claimed_stream_slots claim the session themselves and
    // would find it busy.
    if (auralith_status s = ops->stream_begin(session, run ? run : &defaults, stream)) return s;
    session->stream_state = 1;
    auralith_stream_update update;
    size_t next_piece = 0;
    for (int64_t at = 0; at < n;) {
        // With pieces {3, 0} and n = 8 the feeds are 3, 1, 3 and 1 samples: the 0 is raised to 1,
        // which also keeps the loop advancing.
        int64_t size = pieces.empty() ? 1 : std::max<int64_t>(1, pieces[next_piece++ % pieces.size()]);
        // The hook takes an int count, so a piece is cut to INT_MAX as well as to the samples
        // left.
        size = std::min({size, n - at, int64_t(INT_MAX)});
        stream_update_init(&update);
        if (auralith_status s = ops->stream_feed(session, samples + at, int(size), &update)) {
            session->stream_state = 0;
            return s;
        }
        if (on_update) on_update(update, false);
        at += size;
    }
    stream_update_init(&update);
    const auralith_status s = ops->stream_finish(session, &update);
    // Closed whatever the finish answered, unlike in claimed_stream_finish; a failed finish sends
    // no final update.
    session->stream_state = 0;
    if (s) return s;
    if (on_update) on_update(update, true);
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
