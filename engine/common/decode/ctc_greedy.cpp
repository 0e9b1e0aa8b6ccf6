/*
 * Normalises scores in place, collapses per-frame classes into tokens and maps token frames to
 * milliseconds. Normalising and decoding share first_argmax, so ties and NaN are settled the same
 * way in both.
 */
#include "decode/ctc_greedy.h"

#include <cmath>

namespace auralith {

int32_t first_argmax(const float *x, int64_t n) {
    int64_t best = -1;
    for (int64_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) continue;
        if (best < 0 || x[i] > x[best]) best = i;
    }
    return best < 0 ? 0 : int32_t(best);
}

void log_softmax_rows(float *x, int64_t rows, int64_t n) {
    if (!x || n < 1) return;
    for (int64_t r = 0; r < rows; ++r) {
        float *row = x + r * n;
        const float m = row[first_argmax(row, n)];
        double sum = 0.0;
        // Subtracting the row's maximum keeps every exponent of a finite row at or below 0, so exp
        // cannot overflow and the sum is at least 1.
        for (int64_t i = 0; i < n; ++i) sum += std::exp(double(row[i]) - double(m));
        const float lse = float(double(m) + std::log(sum));
        for (int64_t i = 0; i < n; ++i) row[i] -= lse;
    }
}

auralith_status ctc_greedy_decode(const float *logprobs, int32_t rows, int32_t n, int32_t blank,
                                  std::vector<DecodedToken> &out) {
    if (!logprobs || rows < 1 || n < 1 || blank < 0 || blank >= n) return AURALITH_STATUS_INVALID_ARGUMENT;
    int32_t prev = -1;
    for (int32_t t = 0; t < rows; ++t) {
        const float *row = logprobs + int64_t(t) * n;
        const int32_t c = first_argmax(row, n);
        // Classes 5 5 blank 5 give two tokens, at frames 0 and 3.
        if (c != prev && c != blank) out.push_back({c, std::exp(row[c]), t, 1});
        prev = c;
    }
    return AURALITH_STATUS_OK;
}

void token_span_ms(const DecodedToken &token, double ms_per_frame, int64_t offset_ms, int64_t &t0_ms, int64_t &t1_ms) {
    t0_ms = offset_ms + int64_t(std::floor(double(token.frame) * ms_per_frame));
    // Flooring the end frame itself makes it equal the start of a token beginning at that frame,
    // so adjacent spans leave no gap.
    t1_ms = offset_ms + int64_t(std::floor(double(token.frame + token.duration) * ms_per_frame));
}

}  // namespace auralith
