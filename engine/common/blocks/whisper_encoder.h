// The Whisper-style audio encoder: two 1-D convolutions with exact GELU over
// frame-major log-mel frames (stride 1, then 2), learned positions, pre-norm
// attention blocks and a final norm. Whisper, the end-of-turn model and the
// audio-language families run it; they differ in the names they dump, which
// block outputs they keep and whether a window must fill the position table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/graph_step.h"

struct ggml_context;
struct ggml_tensor;
struct ggml_cgraph;

namespace auralith {

// The sizes the graph reads; each family fills them from its own keys.
struct WhisperEncoderSizes {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
};

// The published models stop at 32 blocks.
constexpr GraphSize kWhisperEncoderGraph = {512, 64, 128};
// Every encoder graph has room for at least this many nodes.
constexpr size_t kWhisperEncoderMinNodes = 8192;

struct WhisperEncoderBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// References into a model's weight context. The front-end tables are bound
// only for families that keep them with the encoder; a null convolution bias
// is left out.
struct WhisperEncoderTensors {
    ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor *enc_pos_emb = nullptr, *enc_norm_w = nullptr, *enc_norm_b = nullptr;
    std::vector<WhisperEncoderBlock> enc_blocks;
};

enum class WhisperBlockNames : uint8_t {
    every,  // "enc.block.<i>.out" for each block
    ends,   // block 0 and the last one
};

// What a family names and checks. The refusals read "<owner> encoder: ..."
// in Whisper's words; a family with texts of its own checks before building.
struct WhisperEncoderStyle {
    const char *owner = "whisper";
    size_t graph_nodes = 0;  // 0: kWhisperEncoderGraph for the depth
    bool stem_names = true;  // "enc.conv1.out", "enc.conv2.out", "enc.pos_emb"
    const char *embed_name = "enc.embed.out";
    const char *final_name = "enc.final";
    WhisperBlockNames block_names = WhisperBlockNames::every;
    // The window must be exactly the position table (the model was trained
    // on padded windows only).
    bool whole_window = false;
    // Windows encoded side by side: mel [mels, frames, windows], the output
    // [d, frames / 2, windows].
    int32_t windows = 1;
    const char *input_name = "enc.mel.in";
    // The stem's convolutions take their input in float32 whatever the
    // kernels' type.
    bool f32_conv_input = false;
};

// Every member is null when the build was refused; a graph that could not be
// created leaves the tensors and a null graph. blocks holds every block's
// output, named or not.
struct WhisperEncoderGraph {
    ggml_tensor *mel_in = nullptr;  // F32 [mels, frames(, windows)], frame-major
    ggml_tensor *out = nullptr;     // [d, frames / 2(, windows)], a graph output
    ggml_tensor *conv1 = nullptr, *conv2 = nullptr, *pos_emb = nullptr, *embed = nullptr;
    ggml_tensor *first_block = nullptr, *last_block = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph *graph = nullptr;
};

// Graph capacity of an encoder of that depth.
size_t whisper_encoder_nodes(int32_t n_layers);

// One pre-norm block over x [d, T(, windows)]: self-attention within each
// window (under mask [T, T, 1, windows] when given: F16 with flash, F32
// without), then the GELU feed-forward, each added back.
ggml_tensor *whisper_encoder_block(ggml_context *ctx, ggml_tensor *x, const WhisperEncoderBlock &b, int64_t n_heads,
                                   bool flash, ggml_tensor *mask = nullptr);

// n_mel_frames must be positive and even, and half of it within the position
// table (equal to it with whole_window).
WhisperEncoderGraph whisper_encoder_graph(ggml_context *ctx, const WhisperEncoderTensors &w,
                                          const WhisperEncoderSizes &s, int32_t n_mel_frames, bool flash,
                                          const WhisperEncoderStyle &style = {});

}  // namespace auralith
