// The non-autoregressive Granite family: a Granite conformer encoder whose
// windowed BPE head drafts the transcript, a windowed query-transformer
// projector, and a bidirectional LM decoder that corrects the draft in one
// pass over the audio embeddings and the draft's slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "blocks/granite_block.h"
#include "blocks/lm_decoder.h"
#include "ggml.h"
#include "model/family_model.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"

namespace auralith::granite_nar {

constexpr char kOwner[] = "granite_nar";

// Nodes outside the layers and per layer of each graph.
constexpr GraphSize kEncoderGraph = {1024, 256, 128};
constexpr GraphSize kProjectorGraph = {256, 64, 64};
// The in-graph argmax works on this many windows or slots at a time.
constexpr int32_t kArgmaxChunk = 256;

struct GraniteNarHParams : FrontendSettings {
    std::string variant;
    int32_t n_layers = 0, hidden = 0, n_heads = 0, head_dim = 0, input_dim = 0, output_dim = 0;
    int32_t bpe_output_dim = 0, bpe_pool_window = 0, bpe_blank_id = 0, self_cond_layer = 0;
    int32_t ff_mult = 0, conv_kernel_size = 0, conv_expansion = 0, max_pos_emb = 0, context_size = 0;
    std::vector<int32_t> layer_indices;
    int32_t prj_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_heads = 0, prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0, prj_block_size = 0, prj_downsample = 0, prj_llm_dim = 0;
    float prj_eps = 0.0f;
    bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected = true;
    std::string hidden_act;
    bool tie_embeddings = true;
    int32_t bos_id = 0, eos_id = 0, pad_id = 0;
    std::vector<std::string> ctc_chars;

    int32_t inner() const { return hidden * conv_expansion; }
    int32_t queries() const { return prj_block_size / prj_downsample; }
};

struct GraniteNarProjectorLayer {
    ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *o_w = nullptr, *o_b = nullptr;
    ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct GraniteNarWeights {
    ggml_tensor *input_w = nullptr, *input_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
    ggml_tensor *bpe_w = nullptr, *bpe_b = nullptr;  // null without a BPE head
    std::vector<GraniteConformerLayerWeights> layers;
    std::vector<ggml_tensor *> capture_norm_w, capture_norm_b;
    ggml_tensor *layer_projector_w = nullptr, *layer_projector_b = nullptr;
    ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
    ggml_tensor *out_linear_w = nullptr, *out_linear_b = nullptr;
    ggml_tensor *query = nullptr, *window_positions = nullptr;
    std::vector<GraniteNarProjectorLayer> prj_layers;
    LmDecoder dec;
};

struct GraniteNarModel : TokenizedModel {
    ~GraniteNarModel() override;

    GraniteNarHParams hp;
    GraniteNarWeights w;
};

struct GraniteNarSession : auralith_session {
    std::vector<float> features;  // T rows of input_dim
    std::vector<float> captured;  // [L_c * d, T]
    std::vector<float> audio;     // A rows of the decoder width
    int32_t frames = 0;
    int32_t n_audio = 0;
    bool flash_enc = false;
    bool flash_dec = true;
};

struct GraniteNarEncoderGraph {
    ggml_tensor *mel_in = nullptr, *pos_rows = nullptr;
    ShawBlockInputs blocks;
    ggml_tensor *cat_out = nullptr;      // [L_c * d, T]
    ggml_tensor *ctc_logits = nullptr;   // [V_c, T]
    ggml_tensor *blank_probs = nullptr;  // [T]
    std::vector<ggml_tensor *> bpe_ids;  // I32, window chunks in order
    ggml_tensor *window_mass = nullptr;  // [1, n_w]
    int32_t n_windows = 0;
    DumpPoints named;
    ggml_cgraph *graph = nullptr;
};

struct GraniteNarProjectorGraph {
    ggml_tensor *enc_in = nullptr, *pad_zero = nullptr;
    ggml_tensor *out = nullptr;  // [D, Q * n_win]
    int32_t n_windows = 0;
    DumpPoints named;
    ggml_cgraph *graph = nullptr;
};

struct GraniteNarDecoderGraph {
    ggml_tensor *audio_in = nullptr, *text_ids = nullptr, *positions = nullptr;
    ggml_tensor *logits = nullptr;             // [V, S] when asked for
    std::vector<ggml_tensor *> argmax_chunks;  // I32 otherwise
    DumpPoints named;
    ggml_cgraph *graph = nullptr;
};

// Host rules of the draft and of the decoder's slots.
// Window proposals into draft tokens: blank and near-empty windows dropped,
// repeats merged, the ids one down when the blank is 0. False when the two
// lists differ in length.
bool collapse_bpe_windows(const std::vector<int32_t> &ids, const std::vector<float> &masses, int32_t blank,
                          std::vector<int32_t> &out);
// eos, t0, eos, t1, ..., eos, at least 8 slots.
void granite_nar_text_slots(const std::vector<int32_t> &draft, int32_t eos, std::vector<int32_t> &out);
// eos slots dropped and repeats between them merged.
void collapse_decoder_ids(const std::vector<int32_t> &ids, int32_t eos, std::vector<int32_t> &out);
// The first largest of each slot's V logits, then collapse_decoder_ids.
void argmax_collapse_logits(const float *logits, int32_t V, int32_t S, int32_t eos, std::vector<int32_t> &out);

// Stacked pairs of log-mel frames, an odd last frame dropped.
auralith_status granite_nar_stack_features(const MelFrontend &fe, const float *samples, int64_t n, int32_t threads,
                                           std::vector<float> &out, int32_t &frames);

// Graph builders; a record without graph is the caller's status 4.
void granite_nar_encoder_graph(GraniteNarEncoderGraph &g, ggml_context *ctx, const GraniteNarWeights &w,
                               const GraniteNarHParams &hp, int32_t T);
void granite_nar_projector_graph(GraniteNarProjectorGraph &g, ggml_context *ctx, const GraniteNarWeights &w,
                                 const GraniteNarHParams &hp, int32_t T);
void granite_nar_decoder_graph(GraniteNarDecoderGraph &g, ggml_context *ctx, const GraniteNarWeights &w, int32_t A,
                               int32_t S, bool flash, bool full_logits);

auralith_status read_granite_nar_hparams(const gguf_context *ctx, GraniteNarHParams &hp);

InitContextHook init_context;
RunHook run;

}  // namespace auralith::granite_nar
