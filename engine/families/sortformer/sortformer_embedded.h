// The Sortformer diarizer as a Parakeet file embeds it: the record the
// Parakeet loader owns and the hooks it calls. The Sortformer family fills
// them; until it does, loading an embedded diarizer is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/mel_frontend.h"
#include "auralith.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet_hparams.h"

struct gguf_context;

namespace auralith {

struct SortformerDiarizer {
    // Front-end settings of the diarizer (stt.frontend.* of the same file).
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    std::string normalize;
    MelFrontend frontend;
    bool has_frontend = false;
    int32_t max_speakers = 0;        // stt.sortformer.max_speakers
    int32_t frame_hop = 0;           // stt.sortformer.frame_hop: samples per output frame
    int32_t subsampling_factor = 0;  // stt.sortformer.encoder.subsampling_factor
    // The diarizer's own FastConformer encoder.
    parakeet::ParakeetHParams hp;
    ggml_context *host_ctx = nullptr;
    ggml_backend_buffer_t host_buffer = nullptr;

    SortformerDiarizer() {
        hp.max_symbols = parakeet::kDefaultMaxSymbols;
        hp.att_context_left = hp.att_context_right = -1;
        hp.conv_context_left = hp.conv_context_right = -1;
        hp.prompt_auto_id = -1;
    }
    ~SortformerDiarizer();
    SortformerDiarizer(const SortformerDiarizer &) = delete;
    SortformerDiarizer &operator=(const SortformerDiarizer &) = delete;
};

// Multi-talker streaming state of one session.
struct SortformerStreamState {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<float> spkcache, fifo, activity;
};

// 1 without a handle or context; otherwise reads the Sortformer keys, fills
// the diarizer's hyper-parameters and binds its tensors named with prefix.
auralith_status sortformer_load_embedded(const gguf_context *gguf, ggml_context *weights, const char *prefix,
                                         SortformerDiarizer &diarizer);

// The diarizer's host-side weights in a context and buffer on backend.
auralith_status sortformer_prepare_host_weights(SortformerDiarizer &diarizer, ggml_backend_t backend,
                                                ggml_context **ctx, ggml_backend_buffer_t *buffer);

// Frees the state's context, buffer and lists.
void destroy_sortformer_stream_state(SortformerStreamState &state);

}  // namespace auralith
