// The moonshine family: three convolutions over raw 16 kHz samples, a
// transformer encoder with partial rotary positions, and a decoder with
// self- and cross-attention and a gated feed-forward, decoded greedily.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/encdec_decoder.h"
#include "decode/encdec_run.h"
#include "decode/kv_cache.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"

namespace auralith::moonshine {

// Nodes and leaves per layer, measured on the widest graphs (the encoder
// with its padded heads, the step graphs) with room to spare.
constexpr GraphSize kEncoderGraph = {256, 96, 256};
constexpr GraphSize kDecoderGraph = {256, 160, 256};

struct MoonshineHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_ffn_dim = 0;
    std::string dec_activation;
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1, eos_token_id = -1, pad_token_id = -1, decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels, conv_kernel_sizes, conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool cap_lang_detect = false, cap_translate = false, cap_timestamps = false;
};

using MoonshineEncoderLayer = EncDecEncoderLayer;

struct MoonshineWeights {
    ggml_tensor *conv0_w = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *conv_norm_w = nullptr, *conv_norm_b = nullptr;
    ggml_tensor *enc_final_norm_w = nullptr;
    std::vector<MoonshineEncoderLayer> enc_layers;
    ggml_tensor *token_embd = nullptr;  // [D, V], also the head
    ggml_tensor *dec_final_norm_w = nullptr;
    std::vector<EncDecBlockWeights> dec_layers;
};

struct MoonshineModel : TokenizedModel {
    MoonshineHParams hp;
    MoonshineWeights w;
};

struct MoonshineSession : EncDecSession {};

// Loading.
auralith_status moonshine_read_hparams(const gguf_context *ctx, MoonshineHParams &hp);
auralith_status moonshine_load_tensors(ggml_context *ctx, const MoonshineHParams &hp, MoonshineWeights &w);

// Encoder frames of n samples: three valid convolutions; 0 when any stage is
// shorter than its kernel.
int32_t moonshine_encoder_frames(const MoonshineHParams &hp, int32_t n);

// The most samples a run takes: what the decoder's positions transcribe at
// four tokens a second (the capabilities' max_audio_ms at 16 kHz).
int64_t moonshine_max_samples(const MoonshineHParams &hp);

// Before any work: 21 for a clip that gives no encoder frame, 17 for one
// longer than moonshine_max_samples, each with its line.
auralith_status moonshine_check_length(const MoonshineHParams &hp, int32_t n, const char *who);

// The attention geometry of a stack of `heads` heads over the model's width.
EncDecShape moonshine_attention_shape(const MoonshineHParams &hp, int32_t heads, bool flash);

// The decoder as the kit's builders read it.
EncDecDecoderWeights moonshine_decoder_weights(const MoonshineWeights &w);
EncDecShape moonshine_decoder_shape(const MoonshineHParams &hp, bool flash);

size_t moonshine_graph_nodes(const MoonshineHParams &hp);

struct MoonshineEncoderGraph {
    ggml_tensor *audio_in = nullptr;  // [n]
    ggml_tensor *pos_in = nullptr;    // I32 [T_enc]
    ggml_tensor *out = nullptr;       // [D, T_enc]
    ggml_tensor *conv1 = nullptr, *groupnorm = nullptr, *conv2 = nullptr, *conv3 = nullptr;
    std::vector<ggml_tensor *> layer_out;
    ggml_cgraph *graph = nullptr;
    int32_t t_enc = 0;
};
MoonshineEncoderGraph moonshine_encoder_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                              int32_t n_samples, bool flash);

struct MoonshineCrossKvGraph {
    ggml_tensor *enc_in = nullptr;
    ggml_cgraph *graph = nullptr;
};
MoonshineCrossKvGraph moonshine_cross_kv_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                               const KvCache &kv, int32_t t_enc);
MoonshineCrossKvGraph moonshine_batched_cross_kv_graph(ggml_context *ctx, const MoonshineWeights &w,
                                                       const MoonshineHParams &hp, const KvCache &kv, int32_t t_max,
                                                       int32_t n);
// One token over a window of max_n_kv self rows: the argmax, or the logits
// when argmax is false.
EncDecStep moonshine_step_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                const KvCache &kv, int32_t max_n_kv, int32_t t_enc, bool flash, bool argmax = true);
EncDecBatchedStep moonshine_batched_step_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                               const KvCache &kv, int32_t n_kv, int32_t t_max, int32_t n, bool flash);

// Runs.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

// One utterance's samples through the encoder into host ([D, T_enc]).
auralith_status moonshine_encode(MoonshineSession &s, const MoonshineModel &m, const float *samples, int32_t n,
                                 bool dumping, const char *who, std::vector<float> &host, int64_t &encoder_us);

#ifdef AURALITH_TEST_SEAMS
// Tests only: every backend counts as a device, so that the lock-step
// batched decoder runs on the CPU.
void force_device_paths_for_test(bool on);
#endif

}  // namespace auralith::moonshine
