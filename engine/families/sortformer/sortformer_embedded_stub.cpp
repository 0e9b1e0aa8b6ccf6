// The embedded diarizer before the Sortformer family exists: a file that
// embeds one is refused, and the state functions free what they are given.
#include "runtime/graph_step.h"
#include "sortformer_embedded.h"

namespace auralith {

// Refuses both loading hooks but does the teardown for real. Each hook first checks the pointers
// it needs, then returns a logged NOT_IMPLEMENTED, leaving the diarizer and the output pointers
// unwritten. Both teardown routines accept an object that was never filled.
SortformerDiarizer::~SortformerDiarizer() {
    if (has_frontend) destroy_mel_frontend(frontend);
    has_frontend = false;
}

auralith_status sortformer_load_embedded(const gguf_context *gguf, ggml_context *weights, const char *prefix,
                                         SortformerDiarizer &) {
    if (!gguf || !weights) return AURALITH_STATUS_INVALID_ARGUMENT;
    // A null prefix is accepted: it is used only in this message, where an empty string replaces
    // it.
    return log_fail(AURALITH_STATUS_NOT_IMPLEMENTED,
                    "sortformer: embedded diarizer (tensor prefix \"%s\") is not supported by this build",
                    prefix ? prefix : "");
}

auralith_status sortformer_prepare_host_weights(SortformerDiarizer &, ggml_backend_t backend, ggml_context **ctx,
                                                ggml_backend_buffer_t *buffer) {
    if (!backend || !ctx || !buffer) return AURALITH_STATUS_INVALID_ARGUMENT;
    return log_fail(AURALITH_STATUS_NOT_IMPLEMENTED,
                    "sortformer: embedded diarizer host weights are not supported by this build");
}

void destroy_sortformer_stream_state(SortformerStreamState &state) {
    if (state.buffer) ggml_backend_buffer_free(state.buffer);
    if (state.ctx) ggml_free(state.ctx);
    // With both pointers nulled, a second call on the same state skips the frees instead of
    // repeating them.
    state.buffer = nullptr;
    state.ctx = nullptr;
    state.spkcache = {};
    state.fifo = {};
    state.activity = {};
}

}  // namespace auralith
