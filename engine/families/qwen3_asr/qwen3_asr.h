// The qwen3_asr family: log-mel chunks through three stride-2 convolutions
// and a transformer, projected to the decoder's width, whose frames take the
// place of placeholder tokens in a chat prompt of a causal language model.
// The decoder writes its own language line before "<asr_text>" unless the
// run names the language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "blocks/lm_decoder.h"
#include "blocks/whisper_encoder.h"
#include "decode/kv_cache.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"

namespace auralith::qwen3_asr {

// Nodes of the encoder graph: outside the blocks and per block.
constexpr GraphSize kEncoderGraph = {256, 64, 256};
// Positions every prompt leaves for the output.
constexpr int32_t kOutputReserve = 256;
// Prompt tokens besides the context, the audio and the language hint.
constexpr int32_t kFixedPromptTokens = 15;
// Positions the single cache holds from the start.
constexpr int32_t kInitialCache = 2048;
// Chunks per convolution call and per subsampling graph.
constexpr int32_t kConvGroup = 16;
constexpr int32_t kPassChunks = 512;
// A chunk is at most this many mel frames (2 x n_window).
constexpr int32_t kMaxChunkFrames = 8192;

struct QwenAsrHParams : FrontendSettings {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0;
    int32_t num_mel_bins = 0, downsample_hidden = 0, enc_output_dim = 0;
    int32_t max_source_positions = 0, n_window = 0, n_window_infer = 0, conv_chunksize = 0;
    std::string enc_activation, hidden_act;
    int32_t mrope_section_t = 0, mrope_section_h = 0, mrope_section_w = 0;
    bool mrope_interleaved = true;
    bool tie_word_embeddings = true;
    int32_t audio_token_id = 0, audio_start_token_id = 0, audio_end_token_id = 0;
};

struct QwenAsrTensors {
    ggml_tensor *conv_w[3] = {}, *conv_b[3] = {};
    ggml_tensor *conv_out_w = nullptr;
    std::vector<WhisperEncoderBlock> enc_blocks;
    ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
    ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
};

// The six chat pieces the prompt is built from.
struct QwenAsrChatIds {
    int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};

struct QwenAsrModel : TokenizedModel {
    ~QwenAsrModel() override;

    QwenAsrHParams hparams;
    QwenAsrTensors tensors;
    LmDecoder dec;
    QwenAsrChatIds chat;
    std::string chat_template;  // kept, never parsed
};

struct QwenAsrSession : auralith_session {
    ~QwenAsrSession() override;

    KvCache kv;
    KvCache kv_batched;
    std::vector<float> mel_features;
    std::vector<float> enc_out;  // [enc_output_dim, T_enc]
    bool flash_attn = true;
    bool flash_attn_step = true;
};

// How a clip of n mel frames is cut into chunks of 2 x n_window frames.
struct QwenAsrWindowPlan {
    int32_t n_frames = 0, chunk_frames = 0, n_chunks = 0, last_chunk_frames = 0;
    int32_t tokens_per_chunk = 0, last_chunk_tokens = 0, padded_tokens = 0, n_tokens = 0, whole_tokens = 0;
};

struct QwenAsrLanguage {
    const char *code, *name;
};
extern const QwenAsrLanguage kLanguages[30];

// Loading.
const LmDecoderNames &qwen3_asr_decoder_names();
auralith_status qwen3_asr_read_hparams(const gguf_context *ctx, QwenAsrHParams &hp, LmDecoderHParams &dec);
auralith_status qwen3_asr_load_tensors(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrTensors &t);

// Graph helpers.
int32_t qwen3_asr_chunk_tokens(int32_t n);
QwenAsrWindowPlan qwen3_asr_window_plan(int32_t n_frames, int32_t n_window);
std::vector<float> qwen3_asr_sinusoids(int32_t channels, int32_t length, double max_timescale);
size_t qwen3_asr_graph_nodes(const QwenAsrModel &m);

struct QwenAsrSubsampleGraph {
    ggml_tensor *input = nullptr;   // F32 [chunk_frames, num_mel_bins, 1, n_chunks]
    ggml_tensor *output = nullptr;  // F32 [D, tokens_per_chunk, n_chunks]
    ggml_cgraph *graph = nullptr;
};
QwenAsrSubsampleGraph qwen3_asr_subsample_graph(ggml_context *ctx, const QwenAsrModel &m, int32_t n_chunks);

struct QwenAsrEncoderGraph {
    ggml_tensor *subsample_in = nullptr;  // F32 [D, t, chunks]
    ggml_tensor *pos_emb_in = nullptr;    // F32 [D, t]
    ggml_tensor *mask_in = nullptr;       // batched only: [e, e, 1, n_batch]
    ggml_tensor *pos_add_out = nullptr, *block0_out = nullptr, *last_block_out = nullptr, *ln_post_out = nullptr;
    ggml_tensor *proj_out = nullptr;  // [enc_output_dim, n_tokens] or [.., e, n_batch]
    ggml_cgraph *graph = nullptr;
};
// One utterance's chunks, every token attending to every token.
QwenAsrEncoderGraph qwen3_asr_encoder_graph(ggml_context *ctx, const QwenAsrModel &m, const QwenAsrWindowPlan &plan,
                                            bool flash);
// n_batch utterances of chunks_max chunks each, padding masked out.
QwenAsrEncoderGraph qwen3_asr_encoder_graph_batched(ggml_context *ctx, const QwenAsrModel &m, int32_t chunks_max,
                                                    int32_t n_batch, bool flash);

// The chunks [n_chunks][num_mel_bins][chunk_frames] through the convolutions,
// 512 chunks per graph: out [n_chunks][tokens_per_chunk][D].
auralith_status qwen3_asr_subsample_pass(QwenAsrSession &s, const QwenAsrModel &m, const std::vector<float> &chunked,
                                         int32_t n_chunks, int32_t chunk_frames, std::vector<float> &out);

// Features [num_mels][frames] as chunks laid out for the subsampling pass,
// written at chunk slot `first` of out.
void qwen3_asr_chunk_features(const float *feats, int32_t n_mels, const QwenAsrWindowPlan &plan, int32_t first,
                              std::vector<float> &out);

// Every utterance's features [num_mels][frames] (null: none) through one
// subsampling pass and one encoder graph, each padded to the longest's chunk
// count and masked to its own tokens; audio[i] stays empty for one without.
auralith_status qwen3_asr_encode_batch(QwenAsrSession &s, const QwenAsrModel &m,
                                       const std::vector<const float *> &feats, const std::vector<int32_t> &frames,
                                       std::vector<std::vector<float>> &audio, int64_t &encoder_us);

// Prompts and the decoded text.
struct QwenAsrPrompt {
    std::vector<int32_t> ids;
    int32_t prefix_len = 0, suffix_len = 0;
};
QwenAsrPrompt qwen3_asr_build_prompt(const QwenAsrModel &m, const std::vector<int32_t> &context, int32_t n_audio,
                                     const std::vector<int32_t> &hint);
// The hint tokens of a language code: 10 for a code outside the table, 4 for
// a tokenizer that cannot spell it.
auralith_status qwen3_asr_language_hint(const QwenAsrModel &m, const char *code, std::vector<int32_t> &out);
// The transcript after "<asr_text>", and with no hint the code of the
// language the decoder named before it ("" when none matched).
void qwen3_asr_split(const std::string &decoded, bool hinted, std::string &text, std::string &language);

// Hooks.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

}  // namespace auralith::qwen3_asr
