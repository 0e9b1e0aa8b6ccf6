// Driving a family's stream hooks: open, feed in pieces, finish.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "auralith.h"
#include "runtime/stream.h"

namespace auralith {

struct arch_ops;

// All five stream slots filled.
bool arch_streams(const arch_ops *ops);

using StreamInfoHook = auralith_status (*)(auralith_session *, const void *, const auralith_stream_params *);
using StreamBeginHook = auralith_status (*)(auralith_session *, const auralith_run_params *,
                                            const auralith_stream_params *);
using StreamFeedHook = auralith_status (*)(auralith_session *, const float *, int, auralith_stream_update *);
using StreamFinishHook = auralith_status (*)(auralith_session *, auralith_stream_update *);
using StreamResetHook = void (*)(auralith_session *);

// A record's five stream slots.
struct StreamSlots {
    StreamInfoHook info = nullptr;
    StreamBeginHook begin = nullptr;
    StreamFeedHook feed = nullptr;
    StreamFinishHook finish = nullptr;
    StreamResetHook reset = nullptr;
};

// A family's stream hook behind the session's claim: a call that finds the
// session held by another answers 22 (a reset does nothing), as a run does.
// A begin that succeeds marks the stream open (a run or batch meanwhile
// answers 1) and a finish that succeeds closes it; a feed refuses a negative
// count, missing samples or one that is NaN or infinite with 1 before the
// family's hook sees them.
auralith_status claimed_stream_begin(StreamBeginHook begin, auralith_session *session,
                                     const auralith_run_params *params, const auralith_stream_params *stream);
auralith_status claimed_stream_feed(StreamFeedHook feed, auralith_session *session, const float *samples, int n,
                                    auralith_stream_update *update);
auralith_status claimed_stream_finish(StreamFinishHook finish, auralith_session *session,
                                      auralith_stream_update *update);
void claimed_stream_reset(StreamResetHook reset, auralith_session *session);

// The slots a family's record holds: its hooks, each behind the claim above
// (stream_info only reads the model and stays as it is).
template <StreamInfoHook Info, StreamBeginHook Begin, StreamFeedHook Feed, StreamFinishHook Finish,
          StreamResetHook Reset>
constexpr StreamSlots claimed_stream_slots() {
    StreamSlots slots;
    slots.info = Info;
    slots.begin = [](auralith_session *s, const auralith_run_params *p, const auralith_stream_params *sp) {
        return claimed_stream_begin(Begin, s, p, sp);
    };
    slots.feed = [](auralith_session *s, const float *x, int n, auralith_stream_update *u) {
        return claimed_stream_feed(Feed, s, x, n, u);
    };
    slots.finish = [](auralith_session *s, auralith_stream_update *u) { return claimed_stream_finish(Finish, s, u); };
    slots.reset = [](auralith_session *s) { claimed_stream_reset(Reset, s); };
    return slots;
}

using StreamUpdateFn = std::function<void(const auralith_stream_update &update, bool final)>;

// Opens a stream on the session through its model's record (run params null:
// the defaults), feeds the n samples in pieces whose sizes cycle through
// pieces (an empty list or a size below 1 feeds one sample at a time), and
// finishes. Every feed's and the finish's update goes to on_update. The
// session counts as streaming (auralith_run refuses it) from the begin until
// the finish or the first failure, whose status is returned; 2 when the
// record cannot stream, 1 for a missing session or samples.
auralith_status drive_stream(auralith_session *session, const float *samples, int64_t n,
                             const std::vector<int32_t> &pieces, const auralith_run_params *run,
                             const auralith_stream_params *stream, const StreamUpdateFn &on_update = {});

}  // namespace auralith
