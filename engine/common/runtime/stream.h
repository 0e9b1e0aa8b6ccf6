// The records of the families' stream hooks. They are size-prefixed like the
// interface's records, but no entry point of the interface takes them: a
// stream is reached through the architecture record only.
#pragma once

#include <cstddef>
#include <cstdint>

// Given to stream_info and stream_begin; ext chains the family's extension.
struct auralith_stream_params {
    uint64_t struct_size;
    const void *ext;
};

// Filled by stream_feed and stream_finish; struct_size is not touched. A
// feed that answers AURALITH_STATUS_ABORTED has taken its samples: the abort
// stops the work on them, which the next feed or the finish resumes.
struct auralith_stream_update {
    uint64_t struct_size;
    uint8_t changed;       // the partial result changed in this call
    int32_t revision;      // raised with every change of the partial result
    int64_t audio_ms;      // audio received since stream_begin
    int64_t committed_ms;  // audio the result stands for
    int64_t pending_ms;    // audio_ms - committed_ms
};

static_assert(sizeof(auralith_stream_params) == 16, "stream params layout");
static_assert(offsetof(auralith_stream_update, changed) == 8 && offsetof(auralith_stream_update, revision) == 12 &&
                  offsetof(auralith_stream_update, audio_ms) == 16 &&
                  offsetof(auralith_stream_update, committed_ms) == 24 &&
                  offsetof(auralith_stream_update, pending_ms) == 32 && sizeof(auralith_stream_update) == 40,
              "stream update layout");

namespace auralith {

void stream_params_init(auralith_stream_params *params);
void stream_update_init(auralith_stream_update *update);

}  // namespace auralith
