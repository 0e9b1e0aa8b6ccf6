// Fun-ASR-Nano: stacked Kaldi filterbank frames through a SANM encoder and an
// adaptor to the width of a causal language model, whose chat prompt holds
// the audio between its prefix and suffix; decoded greedily.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "audio/kaldi_fbank.h"
#include "blocks/lm_decoder.h"
#include "blocks/sanm.h"
#include "decode/kv_cache.h"
#include "model/family_model.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "text/prompt_text.h"

namespace auralith::funasr_nano {

// Positions every prompt leaves for the output, and the fixed prompt's
// share of the context budget.
constexpr int32_t kOutputReserve = 256;
constexpr int32_t kPromptOverhead = 48;
constexpr int32_t kInitialCache = 2048;
// LFR frames per audio position when the low frame rate is on.
constexpr int32_t kLowFrameRate = 8;

// Nodes outside the layers and per layer (SANM layers and adaptor blocks).
constexpr GraphSize kEncoderGraph{128, kSanmLayerNodes, 256};

// The front end's settings come first.
struct FunAsrNanoHParams : FrontendSettings {
    int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, enc_heads = 0, d_ff = 0, kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t ad_blocks = 0, enc_dim = 0, llm_dim = 0, pre_ffn = 0, block_ffn = 0, ad_heads = 0, ad_head_dim = 0;
    float ad_eps = 0.0f;
    std::string ad_activation;
    int32_t downsample_rate = 0;
    bool low_frame_rate = true;
    bool tie_word_embeddings = true;
    std::string dec_activation;
};

struct AdaptorBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct FunAsrNanoWeights {
    SanmStack encoder;
    ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr;
    ggml_tensor *linear2_w = nullptr, *linear2_b = nullptr;
    std::vector<AdaptorBlock> blocks;
};

struct FunAsrNanoModel : TokenizedModel {
    ~FunAsrNanoModel() override;

    FunAsrNanoHParams hparams;
    FunAsrNanoWeights weights;
    LmDecoder dec;
    std::unique_ptr<KaldiFbank> fbank;
    std::string chat_template;
    int32_t im_start_id = -1, im_end_id = -1, newline_id = -1, system_id = -1, user_id = -1, assistant_id = -1;
};

struct FunAsrNanoSession : auralith_session {
    ~FunAsrNanoSession() override;

    KvCache kv, kv_batched;
    std::vector<float> features, position_table, audio;
    bool encoder_flash = true, decoder_flash = true;
};

// The decoder's names: the family's key prefix and layer names, q/k norms,
// the head tied to the token table.
const LmDecoderNames &funasr_nano_decoder_names();

// Loading.
auralith_status funasr_nano_read_hparams(const gguf_context *ctx, FunAsrNanoHParams &hp, LmDecoderHParams &dec);
auralith_status funasr_nano_load_tensors(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w);

// The encoder and the adaptor over T_lfr frames, as one graph.
struct FunAsrAudioGraph {
    ggml_tensor *input = nullptr;      // F32 [d_input, T_lfr]
    ggml_tensor *positions = nullptr;  // F32 [d_input, T_lfr]
    ggml_tensor *encoder_out = nullptr;
    ggml_tensor *output = nullptr;  // [llm_dim, T_lfr]
    DumpPoints named;
    ggml_cgraph *graph = nullptr;
};
size_t funasr_nano_graph_nodes(const FunAsrNanoModel &m);
void funasr_nano_audio_graph(FunAsrAudioGraph &g, ggml_context *ctx, const FunAsrNanoModel &m, int32_t T_lfr);

// Audio positions the decoder takes for T_lfr frames.
int32_t funasr_nano_audio_tokens(int32_t T_lfr, bool low_frame_rate);

// The prompt: the vocabulary's hot-word list within budget tokens, then the
// chat turns around T_audio placeholders.
auralith_status funasr_nano_vocabulary_prompt(const Tokenizer &tok, const auralith_run_params *params, int32_t budget,
                                              const char *label, PromptTokens &out);
auralith_status funasr_nano_build_prompt(const FunAsrNanoModel &m, const std::string &vocabulary_text,
                                         const char *language, bool normalise, int32_t T_audio,
                                         std::vector<int32_t> &ids, int32_t &prefix_len);
// Text with the two chat markers as their single ids.
auralith_status funasr_nano_tokenize_chat(const FunAsrNanoModel &m, std::string_view text, std::vector<int32_t> &ids);
// The run's language (none for an empty one) and normalisation choice.
const char *funasr_nano_language(const auralith_run_params *params);
bool funasr_nano_normalise(const FunAsrNanoModel &m, const auralith_run_params *params);

// Hooks.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

}  // namespace auralith::funasr_nano
