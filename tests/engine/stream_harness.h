// Checks a family's stream hooks against its offline run: the same audio fed
// in pieces must end in the offline result, and every update must be sound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/model.h"
#include "runtime/session.h"
#include "runtime/streaming.h"

namespace stream_harness {

struct Snapshot {
    std::string text, raw_text;
    std::vector<std::string> tokens;  // "id piece t0 t1"
    std::vector<std::string> segments;

    static Snapshot of(const auralith_session &s) {
        Snapshot r{s.text, s.raw_text, {}, {}};
        for (const auto &t : s.tokens)
            r.tokens.push_back(std::to_string(t.id) + " " + t.piece + " " + std::to_string(t.t0_ms) + " " +
                               std::to_string(t.t1_ms));
        for (const auto &g : s.segments) r.segments.push_back(g.text);
        return r;
    }
    bool operator==(const Snapshot &o) const {
        return text == o.text && raw_text == o.raw_text && tokens == o.tokens && segments == o.segments;
    }
};

inline std::string describe(const Snapshot &s) {
    std::string out = "text \"" + s.text + "\", " + std::to_string(s.tokens.size()) + " tokens:";
    for (const auto &t : s.tokens) out += " [" + t + "]";
    return out;
}

struct Session {
    auralith_session *s = nullptr;
    explicit Session(auralith_model *m) { auralith_session_init(m, nullptr, &s); }
    ~Session() { auralith_session_free(s); }
};

// Opens a stream on the session and feeds the first n samples in one piece
// without an update record, then leaves it open.
inline std::string abandon_stream(auralith_session *s, const float *samples, int n) {
    const auralith::arch_ops *ops = s->model->arch;
    if (auralith_status st = ops->stream_info(s, nullptr, nullptr)) return "stream_info " + std::to_string(st);
    auralith_run_params defaults;
    auralith_run_params_init(&defaults);
    if (auralith_status st = ops->stream_begin(s, &defaults, nullptr)) return "stream_begin " + std::to_string(st);
    if (auralith_status st = ops->stream_feed(s, samples, n, nullptr)) return "stream_feed " + std::to_string(st);
    return {};
}

// For each piece pattern: an offline run and a stream of the same audio must
// give the same result, the stream opened on a session where a stream of
// the first third was left open (a begin starts afresh); updates must keep
// audio_ms at the audio fed so far, committed_ms between the last one and
// audio_ms, pending_ms their difference, and the revision rising exactly when
// changed.
inline testing::AssertionResult stream_matches_offline(auralith_model *model, const std::vector<float> &audio,
                                                       const std::vector<std::vector<int32_t>> &patterns) {
    Session offline(model);
    if (!offline.s) return testing::AssertionFailure() << "no session";
    if (auralith_status st = auralith_run(offline.s, audio.data(), int(audio.size()), nullptr))
        return testing::AssertionFailure() << "offline run: " << st;
    const Snapshot want = Snapshot::of(*offline.s);
    const int64_t rate = model->caps.sample_rate;
    for (const std::vector<int32_t> &pieces : patterns) {
        std::string where = "pieces";
        for (int32_t p : pieces) where += " " + std::to_string(p);
        Session streamed(model);
        if (std::string why = abandon_stream(streamed.s, audio.data(), int(audio.size() / 3)); !why.empty())
            return testing::AssertionFailure() << where << ": abandoned stream: " << why;
        int64_t fed = 0, last_committed = 0;
        int32_t last_revision = 0;
        size_t next = 0;
        std::string fault;
        const auralith_status st = auralith::drive_stream(
            streamed.s, audio.data(), int64_t(audio.size()), pieces, nullptr, nullptr,
            [&](const auralith_stream_update &u, bool final) {
                if (!final) {
                    int64_t size = pieces.empty() ? 1 : std::max<int32_t>(1, pieces[next++ % pieces.size()]);
                    fed = std::min<int64_t>(fed + size, int64_t(audio.size()));
                }
                const int64_t audio_ms = fed * 1000 / rate;
                if (!fault.empty()) return;
                if (u.audio_ms != audio_ms)
                    fault = "audio_ms " + std::to_string(u.audio_ms) + " for " + std::to_string(audio_ms);
                else if (u.committed_ms < last_committed || u.committed_ms > u.audio_ms)
                    fault = "committed_ms out of order";
                else if (u.pending_ms != u.audio_ms - u.committed_ms)
                    fault = "pending_ms is not the difference";
                else if (u.revision != last_revision + (u.changed ? 1 : 0))
                    fault = "revision does not follow changed";
                else if (final && u.committed_ms != u.audio_ms)
                    fault = "finish leaves audio uncommitted";
                last_committed = u.committed_ms;
                last_revision = u.revision;
            });
        if (st) return testing::AssertionFailure() << where << ": stream status " << st;
        if (!fault.empty()) return testing::AssertionFailure() << where << ": " << fault;
        const Snapshot got = Snapshot::of(*streamed.s);
        if (!(got == want))
            return testing::AssertionFailure()
                   << where << ": streamed " << describe(got) << "\n  offline " << describe(want);
    }
    return testing::AssertionSuccess();
}

// A first call that holds the session: the abort callback, asked inside it
// the first time, tells the second thread it is in and waits until that
// thread is done; asked again meanwhile (by a call that got in) it answers at once.
struct HeldCall {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, released = false;
    static bool ask(void *user) {
        auto *h = static_cast<HeldCall *>(user);
        std::unique_lock<std::mutex> lock(h->m);
        if (h->released || h->inside) return false;
        h->inside = true;
        h->cv.notify_all();
        h->cv.wait(lock, [&] { return h->released; });
        return false;
    }
    // False when the first call never asked (the bound only ends a hang).
    bool wait_inside() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::minutes(2), [&] { return inside; });
    }
    void release() {
        const std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
};

