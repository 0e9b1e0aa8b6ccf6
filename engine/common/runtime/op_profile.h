// Per-operation wall times of the graphs a scheduler computes: the scheduler
// stops at every node and the time since the node began goes to its
// operation. Only for timing lines, since stopping at every node is slow.
#pragma once

#include <array>
#include <cstdint>

#include "ggml-backend.h"

namespace auralith {

struct OpProfileTable {
    static constexpr int kOps = 101;  // operation codes 0 .. 100; higher ones are not counted
    std::array<int64_t, kOps> us{};
    std::array<int64_t, kOps> calls{};
    int64_t started_us = 0;
};

// The scheduler's evaluation callback for a table (its user data): on the
// ask, the node's start; after the node, its time and call. Always true.
bool op_profile_eval_callback(ggml_tensor *node, bool ask, void *table);

// The table's times while it lives; the scheduler's callback cleared after.
class OpProfileScope {
public:
    OpProfileScope(ggml_backend_sched_t sched, OpProfileTable *table);
    ~OpProfileScope();
    OpProfileScope(const OpProfileScope &) = delete;
    OpProfileScope &operator=(const OpProfileScope &) = delete;

private:
    ggml_backend_sched_t sched_;
};

// Level 4: "[profile] <name> per-op wall (node-by-node) total=..." and one
// line per operation with time, largest first, while its time is positive.
void print_op_profile(const char *name, const OpProfileTable &table);

}  // namespace auralith
