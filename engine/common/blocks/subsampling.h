// Convolutional subsampling in front of a conformer encoder: three stride-2
// stages (8x in time and frequency) and a linear projection.
#pragma once

#include "blocks/conformer.h"

namespace auralith {

struct SubsamplingWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;
    ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr;
    ggml_tensor *conv5_w = nullptr, *conv5_b = nullptr;
    ggml_tensor *conv6_w = nullptr, *conv6_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
};

// Frames left of `frames` after the stride-2 stages of a power-of-two
// factor, each keeping ceil(t / 2): what the padded stages give at the least.
int64_t subsampled_frame_count(int64_t frames, int32_t factor);

// Slots of the masks the subsampling creates, in this order.
enum SubsamplingMaskSlot {
    kMaskValidS1 = 0,
    kMaskValidS2,
    kMaskValidS3,
    kMaskExtentS2,
    kMaskExtentS3,
    kSubsamplingMaskSlots
};

// features [T, n_mels, 1, B] -> [D, T', B]. With mask slots, each created
// mask is a float32 graph input [1, T_k, 1, B] the caller fills (1 valid,
// 0 padding) before the graph runs.
ggml_tensor *conformer_subsampling(ggml_context *ctx, const SubsamplingWeights &w, ggml_tensor *features,
                                   const ConvKernelSwitches &sw, const char *prefix, const char *family,
                                   ggml_tensor **mask_slots);

// kernel [KW, KH, C_in, C_out], input [W, H, C_in, N] -> [OW, OH, C_out, N],
// the input kept in float32 (a half-precision kernel is widened).
ggml_tensor *conv2d_im2col_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0,
                               int p1, int d0, int d1);

// kernel [KW, KH, 1, C], input [W, H, C, N] -> [OW, OH, C, N].
ggml_tensor *conv2d_dw_im2col(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0,
                              int p1, int d0, int d1);

}  // namespace auralith
