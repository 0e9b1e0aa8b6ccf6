/*
 * Reads and checks the encoder settings that encoder-decoder families have in common. Reading only
 * fetches the values; the range checks are a separate call, to be made before the sizes are used.
 * The widths pass through separate arguments because they are not fields of the shared struct.
 */
#include "model/encdec_hparams.h"

#include "model/metadata.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith {

auralith_status read_encdec_encoder_keys(const gguf_context *ctx, const std::string &prefix, const char *owner,
                                         bool use_bias, EncDecHParams &hp, int32_t &d_model, int32_t &d_ff) {
    const std::string e = prefix + "encoder.";
    // The full key names are kept in this array because the table below holds only pointers into
    // them.
    const std::string k[] = {e + "n_layers",
                             e + "d_model",
                             e + "n_heads",
                             e + "d_ff",
                             e + "conv_kernel",
                             e + "subsampling_factor",
                             e + "subsampling_channels",
                             e + "pos_emb_max_len"};
    // The bias flag is read only once all the sizes have been accepted.
    if (kv_req_sizes(ctx, owner,
                     {{k[0].c_str(), &hp.enc_n_layers},
                      {k[1].c_str(), &d_model},
                      {k[2].c_str(), &hp.enc_n_heads},
                      {k[3].c_str(), &d_ff},
                      {k[4].c_str(), &hp.conv_kernel},
                      {k[5].c_str(), &hp.subsampling_factor},
                      {k[6].c_str(), &hp.subsampling_channels},
                      {k[7].c_str(), &hp.pos_emb_max_len}}) ||
        kv_bool_or(ctx, (e + "use_bias").c_str(), owner, use_bias, hp.use_bias)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_encdec_encoder(const EncDecHParams &hp, int32_t d_model, int32_t d_ff, const char *owner) {
    // The position count is not checked here; set_max_audio_ms accepts one that is not positive.
    if (hp.enc_n_layers < 1 || d_model < 1 || hp.enc_n_heads < 1 || d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: encoder hparams must be positive", owner);
    }
    // The check above has ruled out zero heads, which would make this division undefined. A width
    // of 512 passes with 8 heads and fails with 6.
    if (d_model % hp.enc_n_heads != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: encoder d_model (%d) not divisible by n_heads (%d)",
                        owner, d_model, hp.enc_n_heads);
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_encdec_activation(const EncDecHParams &hp, const char *owner) {
    // The comparison is exact, so "ReLU" is refused, and so is the empty default.
    if (hp.activation == "relu" || hp.activation == "silu" || hp.activation == "swish") return AURALITH_STATUS_OK;
    return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                    "%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", owner,
                    hp.activation.c_str());
}

}  // namespace auralith
