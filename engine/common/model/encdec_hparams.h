// What the hyper-parameters of a FastConformer encoder-decoder family share:
// the front-end settings, the encoder's sizes as the file names them under
// "<prefix>encoder.", and the decoder's depth, heads and activation. The
// widths keep each family's own names.
#pragma once

#include <cstdint>
#include <string>

#include "audio/frontend_settings.h"
#include "auralith.h"

struct gguf_context;

namespace auralith {

struct EncDecHParams : FrontendSettings {
    int32_t enc_n_layers = 0;
    int32_t enc_n_heads = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    int32_t dec_n_layers = 0;
    int32_t dec_n_heads = 0;
    std::string activation;
};

// The required sizes "<prefix>encoder.n_layers", "d_model" (into d_model),
// "n_heads", "d_ff" (into d_ff), "conv_kernel", "subsampling_factor",
// "subsampling_channels" and "pos_emb_max_len", then "use_bias" (use_bias
// when absent); 4 on the first refusal.
auralith_status read_encdec_encoder_keys(const gguf_context *ctx, const std::string &prefix, const char *owner,
                                         bool use_bias, EncDecHParams &hp, int32_t &d_model, int32_t &d_ff);

// 4 with "<owner>: encoder hparams must be positive" or "<owner>: encoder
// d_model (d) not divisible by n_heads (h)".
auralith_status check_encdec_encoder(const EncDecHParams &hp, int32_t d_model, int32_t d_ff, const char *owner);

// 4 with "<owner>: unsupported decoder activation ..." for anything but relu,
// silu and swish.
auralith_status check_encdec_activation(const EncDecHParams &hp, const char *owner);

}  // namespace auralith
