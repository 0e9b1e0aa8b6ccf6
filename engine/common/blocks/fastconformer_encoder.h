// The FastConformer encoder graph every family on it builds: the mel input
// and the subsampling, the relative positions, then the conformer layers with
// the block outputs kept for the dumps by one rule. What comes after the last
// layer (a projection, a prompt, a head) and what a family puts between the
// subsampling and the layers stays the family's.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/fastconformer.h"
#include "blocks/subsampling.h"
#include "ggml.h"

namespace auralith {

// The middle block kept for the dumps: n / 2 (integer division), or for a
// family that keeps the block before it n / 2 - 1, block 0 when that is
// below 1.
enum class FastConformerMid : uint8_t { Half, BeforeHalf };
constexpr int32_t fastconformer_mid_layer(int32_t n_layers, FastConformerMid mid = FastConformerMid::Half) {
    if (mid == FastConformerMid::Half) return n_layers / 2;
    return n_layers / 2 >= 1 ? n_layers / 2 - 1 : 0;
}

// The views conformer_block reads, one per layer.
std::vector<ConformerLayerWeights> fastconformer_layer_views(const std::vector<FastConformerLayer> &layers,
                                                             bool batch_norm);

struct FastConformerDumpRule {
    // Blocks 0, mid and n - 1 are named "enc.block.<i>.out" and marked for
    // the dumps; off for a graph that dumps nothing.
    bool name_blocks = true;
    FastConformerMid mid = FastConformerMid::Half;
    int32_t mid_index = -1;  // below 0: fastconformer_mid_layer by mid
    // Block 0's stage tensors through record_block0_stage.
    bool block0_stages = false;
    bool keep_layers = false;  // every layer's output in layer_out
};

struct FastConformerLayersOut {
    ggml_tensor *block0 = nullptr, *mid = nullptr, *last = nullptr;
    int32_t mid_index = -1, last_index = -1;
    ggml_tensor *block0_stages[5] = {};  // after ff1, attn, conv, ff2; its output
    std::vector<ggml_tensor *> layer_out;
};

// x [d_model, T(, B)] through every layer with the positions pos_emb; null
// when a block cannot be built (out keeps what was built before).
ggml_tensor *fastconformer_layers(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb,
                                  const std::vector<ConformerLayerWeights> &layers, const ConformerBlockOptions &opt,
                                  const FastConformerDumpRule &rule, FastConformerLayersOut &out);

struct FastConformerEncoderSpec {
    const SubsamplingWeights *pre_encode = nullptr;
    const std::vector<ConformerLayerWeights> *layers = nullptr;
    int32_t num_mels = 0;
    int32_t batch = 1;
    // d_model, heads, kernel, attention and the switches; the subsampling
    // takes the switches too.
    ConformerBlockOptions block;
    FastConformerDumpRule dumps;
    const char *owner = "";  // in the subsampling's messages
    const char *mel_name = "mel.in";
    const char *prefix = "enc.pre_encode";  // names the subsampling's tensors, its output "<prefix>.out"
    bool xscaling = false;                  // x sqrt(d_model) after the subsampling
    ggml_tensor **sub_masks = nullptr;      // the subsampling's valid-length masks, or none
};

struct FastConformerEncoderGraph {
    ggml_tensor *mel_in = nullptr;      // F32 [frames, num_mels, 1, batch]
    ggml_tensor *pre_encode = nullptr;  // [d_model, T', batch], before the scaling
    ggml_tensor *scaled = nullptr;      // what the layers take (the pre-encode output without xscaling)
    ggml_tensor *pos_emb_in = nullptr;  // "pos_emb.in" F32 [d_model, 2T' - 1], only with layers
    ggml_tensor *out = nullptr;         // after the last layer
    FastConformerLayersOut layers;
};

// Full attention over the whole utterance with the layer geometry given;
// pre_encode and layers outlive the spec.
FastConformerEncoderSpec fastconformer_spec(const SubsamplingWeights &pre_encode,
                                            const std::vector<ConformerLayerWeights> &layers, int32_t num_mels,
                                            int32_t d_model, int32_t n_heads, int32_t conv_kernel, const char *owner);

// Output frames per subsampling pass of a whole-utterance encoder.
constexpr int32_t kFastConformerSubChunkFrames = 64;

// The convolution kernels a whole-utterance encoder gets on a device: direct
// pointwise per direct_pw_conv_enabled, direct depthwise (in the layers and
// the subsampling) unless AURALITH_CONV_NO_DIRECT_DW, the direct first
// convolution, the subsampling in windows, and on the CPU the half-precision
// pointwise kernels widened in the graph (the float32 product without a
// resident float32 copy) and the layer norms as one node each. A chunk graph of a few frames clears pw_cast_f32:
// there the widening costs more than the half-precision product.
ConvKernelSwitches fastconformer_switches(const char *device_description);

// fastconformer_spec with what a run decides: the kernels of
// fastconformer_switches, the attention's K/V type and flash.
FastConformerEncoderSpec fastconformer_run_spec(const SubsamplingWeights &pre_encode,
                                                const std::vector<ConformerLayerWeights> &layers, int32_t num_mels,
                                                int32_t d_model, int32_t n_heads, int32_t conv_kernel,
                                                const char *owner, const char *device_description,
                                                int32_t flash_kv_type, bool flash);

// The mel input and the subsampling (then the scaling); false when the
// subsampling cannot be built.
bool fastconformer_pre_encode(ggml_context *ctx, const FastConformerEncoderSpec &spec, int32_t n_mel_frames,
                              FastConformerEncoderGraph &out);

// The whole-utterance encoder with full attention: the pre-encode, the
// positions and the layers; false when a piece cannot be built.
bool fastconformer_encoder_graph(ggml_context *ctx, const FastConformerEncoderSpec &spec, int32_t n_mel_frames,
                                 FastConformerEncoderGraph &out);

// The stages the kept blocks are dumped under; each may hold one %d, the
// block's index.
struct FastConformerBlockStages {
    const char *block0, *mid, *last;
};

// The encoder tensors the dumps read.
struct FastConformerDumped {
    const ggml_tensor *pos_emb, *pre_encode, *block0, *mid, *last;
};

// The positions when the graph has them ("enc.pos_emb"), the pre-encode
// output ("enc.pre_encode.out"), then the kept blocks as "enc.block.<i>.out"
// by the rule that kept them: block 0, the middle one when it is not block 0,
// the last when it comes after the middle one; an absent block is not dumped.
void dump_fastconformer_encoder(const FastConformerDumped &t, int32_t n_layers, FastConformerMid rule,
                                const FastConformerBlockStages &stages);

// Where a family's encoder record keeps the tensors of the shared graph.
template <class Record>
struct FastConformerRecordFields {
    ggml_tensor *Record::*mel_in, *Record::*pre_encode, *Record::*pos_emb_in;
    ggml_tensor *Record::*block0, *Record::*mid, *Record::*last;
};

// fastconformer_encoder_graph into the family's record (the fields made
// before a failure included); the output after the last layer, or null.
template <class Record>
ggml_tensor *fastconformer_encoder_into(ggml_context *ctx, const FastConformerEncoderSpec &spec, int32_t n_mel_frames,
                                        Record &record, const FastConformerRecordFields<Record> &fields) {
    FastConformerEncoderGraph g;
    const bool built = fastconformer_encoder_graph(ctx, spec, n_mel_frames, g);
    record.*fields.mel_in = g.mel_in;
    record.*fields.pre_encode = g.pre_encode;
    record.*fields.pos_emb_in = g.pos_emb_in;
    record.*fields.block0 = g.layers.block0;
    record.*fields.mid = g.layers.mid;
    record.*fields.last = g.layers.last;
    return built ? g.out : nullptr;
}

}  // namespace auralith
