// Granite Speech 5 CTC: log-mel frames with deltas stacked in pairs, Granite
// conformer layers (block-local attention with per-distance embeddings), some
// of which halve the frame rate, an intermediate CTC fed back once, and a CTC
// head read greedily.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "blocks/granite_block.h"
#include "ggml.h"
#include "model/family_model.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"

namespace auralith::granite5_ctc {

constexpr char kOwner[] = "granite5_ctc";

// Nodes outside the layers (input, heads, stage inputs) and per layer.
constexpr GraphSize kEncoderGraph = {512, 256, 128};

// The front-end keys come first (FrontendSettings); the others in file order.
struct Granite5CtcHParams : FrontendSettings {
    std::string variant;
    int32_t n_layers = 0, hidden = 0, n_heads = 0, head_dim = 0, intermediate = 0, input_dim = 0, output_dim = 0;
    int32_t conv_kernel_size = 0, conv_expansion = 0, context_size = 0, max_pos_emb = 0, self_cond_layer = 0;
    std::vector<int32_t> subsample_layers;  // sorted
    int32_t blank_id = 0;

    int32_t inner() const { return hidden * conv_expansion; }
    bool subsamples(int32_t layer) const;
};

struct Granite5CtcWeights {
    ggml_tensor *input_w = nullptr, *input_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
    std::vector<GraniteConformerLayerWeights> layers;
};

struct Granite5CtcModel : TokenizedModel {
    Granite5CtcHParams hp;
    Granite5CtcWeights w;
};

struct Granite5CtcSession : auralith_session {
    std::vector<float> features;  // frame-major, input_dim per frame
    std::vector<float> scores;    // output_dim per encoder frame
};

// One frame rate inside the encoder: its frames, blocks and masks, and the
// valid frames of each utterance there.
struct Granite5CtcStage {
    ShawBlockInputs blocks;
    ggml_tensor *frame_mask = nullptr;  // [1, T_s, B] in a padded batch
    std::vector<int32_t> lengths;
};

struct Granite5CtcEncoderGraph {
    ggml_tensor *mel_in = nullptr;    // [input_dim, T, B]
    ggml_tensor *pos_rows = nullptr;  // I32 [2c - 1]
    std::vector<Granite5CtcStage> stages;
    int32_t t_out = 0;
    int32_t batch = 1;
    std::vector<int32_t> lengths;   // per utterance after the last layer
    ggml_tensor *out = nullptr;     // [d, T_out, B]
    ggml_tensor *logits = nullptr;  // [V, T_out, B]
    DumpPoints named;
    ggml_cgraph *graph = nullptr;
};

// Stacked features of one clip: T frames of input_dim. 1 for no audio or a
// clip without one stacked frame, 4 for a front end of another shape.
auralith_status compute_features(const MelFrontend &fe, const Granite5CtcHParams &hp, const float *samples, int64_t n,
                                 int32_t threads, std::vector<float> &out, int32_t &frames);

// The encoder over T stacked frames of B = lengths.size() utterances (one
// when lengths is empty); no graph when the frames do not last through the
// subsampling layers.
void build_encoder_graph(Granite5CtcEncoderGraph &g, ggml_context *ctx, const Granite5CtcWeights &w,
                         const Granite5CtcHParams &hp, int32_t T, const std::vector<int32_t> &lengths);

// The encoder over the session's features; the scores stay in g.logits.
auralith_status run_encoder(Granite5CtcSession &s, const Granite5CtcModel &m, int32_t T,
                            const std::vector<int32_t> &lengths, Granite5CtcEncoderGraph &g);

// Greedy CTC over T frames of V scores into the session's result.
void decode_logits(Granite5CtcSession &s, const Granite5CtcModel &m, const float *scores, int32_t T, int32_t V,
                   int64_t duration_ms, int index);

// Loading.
auralith_status load_hparams(const gguf_context *ctx, Granite5CtcHParams &hp);
auralith_status load_tensors(ggml_context *ctx, const Granite5CtcHParams &hp, Granite5CtcWeights &w);

InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

}  // namespace auralith::granite5_ctc
