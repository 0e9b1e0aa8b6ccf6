// The Granite conformer block: self-attention confined to fixed blocks of
// `context` frames with one learned embedding per query-key distance (Shaw),
// its graph inputs, and the conformer layer the Granite encoders stack.
// Shapes are ggml's: the first dimension varies fastest.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace auralith {

// The widest block a model may declare: the masks hold c x c values per
// block, so a wider one costs memory for no model that exists.
constexpr int32_t kMaxGraniteContext = 4096;

// Null where a weight may be absent: the two biases.
struct ShawAttnWeights {
    ggml_tensor *norm_w = nullptr;     // [d]
    ggml_tensor *norm_b = nullptr;     // [d]
    ggml_tensor *q_w = nullptr;        // [d, H*Dh]
    ggml_tensor *kv_w = nullptr;       // [d, 2*H*Dh]: keys, then values
    ggml_tensor *pos_table = nullptr;  // [Dh, 2P + 1]: row P + delta for distance delta
    ggml_tensor *out_w = nullptr;      // [H*Dh, d]
    ggml_tensor *out_b = nullptr;      // [d]
};

// The 2c - 1 table rows a block can read, largest distance first: entry k is
// P + clamp(c - 1 - k, -c, c).
std::vector<int32_t> make_shaw_position_rows(int32_t context, int32_t max_pos);

// One c x c matrix (key fastest): keys valid .. c - 1 are -inf for every query.
std::vector<float> make_last_block_mask(int32_t context, int32_t valid);

// Masks [c, c, N * B] of B items of n_frames frames each (N blocks): zero but
// the last block of every item.
std::vector<float> make_block_masks(int32_t context, int32_t n_frames, int32_t batch);

// Masks [c, c, N * B] of a padded batch: item b is valid for its first
// min(lengths[b], n_frames) frames (all of them when lengths is empty); keys
// past that are -1e30, so that a block wholly past the end keeps a finite
// softmax.
std::vector<float> make_block_pad_masks(int32_t context, int32_t n_frames, const std::vector<int32_t> &lengths);

namespace granite_conformer {

// x [d, T, B] (the caller adds the residual) -> [d, T, B]. zero_pad
// [d, c*N - T, B] joins the blocks when T < c*N; mask [c, c, N*B]; pos_rows
// I32 [2c - 1]. Null, after a level-3 line, when the inputs do not fit.
ggml_tensor *shaw_block_attn(ggml_context *ctx, ggml_tensor *x, ggml_tensor *zero_pad, ggml_tensor *mask,
                             const ShawAttnWeights &w, float eps, int32_t n_heads, int32_t head_dim,
                             int32_t context_size, int32_t n_blocks, int32_t n_frames, ggml_tensor *pos_rows);

}  // namespace granite_conformer

// The graph inputs of the blocks at one frame rate, marked as inputs.
struct ShawBlockInputs {
    int32_t n_frames = 0;
    int32_t n_blocks = 0;
    ggml_tensor *mask = nullptr;      // F32 [c, c, N * B]
    ggml_tensor *zero_pad = nullptr;  // F32 [d, c*N - T, B]; null when T = c*N
};

ShawBlockInputs shaw_block_inputs(ggml_context *ctx, int64_t d, int32_t context, int32_t n_frames, int32_t batch,
                                  const char *mask_name, const char *pad_name);
// Uploads the masks (c * c * N * B values) and zeroes the pad.
void upload_shaw_block_inputs(const ShawBlockInputs &in, const std::vector<float> &masks);

// One Granite conformer layer; null only where a bias or the post norm may be
// absent. The folded batch norm is a per-channel scale and shift.
struct GraniteConformerLayerWeights {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_up_w = nullptr, *ff1_up_b = nullptr, *ff1_down_w = nullptr, *ff1_down_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *attn_q_w = nullptr, *attn_kv_w = nullptr, *attn_out_w = nullptr, *attn_out_b = nullptr;
    ggml_tensor *attn_rel_pos = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *conv_pw1_w = nullptr, *conv_pw1_b = nullptr;  // [d, 2 * inner]
    ggml_tensor *conv_dw_w = nullptr;                          // [K, 1, inner]
    ggml_tensor *conv_bn_w = nullptr, *conv_bn_b = nullptr, *conv_bn_mean = nullptr, *conv_bn_var = nullptr;
    ggml_tensor *conv_pw2_w = nullptr, *conv_pw2_b = nullptr;  // [inner, d]
    ggml_tensor *conv_bn_scale = nullptr, *conv_bn_shift = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_up_w = nullptr, *ff2_up_b = nullptr, *ff2_down_w = nullptr, *ff2_down_b = nullptr;
    ggml_tensor *norm_post_w = nullptr, *norm_post_b = nullptr;

    ShawAttnWeights attention() const;
};

struct GraniteLayerOptions {
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t context = 0;
    ggml_tensor *pos_rows = nullptr;
    ShawBlockInputs blocks;  // of the layer's input frames
    // Multiplies the gated convolution input: F32 [1, T, B] of 1 and 0, or null.
    ggml_tensor *frame_mask = nullptr;
    // Halves the frame rate: the depthwise convolution steps by 2 and the
    // residual averages frame pairs.
    bool subsample = false;
    // The depthwise convolution through conv2d_f32 also at stride 1.
    bool direct_conv = false;
};

// Sub-layer outputs for the debug dumps; the layer fills what it builds.
struct GraniteLayerStages {
    ggml_tensor *post_ff1 = nullptr, *post_attn = nullptr, *post_conv = nullptr, *post_ff2 = nullptr;
};

// x [d, T, B] -> [d, T', B] (T' = T / 2 when subsampling). Null when the
// attention cannot be built.
ggml_tensor *granite_conformer_layer(ggml_context *ctx, ggml_tensor *x, const GraniteConformerLayerWeights &w,
                                     const GraniteLayerOptions &opt, GraniteLayerStages *stages = nullptr);

}  // namespace auralith
