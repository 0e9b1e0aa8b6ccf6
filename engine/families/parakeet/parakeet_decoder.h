// The parakeet heads on the host: the LSTM prediction network and the joint
// network as small F32 ggml graphs on CPU backends of their own, the CTC
// layer as host floats, and the greedy TDT, RNN-T and CTC decoders over them.
// The weights are converted once at load; each decode makes its own runtimes
// (a CPU backend with its own thread pool) and frees them before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auralith.h"
#include "decode/ctc_greedy.h"
#include "decode/transducer.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet_hparams.h"
#include "runtime/kept_pool.h"

struct ggml_threadpool;

namespace auralith {
struct SessionCore;
}

namespace auralith::parakeet {

struct ParakeetWeights;
struct ParakeetModel;
struct ParakeetSession;
class VocabularyBooster;

using TdtToken = DecodedToken;
using auralith::entropy_confidence;
using auralith::PredictorState;
using auralith::reset_predictor_state;

struct LstmLayerWeights {
    // Host copies, emptied once the tensors hold them.
    std::vector<float> wx, wh, bias;
    ggml_tensor *wx_t = nullptr;    // P, 4P
    ggml_tensor *wh_t = nullptr;    // P, 4P
    ggml_tensor *bias_t = nullptr;  // 4P
};

struct HostPredictorPart {
    int32_t hidden = 0;        // P
    int32_t vocab = 0;         // V, blank included
    std::vector<float> embed;  // V rows of P; row t for token t
    std::vector<LstmLayerWeights> layers;
    ggml_context *ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool on_backend = false;
};

struct HostJointPart {
    int32_t enc_dim = 0;   // D
    int32_t pred_dim = 0;  // P
    int32_t hidden = 0;    // J
    int32_t n_out = 0;     // V + E
    std::string activation;
    // Host copies, emptied once the tensors hold them.
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b;
    ggml_context *ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor *enc_w_t = nullptr;   // D, J
    ggml_tensor *enc_b_t = nullptr;   // J
    ggml_tensor *pred_w_t = nullptr;  // P, J
    ggml_tensor *pred_b_t = nullptr;  // J
    ggml_tensor *out_w_t = nullptr;   // J, n_out
    ggml_tensor *out_b_t = nullptr;   // n_out
    bool on_backend = false;
};

struct HostCtcPart {
    int32_t n_classes = 0;      // N, blank included
    int32_t blank = -1;         // N - 1
    int32_t enc_dim = 0;        // D
    std::vector<float> weight;  // N rows of D
    std::vector<float> bias;    // N
};

// Built once per model and only read afterwards; it owns its two CPU
// backends, contexts and buffers and frees them (joint first) when destroyed.
struct HostDecoderWeights {
    HostDecoderWeights() = default;
    ~HostDecoderWeights();
    HostDecoderWeights(const HostDecoderWeights &) = delete;
    HostDecoderWeights &operator=(const HostDecoderWeights &) = delete;

