/*
 * Keeps the current run stage and one armed failure in process-wide atomics, compiled only with
 * AURALITH_TEST_SEAMS. StageMark sets the stage, arm_graph_fault_for_test the failure, and
 * graph_fault_due compares the two and spends the failure.
 */
#include "runtime/run_stage.h"

#ifdef AURALITH_TEST_SEAMS
#include <atomic>

namespace auralith {
namespace {

// The CPU backend asks the abort callback from its workers: plain atomics.
std::atomic<int> g_stage{int(RunStage::any)};
std::atomic<int> g_fault{int(GraphFault::none)};
std::atomic<int> g_fault_stage{int(RunStage::any)};
std::atomic<unsigned> g_computed{0};

}  // namespace

StageMark::StageMark(RunStage stage) : previous_(RunStage(g_stage.exchange(int(stage)))) {}
StageMark::~StageMark() { g_stage.store(int(previous_)); }

void arm_graph_fault_for_test(GraphFault fault, RunStage stage) {
    g_fault_stage.store(int(stage));
    g_fault.store(int(fault));
}

bool graph_fault_armed_for_test() { return g_fault.load() != int(GraphFault::none); }
RunStage current_stage_for_test() { return RunStage(g_stage.load()); }
unsigned stages_computed_for_test() { return g_computed.load(); }
void clear_stages_computed_for_test() { g_computed.store(0); }

bool graph_fault_due(GraphFault fault) {
    const int stage = g_stage.load();
    // Recorded before the failure is decided, so a computation made to fail counts too; step sets
    // bit 3, value 8.
    if (fault == GraphFault::compute) g_computed.fetch_or(1u << stage);
    const int armed = g_fault_stage.load();
    if (armed != int(RunStage::any) && armed != stage) return false;
    int expected = int(fault);
    // Succeeds for one caller only, and leaves a failure of the other kind armed.
    return g_fault.compare_exchange_strong(expected, int(GraphFault::none));
}

}  // namespace auralith
#endif
