// ggml graph builders of the shared conformer encoder: feed-forward,
// convolution module and the layer. They only add nodes; ggml computes them
// later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blocks/graph_ops.h"
#include "ggml.h"

namespace auralith {

struct ConformerLayerWeights {
    ggml_tensor *ff1_norm_w = nullptr, *ff1_norm_b = nullptr;
    ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;

    ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
    ggml_tensor *attn_q_w = nullptr, *attn_q_b = nullptr;
    ggml_tensor *attn_k_w = nullptr, *attn_k_b = nullptr;
    ggml_tensor *attn_v_w = nullptr, *attn_v_b = nullptr;
    ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr;
    ggml_tensor *attn_pos_w = nullptr, *attn_pos_bias_u = nullptr, *attn_pos_bias_v = nullptr;

    ggml_tensor *conv_norm_w = nullptr, *conv_norm_b = nullptr;
    ggml_tensor *conv_pw1_w = nullptr, *conv_pw1_b = nullptr;
    ggml_tensor *conv_dw_w = nullptr, *conv_dw_b = nullptr;
    ggml_tensor *conv_pw2_w = nullptr, *conv_pw2_b = nullptr;
    ggml_tensor *conv_bn_scale = nullptr, *conv_bn_shift = nullptr;
    ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr;

    ggml_tensor *ff2_norm_w = nullptr, *ff2_norm_b = nullptr;
    ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;

    ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
};

struct ConvKernelSwitches {
    uint8_t direct_pw = 0;
    uint8_t direct_conv0 = 0;
    uint8_t direct_dw = 0;
    uint8_t direct_dw_sub = 0;
    uint8_t causal_sub = 0;
    uint8_t extent_masks = 0;
    uint8_t pw_im2col_f32 = 0;
    // Half-precision pointwise kernels widened to float32 in the graph, for
    // the float32 product without a resident float32 copy of the weights.
    uint8_t pw_cast_f32 = 0;
    // Output frames per pass of the subsampling's convolutions (0: one pass;
    // at most 16 passes). Passes over overlapping windows of the features
    // bound its buffer, which otherwise grows with the clip (4.3 MB a second
    // at 256 channels); only the plain geometry has windows: 3 x 3 strided
    // kernels, no masks, not causal.
    int32_t sub_chunk_frames = 0;
    // Elementwise stretches of the block as one node each, custom operations
    // that only the CPU backend runs: the layer norms (layer_norm_one_node),
    // the feed-forward's bias with its activation and its halved residual, the
    // convolution module's gate, and its depthwise convolution with the bias,
    // batch norm and activation.
    uint8_t one_node_ops = 0;
};

// Keys and values keep their type on the flash path (0), become half
// precision unless the key weight is float32 (automatic), or take this type.
constexpr int32_t kFlashKvKeep = 0;
constexpr int32_t kFlashKvAuto = 44;

// Where a rotary self-attention turns its operands (none: the relative-position
// attention with its positional weights). input: the normalised input is rotated
// before the query and key projections and the values read it unrotated;
// qk: the projected queries and keys are rotated.
enum class RotarySite : uint8_t { none, input, qk };

struct ConformerBlockOptions {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    int32_t flash_kv_type = kFlashKvKeep;
    bool flash_attn = false;
    ConvKernelSwitches switches;
    int32_t att_left = -1;
    int32_t att_right = -1;
    int32_t att_style = 0;
    int32_t chunk_size = 0;
    int32_t window_left = 0;
    int32_t window_size = 0;
    ggml_tensor *attn_mask = nullptr;
    ggml_tensor *attn_bias = nullptr;
    int32_t conv_pad_left = -1;
    int32_t conv_pad_right = -1;
    ggml_tensor *conv_mask = nullptr;
    int32_t conv_norm_kind = 0;
    ggml_tensor *attn_cache = nullptr;
    ggml_tensor *attn_cache_out = nullptr;
    ggml_tensor *conv_cache = nullptr;
    ggml_tensor *conv_cache_out = nullptr;
    ggml_tensor *k_cache = nullptr;
    ggml_tensor *v_cache = nullptr;
    ggml_tensor *k_cache_out = nullptr;
    ggml_tensor *v_cache_out = nullptr;
    ggml_tensor *pos_proj = nullptr;
    ggml_cgraph *graph = nullptr;
    RotarySite rotary = RotarySite::none;
    ggml_tensor *rope_positions = nullptr;  // I32 [T]
    float rope_base = 10000.0f;
    int32_t rope_mode = 2;  // GGML_ROPE_TYPE_NEOX: the halves of a head pair up
    // Additive F32 [T, 1, 1, B] over the rotary attention's keys (padding);
    // it rules out the flash path.
    ggml_tensor *score_pad_mask = nullptr;
};

struct BlockHooks {
    void (*callback)(void *user_data, const char *stage, ggml_tensor *tensor) = nullptr;
    void *user_data = nullptr;
};

// Stage tensors of the first layer; slot 0 belongs to the caller, then
// after_ff1, after_attn, after_conv, after_ff2, out.
struct BlockCapture {
    ggml_tensor *slots[6] = {};
};
// user_data: a BlockCapture. Names the stages "enc.block.0.<stage>" and marks them for dumping.
void record_block0_stage(void *user_data, const char *stage, ggml_tensor *tensor);

struct BlockCollect {
    int layer = 0;
    std::vector<std::pair<std::string, ggml_tensor *>> *tensors = nullptr;
};
// user_data: a BlockCollect. Appends "enc.block.<layer>.<ff1|attn|conv|ff2>".
void dump_block_stage(void *user_data, const char *stage, ggml_tensor *tensor);

// one_node: the stretches of one_node_ops.
ggml_tensor *ffn_half_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                               ggml_tensor *w1, ggml_tensor *b1, ggml_tensor *w2, ggml_tensor *b2,
                               bool one_node = false);

// x after the module's layer norm, [d_model, T, B] -> [d_model, T, B].
ggml_tensor *conformer_conv_module(ggml_context *ctx, ggml_tensor *x, const ConformerLayerWeights &w,
                                   const ConformerBlockOptions &opt);

// Null when the attention cannot be built (the reason is printed).
ggml_tensor *conformer_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const ConformerLayerWeights &w,
                             const ConformerBlockOptions &opt, const BlockHooks *hooks);

bool direct_pw_conv_enabled(const char *backend_description);
}  // namespace auralith
