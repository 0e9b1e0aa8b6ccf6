// Sessions of the parakeet family: what a session owns and what every run
// leaves behind.
#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"
#include "parakeet.h"
#include "parakeet_boost.h"
#include "parakeet_stream.h"
#include "runtime/weights.h"

namespace auralith::parakeet {

ParakeetSession::~ParakeetSession() {
    // The chunk graph points into the caches and the memo: it goes first.
    stream_chunk.reset();
    free_caches(*this);
    release_memo(*this);
    destroy_sortformer_stream_state(diar_stream);
}

void ParakeetSession::reset_run_state() {
    run_ptr = nullptr;
    for (int64_t &c : run_counters) c = 0;
    run_flags = 0;
    run_mark_a = run_mark_b = -1;
    run_list_a.clear();
    run_list_b.clear();
    run_list_c.clear();
    run_list_d.clear();
}

auralith_status parakeet_init_context(auralith_model *model, const auralith_session_params *params,
                                      auralith_session **out) {
    return open_family_session<ParakeetSession>(parakeet_ops, model, params, out);
}

}  // namespace auralith::parakeet
