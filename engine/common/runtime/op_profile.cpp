/*
 * Times the nodes of a scheduler's graphs and prints the totals by operation. OpProfileScope
 * installs the callback, which the scheduler calls before and after a node; both calls share the
 * table's started_us, so a table serves one computation at a time.
 */
#include "runtime/op_profile.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "ggml.h"
#include "runtime/log.h"

namespace auralith {

bool op_profile_eval_callback(ggml_tensor *node, bool ask, void *user) {
    auto *t = static_cast<OpProfileTable *>(user);
    if (!t || !node) return true;
    const int64_t now = ggml_time_us();
    if (ask) {
        t->started_us = now;
        return true;
    }
    const int op = int(node->op);
    if (op >= 0 && op < OpProfileTable::kOps) {
        // A node asked about at 1,000 us and finished at 1,450 us adds 450 us and one call.
        t->us[size_t(op)] += now - t->started_us;
        ++t->calls[size_t(op)];
    }
    return true;
}

OpProfileScope::OpProfileScope(ggml_backend_sched_t sched, OpProfileTable *table) : sched_(sched) {
    if (sched_ && table) ggml_backend_sched_set_eval_callback(sched_, &op_profile_eval_callback, table);
}

OpProfileScope::~OpProfileScope() {
    // Clears the slot rather than restoring an earlier callback, so scopes on one scheduler must
    // not nest.
    if (sched_) ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
}

void print_op_profile(const char *name, const OpProfileTable &table) {
    const int64_t total = std::accumulate(table.us.begin(), table.us.end(), int64_t(0));
    auralith_log(AURALITH_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", name,
                 double(total) / 1000.0);
    std::vector<int> order(OpProfileTable::kOps);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return table.us[size_t(a)] > table.us[size_t(b)]; });
    for (int op : order) {
        const int64_t us = table.us[size_t(op)];
        // The order is descending, so the first operation without time ends the list.
        if (us <= 0) break;
        const char *op_name = op < GGML_OP_COUNT ? ggml_op_name(ggml_op(op)) : "?";
        auralith_log(AURALITH_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", op_name, double(us) / 1000.0,
                     total > 0 ? 100.0 * double(us) / double(total) : 0.0, (long long)table.calls[size_t(op)]);
    }
}

}  // namespace auralith
