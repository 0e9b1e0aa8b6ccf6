/*
 * Finds the shortest block whose repeats fill the end of a token list and trims the list to one
 * copy. Both entry points go through find_block and differ in the largest block tried and in the
 * tail length taken as proof of a loop.
 */
#include "decode/decode_repetition.h"

#include <algorithm>

#include "auralith.h"

namespace auralith {

namespace {

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Tail tokens a block of k must fill before it counts as repeating.
int64_t tail_in_loop(int64_t k) {
    // At least 4 copies: k = 1 needs 64 tokens, k = 10 needs 80 and k = 100 needs 400.
    return k * std::max<int64_t>(4, ceil_div(std::max<int64_t>(64, std::min(8 * k, int64_t(192))), k));
}
// At least 3 copies and 32 tokens: k = 5 needs 35, k = 20 needs 60.
int64_t tail_at_budget(int64_t k) { return k * std::max<int64_t>(3, ceil_div(std::max<int64_t>(32, 3 * k), k)); }

bool has_period(const std::vector<int32_t> &t, int64_t tail, int64_t k) {
    const int64_t L = int64_t(t.size());
    // Starting k into the tail keeps every read inside it; the caller has checked that the list is
    // at least tail long.
    for (int64_t i = L - tail + k; i < L; ++i) {
        if (t[size_t(i)] != t[size_t(i - k)]) return false;
    }
    return true;
}

// Length left once all trailing copies of the k-block but one are dropped.
int64_t kept_length(const std::vector<int32_t> &t, int64_t k) {
    // Copies are matched back from the end, so a b a b a with k = 2 becomes a b a. This may drop
    // more than the tail that was tested.
    int64_t K = int64_t(t.size());
    while (K >= 2 * k && std::equal(t.begin() + (K - k), t.begin() + K, t.begin() + (K - 2 * k))) K -= k;
    return K;
}

template <class Tail>
int32_t find_block(const std::vector<int32_t> &t, int64_t max_k, Tail tail) {
    const int64_t L = int64_t(t.size());
    // Shortest first, so a run of one token is reported as k = 1 and not as 2.
    for (int64_t k = 1; k <= max_k; ++k) {
        const int64_t need = tail(k);
        if (L >= need && has_period(t, need, k)) return int32_t(k);
    }
    return 0;
}

}  // namespace

int32_t cut_repeats_in_loop(std::vector<int32_t> &tokens, const char *component, int level) {
    const int32_t k = find_block(tokens, 128, tail_in_loop);
    if (k == 0) return 0;
    tokens.resize(size_t(kept_length(tokens, k)));
    auralith_log(level,
                 "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
                 "kept). The transcript may be incomplete.",
                 component, k, int(tokens.size()));
    return k;
}

int32_t cut_repeats_at_budget(std::vector<int32_t> &tokens, const char *component, int level) {
    const int32_t k = find_block(tokens, 256, tail_at_budget);
    if (k == 0) return 0;
    const size_t before = tokens.size();
    tokens.resize(size_t(kept_length(tokens, k)));
    auralith_log(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", component,
                 int(before - tokens.size()), k);
    return k;
}

}  // namespace auralith
