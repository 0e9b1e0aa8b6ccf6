// Loading a Whisper-style encoder: its sizes under a family's key prefix,
// the Whisper front-end keys and their rules, the log-mel front end, and the
// encoder's tensor table. Whisper and the end-of-turn model use all of it
// with the owner "whisper"; the audio-language families bind the encoder
// under their own owner and final-norm name and keep their front ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "audio/mel_frontend.h"
#include "auralith.h"
#include "blocks/whisper_encoder.h"

struct gguf_context;
struct ggml_context;

namespace auralith {

// The Whisper family's record. The front-end settings come first, read by the
// shared block; the encoder sizes are filled from the family's own keys; a
// family that reuses only the encoder leaves the decoder's part as built.
struct WhisperHParams : FrontendSettings, WhisperEncoderSizes {
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_target_positions = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
};

// The six sizes from "<prefix>n_layers", "d_model", "n_heads", "ffn_dim",
// "num_mel_bins" and "max_source_positions", in that order; 2^31 and above
// read as negative for the checks below. 4 with the shared line otherwise.
auralith_status whisper_read_encoder_sizes(const gguf_context *ctx, const char *prefix, const char *owner,
                                           WhisperEncoderSizes &out);
// Positive sizes and a width that the heads divide; 4 with "<owner>: ..."
// otherwise. The depth is checked with the family's other graphs.
auralith_status whisper_check_encoder_sizes(const WhisperEncoderSizes &s, const char *owner);

// The stt.frontend.* keys and Whisper's rules for them (mel, a Hann window
// of n_fft, "whisper_logmel", Slaney bands, reflected and centred frames, no
// dither); 1 without a context, 4 with a line on a refusal.
auralith_status whisper_load_hparams(const gguf_context *ctx, WhisperHParams &out);

// The log-mel front end of the settings with per-utterance normalisation
// ("whisper_logmel" or "per_utterance") and silence appended at the end. The
// two tables are taken over once the normalisation is accepted (empty: the
// front end computes them); a front end built before is replaced. 0 or 4.
auralith_status whisper_logmel_frontend(const FrontendSettings &fe, std::vector<float> &mel_filterbank,
                                        std::vector<float> &window, MelFrontend &out, bool &has_out);

// How a family's file names the encoder.
struct WhisperEncoderBinding {
    const char *owner = "whisper";
    bool frontend_tables = true;                // "frontend.mel_filterbank", "frontend.window"
    const char *final_norm = "enc.final_norm";  // then ".weight" and ".bias"
    bool key_bias = false;                      // "enc.blocks.<i>.attn.k.bias"
};

// The pre-norm blocks "enc.blocks.<i>." of width d and feed-forward width
// ffn, in block order; 4 with the check's line on the first failure.
auralith_status whisper_bind_encoder_blocks(ggml_context *ctx, const char *owner, int64_t d, int64_t ffn,
                                            int32_t n_layers, bool key_bias, std::vector<WhisperEncoderBlock> &out);

// Binds and checks the encoder's tensors in the order of the file's table;
// 1 without a context, 4 with the check's line on the first failure.
auralith_status whisper_load_tensors(ggml_context *ctx, const WhisperHParams &hp, WhisperEncoderTensors &out,
                                     const WhisperEncoderBinding &binding = {});

}  // namespace auralith
