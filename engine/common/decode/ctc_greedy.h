// Greedy CTC: the best class of every frame, repeats merged, blanks dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "auralith.h"

namespace auralith {

// One emitted token of a frame-synchronous decoder. The score is the token's
// probability for CTC and the entropy confidence for the transducers; the
// duration counts encoder frames (1 for CTC and RNN-T).
struct DecodedToken {
    int32_t id = 0;
    float score = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};
// Four 32-bit members in this order, as the transducer families hand them on.
static_assert(sizeof(DecodedToken) == 16 && offsetof(DecodedToken, score) == 4 && offsetof(DecodedToken, frame) == 8 &&
                  offsetof(DecodedToken, duration) == 12,
              "decoded token layout");

// Index of the largest of n values; the first of equal values wins and NaN
// never wins (0 when every value is NaN or n < 1).
int32_t first_argmax(const float *x, int64_t n);

// Every row of n values becomes log-probabilities: x - (m + ln sum exp(x - m)).
void log_softmax_rows(float *x, int64_t rows, int64_t n);

// rows frames of n log-probabilities, frame-major. For each frame the first
// largest class c is emitted as {c, exp(logprob), frame, 1} when it differs
// from the previous frame's class and is not the blank; the previous class is
// remembered for blanks too, so a blank separates two equal tokens. Appends to
// out; 1 for missing rows, rows or n below 1, or a blank outside [0, n).
auralith_status ctc_greedy_decode(const float *logprobs, int32_t rows, int32_t n, int32_t blank,
                                  std::vector<DecodedToken> &out);

// A token's span in milliseconds from the start of the audio: its frame and
// frame + duration, each times ms_per_frame, rounded down, plus offset_ms.
void token_span_ms(const DecodedToken &token, double ms_per_frame, int64_t offset_ms, int64_t &t0_ms, int64_t &t1_ms);

}  // namespace auralith
