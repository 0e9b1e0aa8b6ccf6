// Driving a family's stream hooks: open, feed in pieces, finish.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "auralith.h"
#include "runtime/stream.h"

namespace auralith {

struct arch_ops;

// All five stream slots filled.
bool arch_streams(const arch_ops *ops);

using StreamUpdateFn = std::function<void(const auralith_stream_update &update, bool final)>;

// Opens a stream on the session through its model's record (run params null:
// the defaults), feeds the n samples in pieces whose sizes cycle through
// pieces (an empty list or a size below 1 feeds one sample at a time), and
// finishes. Every feed's and the finish's update goes to on_update. The
// session counts as streaming (auralith_run refuses it) from the begin until
// the finish or the first failure, whose status is returned; 2 when the
// record cannot stream, 1 for a missing session or samples.
auralith_status drive_stream(auralith_session *session, const float *samples, int64_t n,
                             const std::vector<int32_t> &pieces, const auralith_run_params *run,
                             const auralith_stream_params *stream, const StreamUpdateFn &on_update = {});

}  // namespace auralith
