// One step of a batched decoder: the inputs uploaded, the graph computed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "auralith.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/session.h"

namespace auralith {

// n values per utterance array; the mask whole.
struct BatchStepInputs {
    ggml_tensor *token_ids = nullptr, *positions = nullptr, *rows = nullptr, *mask = nullptr;
    const int32_t *ids = nullptr, *pos = nullptr;
    const int64_t *row = nullptr;
    const ggml_fp16_t *mask_data = nullptr;
    size_t n = 0, mask_n = 0;
};

// 0, or 8 with "<label>: step compute failed (<ggml status>)" logged.
auralith_status compute_batch_step(SessionCore *session, ggml_backend_sched_t sched, ggml_cgraph *graph,
                                   const BatchStepInputs &in, const char *label);

}  // namespace auralith