// A stream (with the stream parameters given) whose first feed (of half the audio, which must reach a
// computation) is held inside on one thread
// while the other calls a second feed, the finish, a begin, a reset, a run, a
// batch and the abort setter: each must answer 22. The held feed then ends
// as it would have, and the rest of the audio ends the stream as a stream of
// the two halves on an undisturbed session does.
inline testing::AssertionResult a_held_feed_refuses_every_other_call(auralith_model *model,
                                                                     const std::vector<float> &audio,
                                                                     const auralith_stream_params *stream = nullptr) {
    const auralith::arch_ops &ops = *model->arch;
    const int half = int(audio.size() / 2), rest = int(audio.size()) - half;
    Session alone(model), s(model);
    if (!alone.s || !s.s) return testing::AssertionFailure() << "no session";
    if (auralith_status st =
            auralith::drive_stream(alone.s, audio.data(), int64_t(audio.size()), {half, rest}, nullptr, stream))
        return testing::AssertionFailure() << "undisturbed stream: " << st;
    auralith_run_params p;
    auralith_run_params_init(&p);
    if (auralith_status st = ops.stream_begin(s.s, &p, stream))
        return testing::AssertionFailure() << "stream_begin " << st;
    HeldCall held;
    if (auralith_status st = auralith_session_set_abort_callback(s.s, &HeldCall::ask, &held))
        return testing::AssertionFailure() << "abort callback " << st;
    auralith_status first = AURALITH_STATUS_INVALID_ARGUMENT;
    std::thread feeder([&] { first = ops.stream_feed(s.s, audio.data(), half, nullptr); });
    const bool inside = held.wait_inside();
    std::vector<auralith_status> second;
    if (inside) {
        const float *one[] = {audio.data()};
        const int count[] = {half};
        second = {ops.stream_feed(s.s, audio.data() + half, rest, nullptr),
                  ops.stream_finish(s.s, nullptr),
                  ops.stream_begin(s.s, &p, stream),
                  auralith_run(s.s, audio.data(), half, nullptr),
                  ops.run_batch ? ops.run_batch(s.s, one, count, 1, nullptr) : AURALITH_STATUS_SESSION_BUSY,
                  auralith_session_set_abort_callback(s.s, nullptr, nullptr)};
        ops.stream_reset(s.s);
    }
    held.release();
    feeder.join();
    if (!inside) return testing::AssertionFailure() << "the feed never asked the abort callback";
    const char *const names[] = {"stream_feed", "stream_finish", "stream_begin", "run", "run_batch", "abort setter"};
    for (size_t i = 0; i < second.size(); ++i) {
        if (second[i] != AURALITH_STATUS_SESSION_BUSY)
            return testing::AssertionFailure() << "a second " << names[i] << " answered " << second[i];
    }
    if (first != AURALITH_STATUS_OK) return testing::AssertionFailure() << "the held feed answered " << first;
    auralith_session_set_abort_callback(s.s, nullptr, nullptr);
    if (auralith_status st = ops.stream_feed(s.s, audio.data() + half, rest, nullptr))
        return testing::AssertionFailure() << "the feed after: " << st;
    if (auralith_status st = ops.stream_finish(s.s, nullptr))
        return testing::AssertionFailure() << "the finish after: " << st;
    const Snapshot got = Snapshot::of(*s.s), want = Snapshot::of(*alone.s);
    if (!(got == want))
        return testing::AssertionFailure() << "held " << describe(got) << "\n  undisturbed " << describe(want);
    return testing::AssertionSuccess();
}

}  // namespace stream_harness
