// The voxtral family: a Whisper-style encoder over whole windows of log-mel
// frames, a projector that joins groups of its frames and maps them through
// two bias-free layers with GELU between, and a causal language model whose
// instruction prompt holds those vectors in place of its audio placeholders.
// It transcribes, translates and follows free-form instructions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "blocks/whisper_encoder.h"
#include "decode/lm_decode.h"
#include "model/family_model.h"

namespace auralith::voxtral {

// The context's shares: positions every prompt leaves for the output, the
// fixed prompt around the audio as the budget counts it, the positions held
// back from the audio when the longest clip is published; and the rows the
// single cache holds from the start.
constexpr int32_t kOutputReserve = 448, kPromptOverhead = 16, kAudioHeadroom = 464, kInitialCache = 4096;

// The front-end settings and the encoder's sizes come first; the decoder's
// are the layer's record.
struct VoxtralHParams : FrontendSettings, WhisperEncoderSizes {
    int32_t enc_head_dim = 0;
    std::string enc_activation;
    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    std::string hidden_act;
    bool tie_word_embeddings = false;  // read, never used: the head is always the file's own
    int32_t audio_token_id = -1;
};

struct VoxtralTensors {
    WhisperEncoderTensors enc;  // final norm "enc.ln_post", no key bias
    ggml_tensor *proj1_w = nullptr, *proj2_w = nullptr;
};

// The prompt's control pieces, and the tokenizer's ends.
struct VoxtralSpecialIds {
    int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

struct VoxtralModel : TokenizedModel {
    ~VoxtralModel() override;

    VoxtralHParams hparams;
    VoxtralTensors tensors;
    LmDecoder dec;
    VoxtralSpecialIds ids;
    FrontendWindow window;          // samples and mel frames of one encoder window
    int32_t tokens_per_window = 0;  // audio tokens one window gives
};

struct VoxtralSession : auralith_session {
    ~VoxtralSession() override;

    KvCache kv;
    KvCache kv_batched;
    std::vector<float> mel;    // the run's features, frame-major windows side by side
    std::vector<float> audio;  // the run's audio tokens, hidden_size values each
    bool flash_enc = true;
    bool flash_dec = true;
};

// Loading.
const LmDecoderNames &voxtral_decoder_names();
auralith_status voxtral_read_hparams(const gguf_context *ctx, VoxtralHParams &hp, LmDecoderHParams &dec);
auralith_status voxtral_load_tensors(ggml_context *ctx, const VoxtralHParams &hp, int32_t hidden, VoxtralTensors &t);

// Graphs.
size_t voxtral_graph_nodes(const VoxtralModel &m);

struct VoxtralEncoderGraph {
    ggml_tensor *mel_in = nullptr;    // F32 [mels, window frames, windows], frame-major
    ggml_tensor *enc_out = nullptr;   // [d, positions, windows]
    ggml_tensor *proj_out = nullptr;  // [hidden, tokens_per_window * windows]
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph *graph = nullptr;
};
// Whole windows side by side through the encoder and the projector; an
// empty record after a level-3 line for a window count below one.
VoxtralEncoderGraph voxtral_encoder_graph(ggml_context *ctx, const VoxtralModel &m, int32_t n_windows, bool flash);

// Windows of frame-major features (window frames each) into their audio
// tokens, per_graph windows to a graph.
auralith_status voxtral_encode(VoxtralSession &s, const VoxtralModel &m, const std::vector<float> &feats,
                               int32_t n_windows, int32_t per_graph, bool dumping, const char *who,
                               std::vector<float> &audio, int64_t &encoder_us);

// Prompts.
struct VoxtralLanguage {
    const char *code, *name;
};
extern const VoxtralLanguage kLanguages[8];

// Whether the run follows an instruction (translation or the caller's
// prompt), and its text.
bool voxtral_instruction_text(const auralith_run_params *params, std::string &out);

// ids, prefix_len (before the audio) and suffix_len (after it).
using VoxtralPrompt = AssembledPrompt;
// bos "[INST]" "[BEGIN_AUDIO]", the audio, "[/INST]", "lang:<code>" when a
// language is given, "[TRANSCRIBE]"; the tokenizer's status on failure.
auralith_status voxtral_transcription_prompt(const VoxtralModel &m, const char *language, int32_t n_audio,
                                             VoxtralPrompt &out);
// bos "[INST]" "[BEGIN_AUDIO]", the audio, the instruction, "[/INST]"; 1 for
// an instruction holding a control piece.
auralith_status voxtral_instruction_prompt(const VoxtralModel &m, const std::string &instruction, int32_t n_audio,
                                           VoxtralPrompt &out);
// The run's prompt: the instruction's when it has one, else the transcription's.
auralith_status voxtral_prompt(const VoxtralModel &m, const auralith_run_params *params, int32_t n_audio,
                               VoxtralPrompt &out);

// Hooks.
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

}  // namespace auralith::voxtral
