// The FastConformer encoder graph over the shared subsampling and conformer
// blocks.
#include "blocks/fastconformer_encoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "blocks/graph_ops.h"
#include "runtime/debug_dump.h"

namespace auralith {

// The views come in layer order. fastconformer_spec stores only a pointer to this vector, so the
// caller has to keep it alive and unchanged until the graph has been built.
std::vector<ConformerLayerWeights> fastconformer_layer_views(const std::vector<FastConformerLayer> &layers,
                                                             bool batch_norm) {
    std::vector<ConformerLayerWeights> out;
    out.reserve(layers.size());
    for (const FastConformerLayer &l : layers) out.push_back(fastconformer_layer_weights(l, batch_norm));
    return out;
}

// Chains the blocks, each taking the output of the one before, and notes the tensors the dumps
// need in out, which is reset first. With no layers x comes back untouched and both indices stay
// -1. The kept blocks may coincide: with one layer, block0, mid and last are the same tensor.
ggml_tensor *fastconformer_layers(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb,
                                  const std::vector<ConformerLayerWeights> &layers, const ConformerBlockOptions &opt,
                                  const FastConformerDumpRule &rule, FastConformerLayersOut &out) {
    const int32_t n = int32_t(layers.size());
    out = {};
    if (n == 0) return x;
    // An index given in the rule wins over the one derived from n. With n = 24, Half gives 12 and
    // BeforeHalf 11. An explicit index of n or more matches no block, and mid then stays null.
    out.mid_index = rule.mid_index >= 0 ? rule.mid_index : fastconformer_mid_layer(n, rule.mid);
    out.last_index = n - 1;
    if (rule.keep_layers) out.layer_out.reserve(size_t(n));
    BlockCapture capture;
    BlockHooks hooks;
    // The hooks point at capture on this stack frame, so they are good only while the blocks are
    // built here; block 0 alone receives them.
    hooks.callback = record_block0_stage;
    hooks.user_data = &capture;
    for (int32_t i = 0; i < n; ++i) {
        const bool staged = i == 0 && rule.block0_stages;
        x = conformer_block(ctx, x, pos_emb, layers[size_t(i)], opt, staged ? &hooks : nullptr);
        if (!x) return nullptr;
        if (rule.keep_layers) out.layer_out.push_back(x);
        const bool kept = i == 0 || i == out.mid_index || i == out.last_index;
        // name_blocks governs only the name and the dump mark; block0, mid and last are filled in
        // below either way.
        if (kept && rule.name_blocks) {
            ggml_format_name(x, "enc.block.%d.out", i);
            debug_mark_output(x);
        }
        if (i == 0) out.block0 = x;
        if (i == out.mid_index) out.mid = x;
        if (i == out.last_index) out.last = x;
    }
    // Stages 0 to 4 come from capture slots 1 to 5; slot 0 is left out.
    for (int k = 0; k < 5; ++k) out.block0_stages[k] = capture.slots[k + 1];
    return x;
}

void dump_fastconformer_encoder(const FastConformerDumped &t, int32_t n_layers, FastConformerMid rule,
                                const FastConformerBlockStages &stages) {
    if (t.pos_emb) dump_tensor("enc.pos_emb", t.pos_emb, "encoder.pos_emb");
    dump_tensor("enc.pre_encode.out", t.pre_encode, "encoder.pre_encode");
    // The index is worked out again from n_layers and rule, so both must match what the graph was
    // built with; an explicit mid_index of the dump rule does not reach this function. The
    // comparisons below keep a block from being dumped twice: 24 layers with Half give blocks 0,
    // 12 and 23, two layers give 0 and 1, one layer gives 0 alone.
    const int32_t mid_index = fastconformer_mid_layer(n_layers, rule);
    const auto dump = [](const ggml_tensor *block, int32_t index, const char *stage_format) {
        if (!block) return;
        char name[64], stage[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", index);
        std::snprintf(stage, sizeof stage, stage_format, index);
        dump_tensor(name, block, stage);
    };
    dump(t.block0, 0, stages.block0);
    if (mid_index > 0) dump(t.mid, mid_index, stages.mid);
    if (n_layers - 1 > mid_index) dump(t.last, n_layers - 1, stages.last);
}

FastConformerEncoderSpec fastconformer_spec(const SubsamplingWeights &pre_encode,
                                            const std::vector<ConformerLayerWeights> &layers, int32_t num_mels,
                                            int32_t d_model, int32_t n_heads, int32_t conv_kernel, const char *owner) {
    FastConformerEncoderSpec spec;
    spec.pre_encode = &pre_encode;
    spec.layers = &layers;
    spec.num_mels = num_mels;
    spec.block.d_model = d_model;
    spec.block.n_heads = n_heads;
    spec.block.conv_kernel = conv_kernel;
    spec.owner = owner;
    return spec;
}

ConvKernelSwitches fastconformer_switches(const char *device_description) {
    ConvKernelSwitches sw;
    sw.direct_pw = direct_pw_conv_enabled(device_description);
    // On the CPU the im2col forms took the encoder twice as long (the
    // depthwise products are 9 long, one per channel) and their column copies
    // were most of the compute buffer.
    sw.direct_dw = env_switch("AURALITH_CONV_DIRECT_DW", "AURALITH_CONV_NO_DIRECT_DW", true);
    sw.direct_dw_sub = sw.direct_dw;
    sw.direct_conv0 = 1;
    sw.sub_chunk_frames = kFastConformerSubChunkFrames;
    // The match is case-sensitive, and a null description counts as a device other than the CPU.
    const bool cpu = device_description && std::strstr(device_description, "CPU") != nullptr;
    sw.pw_cast_f32 = cpu;
    sw.one_node_ops = cpu;
    return sw;
}

FastConformerEncoderSpec fastconformer_run_spec(const SubsamplingWeights &pre_encode,
                                                const std::vector<ConformerLayerWeights> &layers, int32_t num_mels,
                                                int32_t d_model, int32_t n_heads, int32_t conv_kernel,
                                                const char *owner, const char *device_description,
                                                int32_t flash_kv_type, bool flash) {
    FastConformerEncoderSpec spec =
        fastconformer_spec(pre_encode, layers, num_mels, d_model, n_heads, conv_kernel, owner);
    spec.block.switches = fastconformer_switches(device_description);
    spec.block.flash_kv_type = flash_kv_type;
    spec.block.flash_attn = flash;
    return spec;
}

bool fastconformer_pre_encode(ggml_context *ctx, const FastConformerEncoderSpec &spec, int32_t n_mel_frames,
                              FastConformerEncoderGraph &out) {
    // The reset drops tensors of an earlier graph. Fields are then filled as the pieces are made,
    // so mel_in is still set when the subsampling fails.
    out = {};
    if (!ctx || !spec.pre_encode || n_mel_frames < 1) return false;
    out.mel_in =
        input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, spec.num_mels, 1, spec.batch < 1 ? 1 : spec.batch),
              spec.mel_name);
    if (!out.mel_in) return false;
    ggml_tensor *x = conformer_subsampling(ctx, *spec.pre_encode, out.mel_in, spec.block.switches, spec.prefix,
                                           spec.owner, spec.sub_masks);
    if (!x) return false;
    const std::string prefix = spec.prefix;
    out.pre_encode = name_tensor(x, (prefix + ".out").c_str());
    debug_mark_output(x);
    // scaled is set in both cases, so later steps read it without asking about xscaling. With
    // d_model 1024 the factor is 32, and pre_encode keeps the unscaled tensor.
    out.scaled = x;
    if (spec.xscaling) {
        out.scaled =
            name_tensor(ggml_scale(ctx, x, std::sqrt(float(spec.block.d_model))), (prefix + ".xscaled").c_str());
    }
    return true;
}

bool fastconformer_encoder_graph(ggml_context *ctx, const FastConformerEncoderSpec &spec, int32_t n_mel_frames,
                                 FastConformerEncoderGraph &out) {
    if (!fastconformer_pre_encode(ctx, spec, n_mel_frames, out)) return false;
    out.out = out.scaled;
    // An encoder without layers is a success: its output is the scaled subsampling output, and
    // pos_emb_in stays null.
    if (!spec.layers || spec.layers->empty()) return true;
    // The length is read from the subsampled tensor, since n_mel_frames counts frames before the
    // reduction. T = 100 needs 199 rows, for the relative positions 99 down to -99.
    const int64_t t = out.scaled->ne[1];
    out.pos_emb_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, spec.block.d_model, 2 * t - 1), "pos_emb.in");
    out.out = fastconformer_layers(ctx, out.scaled, out.pos_emb_in, *spec.layers, spec.block, spec.dumps, out.layers);
    return out.out != nullptr;
}

}  // namespace auralith
