// The canary_qwen family: a FastConformer encoder over 128 log-mel bins whose
// projected frames take the place of placeholder tokens in a chat prompt of
// a causal language model, decoded greedily.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/fastconformer.h"
#include "blocks/lm_decoder.h"
#include "blocks/subsampling.h"
#include "decode/encdec_run.h"
#include "decode/kv_cache.h"
#include "model/encdec_hparams.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"

namespace auralith::canary_qwen {

// Nodes and leaves of the encoder graph: outside the layers and per layer.
constexpr GraphSize kEncoderGraph = {1024, 256, 128};
// Positions every prompt leaves for the output.
constexpr int32_t kOutputReserve = 256;
// Positions the single cache holds from the start.
constexpr int32_t kInitialCache = 2048;

// The front-end settings and the encoder's sizes come first; the decoder's
// are the layer's record.
struct CanaryQwenHParams : EncDecHParams {
    int32_t enc_d_model = 0;
    int32_t enc_d_ff = 0;
    int32_t output_dim = 0;
    int32_t audio_locator_id = -1;
    bool tie_word_embeddings = true;
};

struct CanaryQwenTensors {
    SubsamplingWeights pre_encode;
    std::vector<FastConformerLayer> enc_layers;  // the two folded slots filled at load
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
};

struct CanaryQwenModel : TokenizedModel {
    ~CanaryQwenModel() override;  // destroy_canary_qwen_model

    CanaryQwenHParams hparams;
    CanaryQwenTensors tensors;
    LmDecoder dec;
    std::vector<int32_t> prompt_prefix, prompt_suffix;
    int32_t im_start_id = -1, im_end_id = -1, user_id = -1, assistant_id = -1;
};

// The encoder-decoder session's members serve here too (features, position
// table, the encoder's output as audio frames, the flash choices); kv is the
// single cache, kv_batched the batched run's.
struct CanaryQwenSession : EncDecSession {
    ~CanaryQwenSession() override;

    KvCache kv_batched;
};

// The decoder's names: the family's key prefix, its q/k norms, the head tied
// to the token table.
const LmDecoderNames &canary_qwen_decoder_names();

// Loading.
auralith_status canary_qwen_read_hparams(const gguf_context *ctx, CanaryQwenHParams &hp, LmDecoderHParams &dec);
auralith_status canary_qwen_load_tensors(ggml_context *ctx, const CanaryQwenHParams &hp, CanaryQwenTensors &t);

// Graphs.
size_t canary_qwen_graph_nodes(const CanaryQwenModel &m);

struct CanaryQwenEncoderGraph {
    ggml_tensor *mel_in = nullptr, *pos_emb_in = nullptr;
    ggml_tensor *pre_encode_out = nullptr, *block0_out = nullptr, *mid_block_out = nullptr, *last_block_out = nullptr;
    ggml_tensor *final_out = nullptr;  // [T, D]
    ggml_tensor *proj_out = nullptr;   // [output_dim, T]
    ggml_cgraph *graph = nullptr;
};

CanaryQwenEncoderGraph canary_qwen_encoder_graph(ggml_context *ctx, const CanaryQwenModel &m, int32_t n_mel_frames,
                                                 int32_t kv_cast, bool flash, const char *device_description);

// The chat prompt around n_audio placeholders.
std::vector<int32_t> canary_qwen_prompt(const CanaryQwenModel &m, int32_t n_audio);

// Hooks.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

}  // namespace auralith::canary_qwen
