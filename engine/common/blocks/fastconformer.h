// The FastConformer encoder as loaders bind it: the twelve subsampling
// tensors, 41 tensor slots per layer in file order, the batch-norm fold that
// fills the two slots the file lacks, the F16 pointwise promotion for the
// CPU, and the relative-position table of the encoder's attention.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "auralith.h"
#include "blocks/conformer.h"
#include "blocks/subsampling.h"
#include "model/encdec_hparams.h"
#include "model/tensor_binder.h"
#include "runtime/backend_set.h"
#include "runtime/weights.h"

namespace auralith {

// The weights in the order the file's layer table lists them, the folded
// pair right after the running variance, then the biases a bias-free model
// lacks.
enum FastConformerSlot : int32_t {
    FC_NORM_FF1_W,
    FC_NORM_FF1_B,
    FC_FF1_W1,
    FC_FF1_W2,
    FC_NORM_ATTN_W,
    FC_NORM_ATTN_B,
    FC_ATTN_Q_W,
    FC_ATTN_K_W,
    FC_ATTN_V_W,
    FC_ATTN_OUT_W,
    FC_ATTN_POS_W,
    FC_ATTN_POS_BIAS_U,
    FC_ATTN_POS_BIAS_V,
    FC_NORM_CONV_W,
    FC_NORM_CONV_B,
    FC_CONV_PW1_W,
    FC_CONV_DW_W,
    FC_CONV_PW2_W,
    FC_CONV_BN_W,
    FC_CONV_BN_B,
    FC_CONV_BN_MEAN,
    FC_CONV_BN_VAR,
    FC_CONV_BN_SCALE,
    FC_CONV_BN_SHIFT,  // folded at load, not in the file
    FC_NORM_FF2_W,
    FC_NORM_FF2_B,
    FC_FF2_W1,
    FC_FF2_W2,
    FC_NORM_OUT_W,
    FC_NORM_OUT_B,
    FC_FF1_B1,
    FC_FF1_B2,
    FC_ATTN_Q_B,
    FC_ATTN_K_B,
    FC_ATTN_V_B,
    FC_ATTN_OUT_B,
    FC_CONV_PW1_B,
    FC_CONV_DW_B,
    FC_CONV_PW2_B,
    FC_FF2_B1,
    FC_FF2_B2,
    FC_SLOT_COUNT
};
static_assert(FC_SLOT_COUNT == 41, "a FastConformer layer has 41 slots");

struct FastConformerLayer {
    ggml_tensor *slot[FC_SLOT_COUNT] = {};
};

struct FastConformerDims {
    int64_t d_model = 0;
    int64_t d_ff = 0;
    int64_t n_heads = 0;
    int64_t conv_kernel = 0;
    bool use_bias = true;
    bool batch_norm = true;  // false: conv.bn.weight and .bias are a layer norm's
    // The subsampling in front of the layers.
    int64_t subsampling_channels = 0;
    int64_t num_mels = 0;
    bool causal_subsampling = false;  // each stride-2 stage maps x to x / 2 + 1
    // Above 0, the projection's input width follows the file's factor
    // (channels x mels / factor): a factor the graphs do not build fails at
    // the run, not at the binding.
    int64_t subsampling_factor = 0;
};

// The mel bins left after the three stride-2 stages: each maps x to
// (x - 1) / 2 + 1, or to x / 2 + 1 when causal (integer division).
int64_t fastconformer_subsampled_mels(int64_t num_mels, bool causal);

// The twelve pre-encode rows over SubsamplingWeights, for the one tensor
// binder: their shapes in three extents, the channels, the projection's input
// width (channels x the mel bins the stages leave) and d_model.
enum : int32_t { FC_PRE_CHANNELS, FC_PRE_OUT_WIDTH, FC_PRE_D_MODEL, FC_PRE_EXTENTS };
extern const TensorRow kFastConformerPreEncode[12];

// The twelve pre-encode tensors "<prefix>conv.0.weight" ... "<prefix>out.bias"
// (convolutions 0, 2, 3, 5 and 6, then the projection from channels x
// subsampled mels to d_model), checked as the layers are; 4 on the first
// refusal.
auralith_status bind_fastconformer_pre_encode(ggml_context *ctx, const char *prefix, const FastConformerDims &dims,
                                              const char *owner, SubsamplingWeights &w);

// The file suffix of a slot ("" for the folded two) after "<prefix><layer>.".
const char *fastconformer_slot_name(int32_t slot);

// Binds layers 0..n_layers-1 named "<prefix><i>.<suffix>", checking type and
// shape; the first refusal logs (naming owner and tensor) and gives 4. Bias
// slots stay null without use_bias, the running statistics without batch norm.
auralith_status bind_fastconformer_layers(ggml_context *ctx, const char *prefix, int32_t n_layers,
                                          const FastConformerDims &dims, const char *owner,
                                          std::vector<FastConformerLayer> &layers);

// The whole encoder of a FastConformer encoder-decoder file: "enc.pre_encode."
// and the layers "enc.blocks.<i>.", every bias required and the batch norm in
// each layer, sized by the file's encoder keys.
auralith_status bind_encdec_fastconformer(ggml_context *ctx, const EncDecHParams &hp, int64_t d_model, int64_t d_ff,
                                          const char *owner, SubsamplingWeights &pre_encode,
                                          std::vector<FastConformerLayer> &layers);

// The view conformer_block reads; with a layer-norm convolution norm the
// conv.bn pair becomes its gain and bias.
ConformerLayerWeights fastconformer_layer_weights(const FastConformerLayer &layer, bool batch_norm);

// One batch norm to fold: scale = gamma / sqrt(var + 1e-5), shift = beta -
// scale * mean, written into two new F32 tensors of d values.
struct BatchNormFold {
    ggml_tensor *gamma = nullptr, *beta = nullptr, *mean = nullptr, *var = nullptr;
    ggml_tensor **scale = nullptr, **shift = nullptr;
};

// The new tensors, named "enc.blocks.<i>.conv.bn.scale" and ".shift", live in
// one context and buffer on backend that the caller frees; 7 when they cannot
// be made, 1 for a statistic that is not d float32 values on a buffer.
auralith_status fold_batch_norm(const std::vector<BatchNormFold> &folds, int64_t d, ggml_backend_t backend,
                                ggml_context **ctx, ggml_backend_buffer_t *buffer);
auralith_status fold_fastconformer_batch_norm(std::vector<FastConformerLayer> &layers, int64_t d,
                                              ggml_backend_t backend, ggml_context **ctx,
                                              ggml_backend_buffer_t *buffer);

// On the CPU backend each F16 weight among slots is replaced by an F32 copy
// (promote_conv_pw_f32) and the mapped pages of the original given back.
auralith_status promote_f16_pointwise(const BackendSet &set, const std::vector<ggml_tensor **> &slots,
                                      const load_common::WeightStorage &storage, const char *owner, ggml_context **ctx,
                                      ggml_backend_buffer_t *buffer);
// Both pointwise convolutions of every layer.
std::vector<ggml_tensor **> fastconformer_pointwise_slots(std::vector<FastConformerLayer> &layers);
// The matrices of every layer that only enter products as their left operand
// (feed-forwards, attention and its positions), appended to out.
void fastconformer_matrix_slots(std::vector<FastConformerLayer> &layers, std::vector<ggml_tensor **> &out);

// rows rows of d_model values; row k stands for the relative position
// top - k: sin(p w0), cos(p w0), sin(p w1), ... with wi = exp(-2i ln(10000) /
// d_model) for i < d_model / 2, in float32 as the graphs consume it. The
// whole-utterance table has rows 2T - 1 and top T - 1.
void rel_pos_table(int32_t d_model, int32_t rows, int32_t top, std::vector<float> &inv_freq, std::vector<float> &out);

}  // namespace auralith
