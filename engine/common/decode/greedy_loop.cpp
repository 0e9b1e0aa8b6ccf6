/*
 * Drives a caller-supplied step function one token at a time and decides why the decode stops.
 * Each produced token passes through append, where the repetition guard may cut the list and end
 * the loop. The local stop flags choose the status and are then merged into the session's.
 */
#include "decode/greedy_loop.h"

#include "decode/ctc_greedy.h"
#include "decode/decode_repetition.h"
#include "runtime/env.h"
#include "runtime/session.h"

namespace auralith {

int32_t greedy_argmax(const float *logits, int64_t n) { return first_argmax(logits, n); }

auralith_status greedy_decode(auralith_session &s, const GreedyLoop &loop, int32_t first, const GreedyStep &step,
                              std::vector<int32_t> &tokens) {
    const bool guard = repetition_guard_enabled();
    tokens.clear();
    int32_t t = first;
    int32_t pos = loop.n_past;
    int32_t produced = 0;
    // This decode's own stops: the session's flags may stand from an earlier
    // decode of the same run and must not decide this one's status.
    bool truncated = false, repeating = false;
    // Appends a token; true when the guard found the output repeating.
    auto append = [&](int32_t id) {
        tokens.push_back(id);
        ++produced;
        if (!guard || cut_repeats_in_loop(tokens, loop.component, loop.message_level) == 0) return false;
        truncated = repeating = true;
        return true;
    };
    auto warn_truncated = [&] {
        truncated = true;
        if (loop.truncation_note && *loop.truncation_note) {
            auralith_log(loop.message_level, "%s: output truncated at %d tokens — %s", loop.component, produced,
                         loop.truncation_note);
        } else {
            auralith_log(loop.message_level, "%s: output truncated at %d tokens", loop.component, produced);
        }
    };
    // The first token already counts towards the budget. If it is end-of-text, the loop is skipped
    // and the list stays empty.
    bool stopped = t != loop.eos && append(t);
    while (!stopped && t != loop.eos && produced < loop.max_new) {
        if (s.abort_callback && s.abort_callback(s.abort_user_data)) {
            s.aborted = true;
            return AURALITH_STATUS_ABORTED;
        }
        if (pos >= loop.n_ctx) {
            warn_truncated();
            break;
        }
        // Preset to end-of-text, so a step that succeeds without writing a token ends the decode.
        int32_t next = loop.eos;
        if (auralith_status st = step(t, pos, next)) return st;
        ++pos;
        t = next;
        if (t != loop.eos) stopped = append(t);
    }
    // Catches the budget exit: with max_new 3, the first token and two steps fill it. The flag
    // prevents a second warning after a context stop.
    if (!truncated && t != loop.eos) warn_truncated();
    // A repetition stop has already been cut inside the loop.
    if (truncated && !repeating && guard) cut_repeats_at_budget(tokens, loop.component, loop.message_level);
    s.truncated = s.truncated || truncated;
    s.repetition = s.repetition || repeating;
    if (repeating) return AURALITH_STATUS_REPETITION;
    return truncated ? AURALITH_STATUS_TRUNCATED : AURALITH_STATUS_OK;
}

}  // namespace auralith
