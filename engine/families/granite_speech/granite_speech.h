// The granite_speech family: a conformer encoder with block-local Shaw
// attention over pairs of stacked log-mel frames, a windowed Q-Former that
// turns encoder frames into audio embeddings, and a Granite language model
// that writes the transcript after a chat prompt (translation, word times and
// speaker turns spelled as tags in its text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "blocks/granite_block.h"
#include "blocks/lm_decoder.h"
#include "decode/kv_cache.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"

namespace auralith::granite {

// Nodes and leaves outside the layers and per layer of each graph.
constexpr GraphSize kEncoderGraph = {512, 160, 128};
constexpr GraphSize kProjectorGraph = {256, 128, 64};
// Positions a prompt leaves for the output.
constexpr int32_t kOutputReserve = 256;
// Positions the text of a prompt may not take from the audio and output.
constexpr int32_t kPromptReserve = 320;
// The learned queries the projector file holds.
constexpr int32_t kStoredQueries = 3;

struct GraniteHParams : FrontendSettings {
    int32_t enc_layers = 0, enc_hidden = 0, enc_heads = 0, enc_head_dim = 0, input_dim = 0, output_dim = 0;
    int32_t ff_mult = 0, conv_kernel = 0, conv_expansion = 0, max_pos_emb = 0, context_size = 0;
    std::vector<int32_t> cat_hidden_layers;
    int32_t prj_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_heads = 0, prj_encoder_hidden = 0;
    int32_t prj_cross_freq = 0, prj_max_pos = 0;
    std::string prj_act, prj_pos_type;
    float prj_eps = 0.0f;
    int32_t dec_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_heads = 0, dec_kv_heads = 0, dec_head_dim = 0;
    std::string dec_act;
    float dec_eps = 0.0f, dec_theta = 0.0f;
    int32_t dec_positions = 0, dec_vocab = 0;
    bool tied = false;
    float emb_mult = 0.0f, logits_scaling = 0.0f, attn_mult = 0.0f, residual_mult = 0.0f;
    int32_t audio_token_id = 0, downsample_rate = 0, window_size = 0;

    int32_t queries() const { return window_size / downsample_rate; }  // per window; checked positive at load
    int32_t inner() const { return conv_expansion * enc_hidden; }
};

struct QFormerLayer {
    ggml_tensor *sq_w, *sq_b, *sk_w, *sk_b, *sv_w, *sv_b, *so_w, *so_b, *sn_w, *sn_b;
    ggml_tensor *cq_w, *cq_b, *ck_w, *ck_b, *cv_w, *cv_b, *co_w, *co_b, *cn_w, *cn_b;
    ggml_tensor *up_w, *up_b, *down_w, *down_b, *fn_w, *fn_b;
};

struct GraniteTensors {
    ggml_tensor *input_w = nullptr, *input_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr, *bypass_w = nullptr, *bypass_b = nullptr;
    std::vector<GraniteConformerLayerWeights> layers;  // the folded batch norm made at load
    ggml_tensor *query = nullptr, *linear_w = nullptr, *linear_b = nullptr, *qnorm_w = nullptr, *qnorm_b = nullptr;
    std::vector<QFormerLayer> qformer;
};

struct GraniteModel : TokenizedModel {
    ~GraniteModel() override;

    GraniteHParams hp;
    GraniteTensors t;
    LmDecoder dec;
    std::string chat_template;
    int32_t audio_id = -1, eot_id = -1, pad_id = -1, sor_id = -1, eor_id = -1;
};

struct GraniteSession : auralith_session {
    ~GraniteSession() override;

    std::vector<float> features;  // [2 * mels, frames]
    std::vector<float> audio;     // [dec hidden, n_audio]
    int32_t n_audio = 0;
    bool encoder_flash = false;
    bool decoder_flash = true;
    KvCache kv, kv_batched;
};

// Loading.
auralith_status read_granite_hparams(const gguf_context *ctx, GraniteHParams &hp);
auralith_status load_granite_tensors(ggml_context *ctx, const GraniteHParams &hp, GraniteTensors &t);
LmDecoderNames granite_decoder_names(bool tied);

// Two consecutive mel frames per encoder frame: 1 without samples or with
// fewer than two frames, the front end's own status, 4 for a short buffer.
auralith_status granite_stack_features(const MelFrontend &fe, const float *samples, int n, int32_t threads,
                                       std::vector<float> &out, int32_t &frames);

// Graphs.
size_t granite_graph_nodes(const GraniteModel &m);

struct GraniteEncoderGraph {
    ggml_tensor *mel_in = nullptr, *pos_rows = nullptr;
    ShawBlockInputs blocks;  // "enc.last_block_mask", "enc.zero_pad"
    ggml_tensor *out = nullptr;
    ggml_cgraph *graph = nullptr;
};
GraniteEncoderGraph granite_encoder_graph(ggml_context *ctx, const GraniteModel &m, int32_t T);

struct GraniteProjectorGraph {
    ggml_tensor *enc_in = nullptr, *enc_pad = nullptr, *out = nullptr, *qformer_out = nullptr;
    ggml_cgraph *graph = nullptr;
    int32_t n_win = 0, n_audio = 0, n_pad = 0;
};
GraniteProjectorGraph granite_projector_graph(ggml_context *ctx, const GraniteModel &m, int32_t T_enc);

// Features [2 * mels, frames] to audio embeddings [dec hidden, n]; who
// begins the failure lines.
auralith_status granite_encode(auralith_session &s, const GraniteModel &m, const float *feats, int32_t frames,
                               const char *who, std::vector<float> &audio, int64_t &encoder_us);

// Prompts.
struct GranitePrompt {
    std::vector<int32_t> prefix, suffix;
    int32_t keyword_tokens = 0;
    bool plain = true;
};
bool granite_speaker_attribution_requested(const GraniteModel &m, const auralith_run_params *p);
bool granite_word_timestamps_requested(const GraniteModel &m, const auralith_run_params *p);
auralith_status granite_build_prompt(const GraniteModel &m, const auralith_run_params *p, int32_t budget,
                                     GranitePrompt &out);

// Tags in the decoded text.
std::string parse_word_timestamps(const std::string &text, int64_t duration_ms, std::vector<WordItem> &words,
                                  std::vector<SegmentItem> &segments);
bool parse_speaker_tags(const std::string &text, std::vector<SegmentItem> &segments,
                        std::vector<SpeakerTurnItem> &turns, std::string &out_text);
// The result of a decoded text: words from time tags, turns from speaker
// tags, else one segment over the utterance. A single run continuing the
// request's transcript prefix drops the text's leading blanks and puts the
// prefix before the raw text; a batch leaves both as decoded.
void granite_fill_result(const GraniteModel &m, const auralith_run_params *p, const std::string &text,
                         int64_t duration_ms, bool single, UtteranceResult &r);

// Hooks.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;
PreRunHook pre_run;

}  // namespace auralith::granite
