// SenseVoice: a non-autoregressive recogniser. Four learned prefix frames
// (language, two event/emotion frames, text normalisation) go before the
// stacked filterbank frames, two SANM stacks encode them and a CTC head is
// read greedily with blank 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "audio/kaldi_fbank.h"
#include "blocks/sanm.h"
#include "ggml.h"
#include "model/family_model.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"

namespace auralith::sensevoice {

// The prefix embedding's rows, which every prefix index must name.
constexpr int32_t kPrefixRows = 16;
constexpr int32_t kPrefixFrames = 4;
// The longest audio the model was trained on, in milliseconds.
constexpr int64_t kTrainedMs = 30000;

// Nodes outside the layers (prefix, positions, norms, head) and per layer;
// both stacks together are capped by max_layers.
constexpr GraphSize kEncoderGraph{128, kSanmLayerNodes, 256};

// The sizes, names and stacking of the front end come first.
struct SenseVoiceHParams : FrontendSettings {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
    int32_t withitn = 0, woitn = 0;
    int32_t vocab_size = 0;
};

struct SenseVoiceWeights {
    ggml_tensor *cmvn_shift = nullptr, *cmvn_scale = nullptr;
    ggml_tensor *embed = nullptr;  // [d_input, 16]
    SanmStack stack;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

struct SenseVoiceModel : TokenizedModel {
    SenseVoiceHParams hparams;
    SenseVoiceWeights weights;
    std::unique_ptr<KaldiFbank> fbank;
};

struct SenseVoiceSession : auralith_session {
    std::vector<float> lfr_features;
    std::vector<float> position_table;
    std::vector<float> log_prob_buffer;
    std::vector<int32_t> token_ids;
};

struct SenseVoiceEncoderGraph {
    ggml_tensor *features = nullptr;
    ggml_tensor *lid_idx = nullptr, *event_emo_idx = nullptr, *textnorm_idx = nullptr;
    ggml_tensor *positions = nullptr;
    ggml_tensor *attn_mask = nullptr, *memory_mask = nullptr;
    ggml_tensor *log_probs = nullptr;
    // Named intermediates in dump order, with their stages.
    DumpPoints named;
    ggml_cgraph *graph = nullptr;
};

// The prefix rows of a run: language, the two event/emotion rows, text
// normalisation.
struct PrefixRows {
    int32_t lid = 0;
    int32_t event_emo[2] = {1, 2};
    int32_t textnorm = 0;
};

// Loading.
auralith_status sensevoice_read_hparams(const gguf_context *ctx, SenseVoiceHParams &hp);
auralith_status build_sensevoice_weights(ggml_context *weights, const SenseVoiceHParams &hp, SenseVoiceWeights &w);

// The graph and the rows it reads.
int32_t language_prefix_id(const SenseVoiceHParams &hp, const char *language);
PrefixRows prefix_rows(const SenseVoiceHParams &hp, const auralith_run_params *params);
size_t sensevoice_graph_nodes(const SenseVoiceHParams &hp);
void sensevoice_encoder_graph(SenseVoiceEncoderGraph &g, ggml_context *ctx, const SenseVoiceWeights &w,
                              const SenseVoiceHParams &hp, int32_t T, int32_t B, bool padded);

// Decoding one utterance's frames x V log-probabilities into the session's result.
auralith_status decode_ctc_to_result(SenseVoiceSession &s, const SenseVoiceModel &m, const auralith_run_params *params,
                                     const float *log_probs, int32_t frames, int32_t V, int64_t n_samples);

// The registry hooks.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

}  // namespace auralith::sensevoice
