// The stages of a run that a test can fail on purpose: the kit marks the stage
// it enters, and the placement and the computation of every graph ask whether
// a failure is due there. In builds without tests the marks cost nothing.
#pragma once

namespace auralith {

enum class RunStage : int { any = 0, encoder = 1, prefill = 2, step = 3 };
enum class GraphFault : int { none = 0, alloc = 1, compute = 2 };

#ifdef AURALITH_TEST_SEAMS
// The stage of the run on this process until the mark ends (marks nest).
class StageMark {
public:
    explicit StageMark(RunStage stage);
    ~StageMark();
    StageMark(const StageMark &) = delete;
    StageMark &operator=(const StageMark &) = delete;

private:
    RunStage previous_;
};

// Tests only: the next graph placement (alloc) or computation (compute) in
// `stage` (any: wherever it comes) fails once, as ggml's own refusal would.
void arm_graph_fault_for_test(GraphFault fault, RunStage stage);
// A failure is armed and not yet spent.
bool graph_fault_armed_for_test();
// The stage a run is in now (any between marks).
RunStage current_stage_for_test();
// The stages whose graphs were computed since the last clear, a bit per stage.
unsigned stages_computed_for_test();
void clear_stages_computed_for_test();
// Asked by the placement and the computation of a graph: true when the armed
// failure is due (it is then spent).
bool graph_fault_due(GraphFault fault);
#else
class StageMark {
public:
    explicit constexpr StageMark(RunStage) {}
    // Not trivial, so that a mark is not an unused variable.
    ~StageMark() {}
};
constexpr bool graph_fault_due(GraphFault) { return false; }
#endif

}  // namespace auralith
