// The hyper-parameters of a Parakeet file (a FastConformer encoder with a
// TDT, RNN-T or CTC head and optional VAD head, prompts and speaker kernels).
// The Sortformer diarizer fills one for its own encoder, so the record lives
// here; the Parakeet family reads it from its files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/frontend_settings.h"
#include "auralith.h"
#include "runtime/graph_step.h"

namespace auralith::parakeet {

enum HeadKind : int32_t { HEAD_TDT = 0, HEAD_RNNT = 1, HEAD_CTC = 2 };
enum AttStyle : int32_t { ATT_REGULAR = 0, ATT_CHUNKED_LIMITED = 1, ATT_CHUNKED_LIMITED_WITH_RC = 2 };
enum ConvNorm : int32_t { CONV_BATCH_NORM = 0, CONV_LAYER_NORM = 1 };

// The window a regular full-attention file runs with when nothing masks it.
constexpr int32_t kFallbackContext = 256;
// Nodes and leaves of the encoder graph outside and per conformer block, and
// the deepest encoder and predictor stacks the run's graphs are built for.
constexpr GraphSize kParakeetEncoderGraph = {1024, 256, 128};
constexpr GraphSize kParakeetPredictorLayers = {64, 32, 16};
// The most attention heads the encoder graphs are sized for (the flash path
// adds nodes per head).
constexpr int32_t kMaxEncoderHeads = 64;

// Symbols per frame of an RNN-T head (and the TDT default).
constexpr int32_t kDefaultMaxSymbols = 10;

struct ParakeetHParams {
    int32_t head_kind = HEAD_TDT;
    // Encoder.
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    uint32_t pos_emb_max_len = 0;
    uint8_t use_bias = 0;
    uint8_t xscaling = 0;
    int32_t att_context_left = -1;  // -1: unlimited
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_choices;  // first = (left, right)
    std::vector<int32_t> chunk_left_choices, chunk_chunk_choices, chunk_right_choices;
    int32_t att_style = ATT_REGULAR;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm = CONV_BATCH_NORM;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    // Head.
    int32_t pred_hidden = 0;
    int32_t pred_layers = 0;
    int32_t pred_vocab = 0;  // blank included
    int32_t joint_hidden = 0;
    int32_t joint_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> durations;  // TDT only
    int32_t max_symbols = kDefaultMaxSymbols;
    uint8_t global_budget = 0;
    uint8_t length_masking = 0;
    uint8_t length_masking_transformers = 0;
    uint8_t has_vad = 0;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float vad_speech_threshold = 0.5f;
    float vad_min_speech_seconds = 0.1f;
    float vad_min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
    // Front end (stt.frontend.*).
    FrontendSettings fe;
    // Set from head.ctc.weight by the tensor check (CTC only).
    int32_t ctc_classes = 0;
    // Prompting.
    uint8_t prompting = 0;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;
    // Speaker kernels.
    uint8_t spk_kernels = 0;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    uint8_t bg_spk_kernel = 0;
};

}  // namespace auralith::parakeet
