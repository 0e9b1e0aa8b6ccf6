// The GigaAM family: its own log-mel front end, a conformer encoder with
// rotary self-attention behind a two-stage strided convolution, and a CTC or
// RNN-T head decoded greedily on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/frontend_settings.h"
#include "blocks/conformer.h"
#include "decode/transducer.h"
#include "ggml.h"
#include "model/family_model.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"

namespace auralith::gigaam {

constexpr char kOwner[] = "gigaam";
enum HeadKind : int32_t { HEAD_RNNT = 0, HEAD_CTC = 1 };

// Encoder frames: above kWholeFrames the encoder runs in windows keeping at
// most kWindowFrames each, with kContextFrames computed on either side.
constexpr int64_t kWholeFrames = 625;
constexpr int64_t kWindowFrames = 525;
constexpr int64_t kContextFrames = 50;
// One encoder frame is four mel frames; token times count 40 per frame.
constexpr int32_t kMelPerFrame = 4;
constexpr int32_t kMsPerFrame = 40;
constexpr int32_t kMaxSymbols = 10;
constexpr float kRopeBase = 5000.0f;

// The encoder graph's nodes outside and per conformer layer.
constexpr GraphSize kEncoderGraph = {256, 256, 128};

// The front-end keys come first (FrontendSettings); the others in file order.
struct GigaamHParams : FrontendSettings {
    std::string head_kind_name;
    int32_t head_kind = HEAD_RNNT;
    int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
    int32_t subsampling_factor = 0, subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
    std::string self_attention_model, conv_norm_type;
    int32_t head_feat_in = 0, head_classes = 0;
    int32_t pred_hidden = 0, pred_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_classes = 0;
    std::string joint_activation;
    float log_clamp_min = 0.0f, log_clamp_max = 0.0f;

    int32_t classes() const { return head_kind == HEAD_CTC ? head_classes : joint_classes; }
};

struct GigaamWeights {
    ggml_tensor *filterbank = nullptr, *window = nullptr;
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    std::vector<ConformerLayerWeights> layers;
    ggml_tensor *embed = nullptr;
    struct Lstm {
        ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
    };
    std::vector<Lstm> lstm;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// The log-mel features of the encoder: the file's window at the start of an
// n_fft-sample frame, frames never centred, the power spectrum through the
// file's filterbank, clamped to [1e-9, 1e9] and logged.
struct GigaamMelFrontend {
    int32_t n_freq = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::vector<float> window;      // win_length
    std::vector<float> filterbank;  // num_mels rows of n_freq
    std::vector<double> cos_table, sin_table;

    // out: num_mels rows of T frames. 1 for null samples or fewer than win_length.
    auralith_status compute(const float *samples, int64_t n, std::vector<float> &out, int32_t &frames,
                            int32_t n_threads) const;
};

// Host copies of the head: a CTC matrix, or the predictor and joint.
struct GigaamDecoderHost {
    std::vector<float> ctc_w, ctc_b;  // C rows of d, C
    HostPredictor pred;
    HostJoint joint;
};

struct GigaamModel : TokenizedModel {
    GigaamHParams hp;
    GigaamWeights w;
    GigaamMelFrontend fe;
    GigaamDecoderHost host;
};

struct GigaamSession : auralith_session {
    // After a run, the buffers above kKeepBytes go; every graph step of a run
    // calls it too, and then they stay.
    void reset_run_state() override;

    bool in_run = false;

    std::vector<float> mel;
    std::vector<float> window_mel;
    std::vector<float> enc_out;
    std::vector<float> window_out;
};

// Buffers above this many bytes are freed after a run; smaller ones are kept.
constexpr size_t kKeepBytes = size_t(4) << 20;

struct GigaamEncoderGraph {
    ggml_tensor *mel_in = nullptr;
    ggml_tensor *attn_pad_mask = nullptr, *conv_pad_mask = nullptr, *mask_s1 = nullptr, *mask_s2 = nullptr;
    ggml_tensor *positions = nullptr;
    ggml_tensor *encoded = nullptr;  // [d, T', nb]
    ggml_tensor *out = nullptr;      // what the graph is built from
    struct Dump {
        std::string name;
        ggml_tensor *tensor;
        const char *stage;
    };
    std::vector<Dump> dumps;
    ggml_cgraph *graph = nullptr;
};

// Frames after the two stride-2 stages of an odd kernel.
inline int64_t stage_frames(int64_t t) { return t < 1 ? 0 : (t - 1) / 2 + 1; }
inline int64_t encoder_frames(int64_t mel_frames) { return stage_frames(stage_frames(mel_frames)); }

// Loading.
auralith_status gigaam_read_hparams(const gguf_context *ctx, GigaamHParams &hp);
auralith_status gigaam_load_tensors(ggml_context *ctx, const GigaamHParams &hp, GigaamWeights &w);
auralith_status gigaam_copy_host(const GigaamWeights &w, const GigaamHParams &hp, GigaamDecoderHost &host,
                                 GigaamMelFrontend &fe);

// The encoder over T mel frames of n_batch utterances; masks only for a batch
// of differing lengths. False when the record cannot be built.
bool gigaam_encoder_graph(GigaamEncoderGraph &g, ggml_context *ctx, const GigaamModel &m, int32_t T, int32_t n_batch,
                          bool use_masks, bool flash);
// Flash attention off the CPU-class backends (the test seam counts the CPU out).
bool gigaam_flash(const GigaamModel &m);

// The encoder over n utterances of T mel frames each (mel: n x B x T); out
// gets n x T' x d floats. lengths: per utterance mel frames, masks when given.
auralith_status gigaam_encode(GigaamSession &s, const GigaamModel &m, const std::vector<float> &mel, int32_t T,
                              int32_t n, const std::vector<int> *lengths, bool dump, std::vector<float> &out,
                              int32_t &frames);
// The session's mel (T frames) to s.enc_out: whole, or beyond kWholeFrames
// encoder frames in windows whose centres are stitched.
auralith_status gigaam_encode_utterance(GigaamSession &s, const GigaamModel &m, int32_t T, int32_t &frames);

// Greedy heads over T frames of d floats: token ids and their frames.
auralith_status gigaam_ctc_greedy(const GigaamDecoderHost &host, const GigaamHParams &hp, const float *enc, int32_t T,
                                  std::vector<DecodedToken> &out);
auralith_status gigaam_rnnt_greedy(const GigaamDecoderHost &host, const GigaamHParams &hp, const float *enc, int32_t T,
                                   std::vector<DecodedToken> &out);

// Hooks.
auralith_status gigaam_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out);
InitContextHook init_context;
RunHook run;
RunBatchHook run_batch;

}  // namespace auralith::gigaam
