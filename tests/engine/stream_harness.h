// Checks a family's stream hooks against its offline run: the same audio fed
// in pieces must end in the offline result, and every update must be sound.
#pragma once

#include <gtest/gtest.h>

#include <string>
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

}  // namespace stream_harness
