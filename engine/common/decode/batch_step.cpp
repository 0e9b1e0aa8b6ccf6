/*
 * Uploads the inputs of one batched decode step, runs the graph and turns the result into a
 * status. The tensors must be allocated before the call, since the uploads write straight into
 * them.
 */
#include "decode/batch_step.h"

#include "runtime/graph_step.h"

namespace auralith {

auralith_status compute_batch_step(SessionCore *session, ggml_backend_sched_t sched, ggml_cgraph *graph,
                                   const BatchStepInputs &in, const char *label) {
    ggml_backend_tensor_set(in.token_ids, in.ids, 0, in.n * sizeof(int32_t));
    set_input(in.positions, in.pos, in.n * sizeof(int32_t));
    ggml_backend_tensor_set(in.rows, in.row, 0, in.n * sizeof(int64_t));
    ggml_backend_tensor_set(in.mask, in.mask_data, 0, in.mask_n * sizeof(ggml_fp16_t));
    // Without a session the scheduler runs the graph directly, and no abort is looked for.
    const ggml_status rc =
        session ? compute_on_session(*session, sched, graph, 0, true) : ggml_backend_sched_graph_compute(sched, graph);
    // Tested before the general failure, so that a requested stop is not logged as a backend
    // error.
    if (session && stopped_by_abort(*session, rc)) return AURALITH_STATUS_ABORTED;
    if (rc != GGML_STATUS_SUCCESS) {
        auralith_log(AURALITH_LOG_ERROR, "%s: step compute failed (%d)", label, int(rc));
        return AURALITH_STATUS_BACKEND_ERROR;
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
