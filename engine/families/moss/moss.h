// The moss family: a Whisper-style encoder over fixed windows of audio,
// its frames merged in groups and passed through an adaptor into the
// embedding space of a causal language model, whose prompt holds one
// placeholder per audio frame (time markers in digit tokens between them).
// The model answers with a transcript that may carry time markers and
// speaker tags, which the parser turns into segments and speaker turns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "blocks/lm_decoder.h"
#include "blocks/whisper_encoder.h"
#include "decode/kv_cache.h"
#include "decode/lm_decode.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"

namespace auralith::moss {

// Positions every prompt leaves for the output.
constexpr int32_t kOutputReserve = 256;
// Positions the single cache holds from the start.
constexpr int32_t kInitialCache = 2048;
// Nodes of the adaptor graph.
constexpr size_t kAdaptorNodes = 2048;

struct MossHParams : FrontendSettings, WhisperEncoderSizes {
    std::string enc_activation, hidden_act;
    int32_t adaptor_input_dim = 0, merge = 0;
    bool tie_word_embeddings = true;
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix, prompt_suffix, digits;
    std::string instruction;
    std::vector<int32_t> instruction_head, instruction_tail;
    int32_t window_samples = 0;  // samples per encoder window
    int32_t window_frames = 0;   // mel frames of one window
};

struct MossTensors {
    WhisperEncoderTensors enc;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
};

struct MossModel : TokenizedModel {
    ~MossModel() override;

    MossHParams hparams;
    MossTensors tensors;
    LmDecoder dec;
    std::string chat_template;  // kept, never parsed
};

struct MossSession : auralith_session {
    ~MossSession() override;

    KvCache kv;
    KvCache kv_batched;
    std::vector<float> features;  // frame-major windows
    std::vector<float> audio;     // [hidden, n_audio]
    bool encoder_flash = true;
    bool decoder_flash = true;
};

// Loading.
const LmDecoderNames &moss_decoder_names();
auralith_status moss_read_hparams(const gguf_context *ctx, MossHParams &hp, LmDecoderHParams &dec);
auralith_status moss_load_tensors(ggml_context *ctx, const MossHParams &hp, const LmDecoderHParams &dec,
                                  MossTensors &t);

// Audio frames of n samples: ceil(n / (2 hop merge)); 0 for n < 1.
int32_t moss_audio_token_count(int64_t n, const MossHParams &hp);
size_t moss_graph_nodes(const MossModel &m);

// One window's features: window w of the samples, zero-padded to the
// window's length, as window_frames frame-major rows appended to out.
auralith_status moss_window_features(const MossModel &m, const float *samples, int64_t n, int32_t w, int32_t threads,
                                     std::vector<float> &out);

struct MossAdaptorGraph {
    ggml_tensor *merge_in = nullptr;  // F32 [enc_d_model, T_trim]
    ggml_tensor *merged = nullptr;    // [merge x enc_d_model, n_audio]
    ggml_tensor *out = nullptr;       // [hidden, n_audio]
    ggml_cgraph *graph = nullptr;
};
MossAdaptorGraph moss_adaptor_graph(ggml_context *ctx, const MossModel &m, int32_t T_trim);
WhisperEncoderGraph moss_encoder_graph(ggml_context *ctx, const MossModel &m, bool flash);

// Frame-major window features of n samples into the adaptor's frames
// [hidden, n_audio].
auralith_status moss_encode(MossSession &s, const MossModel &m, const float *feats, int64_t n, bool dumping,
                            const char *who, std::vector<float> &audio, int64_t &encoder_us);

// Prompts.
struct MossPrompt {
    std::vector<int32_t> ids;
    std::vector<int32_t> positions;  // each placeholder's index in ids
};
// prefix, the audio span (with time markers when the model asks), then the
// suffix (the default one when null).
MossPrompt moss_build_prompt(const MossHParams &hp, int32_t n_audio, const std::vector<int32_t> *suffix = nullptr);
// The suffix with the run's hot words in it, and the tokens their line took;
// the default suffix when there are none or none fit the budget.
auralith_status moss_hotword_suffix(const MossModel &m, const auralith_run_params *params, int32_t budget,
                                    std::vector<int32_t> &suffix, int32_t &n_tokens);
LmPrompt moss_lm_prompt(const MossPrompt &p);

// Output parsing.
bool parse_time_marker(const std::string &text, size_t p, int64_t &ms, size_t &end);
bool parse_speaker_tag(const std::string &text, size_t p, int32_t &speaker, size_t &end);
std::string moss_trim_text(const std::string &s);
bool parse_speaker_transcript(const std::string &text, int64_t duration_ms, std::vector<SegmentItem> &segments,
                              std::vector<SpeakerTurnItem> &turns, std::string &out_text);
void moss_apply_result_options(const auralith_run_params *params, std::vector<SegmentItem> &segments,
                               std::vector<SpeakerTurnItem> &turns);
int32_t moss_result_kind(const auralith_run_params *params);

// A decoded transcript into a result's text, segments, turns and kind.
struct MossResult {
    std::string text;
    std::vector<SegmentItem> segments;
    std::vector<SpeakerTurnItem> turns;
    int32_t kind = 0;
};
MossResult moss_fill_result(const std::string &decoded, int64_t duration_ms, const auralith_run_params *params);

// Hooks.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

}  // namespace auralith::moss