    int32_t head_kind = HEAD_TDT;
    HostPredictorPart pred;
    HostJointPart joint;
    HostCtcPart ctc;
    std::vector<int32_t> durations;  // TDT only
    int32_t max_symbols = 0;         // TDT: the file's; RNN-T 10; CTC 0
    bool global_budget = false;
    // The blank is the last vocabulary entry: V - 1, or N - 1 for CTC.
    int32_t blank_id = -1;
    int32_t blank_id_joint = -1;
};

// Releases every backend object of the record and empties it.
void free_host_decoder(HostDecoderWeights &w);

// 0; 4 for weights whose sizes do not fit the hyper-parameters (or a missing
// tensor); 8 when a CPU backend or its weight buffer cannot be made. Each
// failure logs one line and leaves the record freed.
auralith_status build_host_decoder(const ParakeetHParams &hp, const ParakeetWeights &w, HostDecoderWeights &out);
auralith_status build_host_decoder(const ParakeetModel &model, HostDecoderWeights &out);

// The tensor's values as floats: F32 as they stand, any other type through
// its conversion. False after a line for a missing, empty or unconvertible
// tensor.
bool read_tensor_to_f32(const ggml_tensor *t, std::vector<float> &out);

// The LSTM step graph for one decode on a CPU backend of its own.
struct PredictorRuntime {
    ggml_backend_t backend = nullptr;
    KeptPool pool;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph *graph = nullptr;
    ggml_tensor *x = nullptr;
    std::vector<ggml_tensor *> h_in, c_in, h_out, c_out;
    int32_t hidden = 0;
    int32_t n_layers = 0;
    bool ready = false;
};

// The joint graph for one decode, on a backend it borrows.
struct JointRuntime {
    ggml_backend_t backend = nullptr;  // borrowed
    KeptPool *pool = nullptr;          // the backend's, borrowed (null: none)
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph *graph = nullptr;
    ggml_tensor *g = nullptr;  // predictor output, P
    ggml_tensor *f = nullptr;  // one projected frame, J
    ggml_tensor *out = nullptr;
    bool ready = false;
};

// Not ready (and nothing left allocated) when the predictor is not on its
// backend, has no layer, or anything fails. threads < 1 counts as 1; more
// than the free processors count as those.
void build_predictor_runtime(PredictorRuntime &rt, const HostPredictorPart &pred, int32_t threads);
void free_predictor_runtime(PredictorRuntime &rt);
// Not ready without a backend, when the joint is not on its backend or its
// tensors are missing. It computes on the pool attached to the backend, if given.
void build_joint_runtime(JointRuntime &rt, const HostJointPart &joint, ggml_backend_t backend,
                         KeptPool *pool = nullptr);
void free_joint_runtime(JointRuntime &rt);

// T frames of width D (frame-major) to T rows of J floats: enc_w x + enc_b.
bool project_encoder_frames(const HostJointPart &joint, ggml_backend_t backend, const float *frames, int32_t T,
                            int32_t D, std::vector<float> &out);

// Feeds the embedding of last_token (zeros for a negative one) from state in
// to state out; the top layer's new h (inside out), or null after a line.
const float *predictor_step(const HostPredictorPart &pred, PredictorRuntime &rt, int32_t last_token,
                            const PredictorState &in, PredictorState &out, std::vector<float> &scratch);

// n_out values for one projected frame and one predictor output: raw logits,
// or log-probabilities while tensor dumps are on. False after a line.
bool joint_step(const HostJointPart &joint, JointRuntime &rt, const float *projected, const float *g,
                std::vector<float> &out);

// The common start of a transducer decode as a network the kit's greedy
// loops drive: both runtimes on one per-decode CPU backend and every frame
// projected once. Frees its runtimes (the joint first) when destroyed.
class HostTransducerRuntime : public TransducerNet {
public:
    explicit HostTransducerRuntime(const HostDecoderWeights &w) : w_(w) {}
    ~HostTransducerRuntime() override;
    HostTransducerRuntime(const HostTransducerRuntime &) = delete;
    HostTransducerRuntime &operator=(const HostTransducerRuntime &) = delete;

    // 0; 8 after "parakeet decoder: ggml decode graph build failed" or after
    // proj_failure when the encoder projection fails.
    auralith_status start(const float *frames, int32_t T, int32_t threads, const char *proj_failure);

    void reset_state(PredictorState &state) override;
    bool state_matches(const PredictorState &state) override;
    const float *predict(int32_t token, const PredictorState &in, PredictorState &out) override;
    bool joint(int32_t t, const float *g, std::vector<float> &out) override;

    // Microseconds spent, and whether a step failed.
    int64_t proj_us = 0, pred_us = 0, joint_us = 0;
    bool step_failed = false;

private:
    const HostDecoderWeights &w_;
    PredictorRuntime pred_rt_;
    JointRuntime joint_rt_;
    std::vector<float> projected_, input_;
    int32_t frames_ = 0;
    const PredictorState *last_out_ = nullptr;
    bool dumped_ = false;
};

// The session's carried predictor: zeros, last token -1, counter 0, fresh.
void reset_session_predictor(ParakeetSession &session, const ParakeetModel &model);

// Greedy decoders. frames: T rows of D floats. Tokens are appended (records
// appended before a failure stay). 0; 1 for missing frames, T < 1, D < 1 or a
// width that is not the head's; 8 for a graph failure or when the iteration
// cap ends a per-frame decode. threads < 1: the processor count, at most 8.
// A session given as abort_source is asked its abort callback at every frame
// of a transducer decode (13, the tokens so far kept).
auralith_status decode_tdt_greedy(const HostDecoderWeights &w, const float *frames, int32_t T, int32_t D,
                                  int32_t threads, std::vector<TdtToken> &out,
                                  const VocabularyBooster *booster = nullptr, SessionCore *abort_source = nullptr);
auralith_status decode_rnnt_greedy(const HostDecoderWeights &w, const float *frames, int32_t T, int32_t D,
                                   int32_t threads, std::vector<TdtToken> &out,
                                   const VocabularyBooster *booster = nullptr, SessionCore *abort_source = nullptr);
auralith_status decode_ctc_greedy(const HostDecoderWeights &w, const float *frames, int32_t T, int32_t D,
                                  int32_t threads, std::vector<TdtToken> &out);

// The greedy choice among the vocab token logits (first largest). A booster
// in use re-ranks the non-blank tokens from its state when the unboosted
// choice is not the blank; the blank is never chosen by boosting nor lost to
// it. value receives the chosen entry (the boosted one when boosted).
int32_t argmax_with_boost(const float *logits, int32_t vocab, int32_t blank, const VocabularyBooster *booster,
                          int32_t booster_state, std::vector<float> &scratch, float *value = nullptr);

}  // namespace auralith::parakeet
