// The ECAPA-TDNN family: spoken-language identification (three SE-Res2
// blocks, multi-layer aggregation, attentive statistics pooling and a small
// classifier) that serves the LANGID role only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "audio/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/model.h"
#include "model/role_tables.h"
#include "runtime/backend_set.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"
#include "runtime/weights.h"

namespace auralith::ecapa_tdnn {

constexpr int32_t kStages = 5;
constexpr int32_t kRes2Scale = 8;
constexpr int32_t kBlocks = 3;
// The largest kernel of a Res2Net stage: each tap adds nodes to a graph
// whose size does not depend on the clip.
constexpr int32_t kMaxKernel = 31;

// The sizes, names and floats of the front end come first (FrontendSettings).
struct EcapaHparams : FrontendSettings {
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    int32_t channels[kStages] = {};
    int32_t kernel_sizes[kStages] = {};
    int32_t dilations[kStages] = {};
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;
};

// Frames of reflection each side of stage i; 64 bits, since kernel and
// dilation are only bounded by the file.
inline int64_t stage_padding(const EcapaHparams &hp, int32_t i) {
    return (int64_t(hp.kernel_sizes[i]) - 1) * int64_t(hp.dilations[i]) / 2;
}
// Row width of the first layer's im2col: F x K_0 rounded up to 32 values.
inline int64_t im2col_row(const EcapaHparams &hp) { return (int64_t(hp.num_mels) * hp.kernel_sizes[0] + 31) / 32 * 32; }

struct ConvBnWeights {
    ggml_tensor *weight = nullptr, *bias = nullptr, *bn_scale = nullptr, *bn_shift = nullptr;
};

struct SeRes2BlockWeights {
    ConvBnWeights tdnn1;
    ConvBnWeights res2[kRes2Scale - 1];
    ConvBnWeights tdnn2;
    ggml_tensor *se_c1_weight = nullptr, *se_c1_bias = nullptr, *se_c2_weight = nullptr, *se_c2_bias = nullptr;
};

struct EcapaTensors {
    ggml_tensor *filterbank = nullptr;
    ggml_tensor *blk0_weight = nullptr;
    ggml_tensor *blk0_weight_im2col = nullptr;  // derived at load
    ggml_tensor *blk0_bias = nullptr, *blk0_bn_scale = nullptr, *blk0_bn_shift = nullptr;
    SeRes2BlockWeights blocks[kBlocks];
    ggml_tensor *mfa_weight[kBlocks] = {};
    ggml_tensor *mfa_bias = nullptr, *mfa_bn_scale = nullptr, *mfa_bn_shift = nullptr;
    ggml_tensor *asp_x_weight = nullptr, *asp_mean_weight = nullptr, *asp_std_weight = nullptr;
    ggml_tensor *asp_bias = nullptr, *asp_bn_scale = nullptr, *asp_bn_shift = nullptr;
    ggml_tensor *attn_weight = nullptr, *attn_bias = nullptr;
    ggml_tensor *fc_weight = nullptr, *fc_bias = nullptr;
    ggml_tensor *cls_l1_weight = nullptr, *cls_l1_bias = nullptr;
    ggml_tensor *cls_out_weight = nullptr, *cls_out_bias = nullptr;
};

struct Model : auralith_model {
    ~Model() override;

    EcapaHparams hp;
    EcapaTensors t;
    ggml_context *weight_ctx = nullptr;
    load_common::WeightStorage storage;
    BackendSet backends;
    ggml_context *derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    LabelTable labels;
    MelFrontend frontend;
    bool has_frontend = false;
};

struct Session : auralith_langid_session {
    ~Session() override;

    std::vector<float> raw_features;  // band-major, as the front end gives them
    std::vector<float> features;      // frame-major, T x F
    std::vector<float> im2col;        // T x R
    std::vector<int32_t> reflect[kBlocks];
};

struct EcapaGraph {
    ggml_tensor *features = nullptr;
    ggml_tensor *reflect[kBlocks] = {};
    ggml_tensor *chunk_ids = nullptr;
    ggml_tensor *logits = nullptr;
    // Named intermediates in dump order, with their stages.
    std::vector<std::pair<ggml_tensor *, const char *>> named;
    ggml_cgraph *graph = nullptr;
};

// Loading.
auralith_status ecapa_tdnn_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out);
auralith_status ecapa_tdnn_read_hparams(const gguf_context *ctx, EcapaHparams &hp);
auralith_status ecapa_tdnn_build_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                        const std::vector<std::string> &aliases, const char *owner, LabelTable &out);
auralith_status ecapa_tdnn_load_tensors(ggml_context *weights, const EcapaHparams &hp, EcapaTensors &t);
auralith_status stream_weights(const std::string &path, const gguf_context *gguf, ggml_context *weights,
                               const load_common::WeightStorage &storage);

// The Q8_0 widening: the workers for a tensor of `blocks` Q8_0 blocks when
// `threads` processors may be used, and the conversion of n values (n / 32
// blocks) through float into half precision on that many workers.
int32_t widen_workers(int64_t blocks, int32_t threads);
void widen_q8_0(const void *q8, int64_t n, std::vector<float> &f32, std::vector<ggml_fp16_t> &f16, int32_t workers);

// The network.
size_t ecapa_tdnn_graph_nodes(const EcapaHparams &hp);
void ecapa_tdnn_im2col(const EcapaHparams &hp, const float *features, int32_t T, std::vector<float> &out);
void ecapa_tdnn_reflect_indices(int64_t padding, int32_t T, std::vector<int32_t> &out);
bool ecapa_tdnn_build_graph(EcapaGraph &g, ggml_context *ctx, const Model &m, int32_t T);

// The langid table.
const LabelTable *ecapa_tdnn_info(const auralith_model *model);
auralith_langid_session *ecapa_tdnn_new_session();
auralith_status ecapa_tdnn_run(auralith_langid_session *session, const float *samples, int32_t n_samples,
                               std::vector<float> &logits);

}  // namespace auralith::ecapa_tdnn
