// The repetition guard of the greedy decoders: finds a block that repeats at
// the end of a token list and cuts its trailing copies down to one.
#pragma once

#include <cstdint>
#include <vector>

namespace auralith {

// Checked after every appended token: blocks of 1..128 tokens. Cuts the list,
// logs the warning under the caller's component name and returns the block
// length; 0 when nothing repeats. The warning goes out at `level`.
int32_t cut_repeats_in_loop(std::vector<int32_t> &tokens, const char *component, int level = 2);

// Checked once on a list that ran into its budget: blocks of 1..256, a looser
// tail. Cuts, logs and returns the block length; 0 when nothing repeats.
int32_t cut_repeats_at_budget(std::vector<int32_t> &tokens, const char *component, int level = 2);

}  // namespace auralith
