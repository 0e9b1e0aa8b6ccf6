// The single-utterance greedy decode of the autoregressive families: one
// token per step until end-of-text, the budget or the context ends it, with
// the repetition guards, the abort check before each step and the run's
// status 0, 18 or 19.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "auralith.h"

struct auralith_session;

namespace auralith {

// The highest of n logits; ties go to the lowest id and NaN never wins
// (first_argmax under the name the token loops use).
int32_t greedy_argmax(const float *logits, int64_t n);

struct GreedyLoop {
    int32_t eos = -1;
    int32_t max_new = 0;  // tokens to produce at most, the first counted
    int32_t n_past = 0;   // position of the first step (the prompt length)
    int32_t n_ctx = 0;    // positions the cache holds; a step at n_ctx is refused
    const char *component = "decode";
    // What the truncation warning says after "<component>: output truncated at
    // N tokens — "; families word it their own way (empty: the line ends at
    // the count).
    const char *truncation_note =
        "decode reached the generation budget before end-of-stream; the transcript may be "
        "incomplete.";
    // The level of the truncation and repetition lines (a stream's partial
    // decodes lower it).
    int message_level = AURALITH_LOG_WARN;
};

// Computes the step that consumes token at position pos and writes the next
// token; a non-zero status ends the decode with that status.
using GreedyStep = std::function<auralith_status(int32_t token, int32_t pos, int32_t &next)>;

// first is the token the prompt pass chose. tokens becomes the produced tokens
// (end-of-text excluded): 19 when the output began repeating (cut to one
// copy), 18 when the budget or the context ended it before end-of-text (a
// repeating tail trimmed), else 0; 13 when the abort callback stopped it,
// with its aborted flag set. A stop of this decode sets the session's
// truncated and repetition flags; flags an earlier decode of the run set stay
// and do not change this decode's status.
auralith_status greedy_decode(auralith_session &session, const GreedyLoop &loop, int32_t first, const GreedyStep &step,
                              std::vector<int32_t> &tokens);

// A decode that ended with a transcript: whole, cut at its budget, or stopped by the repetition guard.
inline bool decoded_text(auralith_status st) {
    return st == AURALITH_STATUS_OK || st == AURALITH_STATUS_TRUNCATED || st == AURALITH_STATUS_REPETITION;
}

}  // namespace auralith
