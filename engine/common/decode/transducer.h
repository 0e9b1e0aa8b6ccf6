// Transducer heads on the host: the LSTM prediction network, the joint
// network, and greedy RNN-T and TDT decoding over any network that can take a
// predictor step and a joint evaluation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "auralith.h"
#include "decode/ctc_greedy.h"

namespace auralith {

// One LSTM layer. Gates come in the order input, forget, cell, output:
// gates = Wx x + Wh h + bias, Wx 4H rows of n_in, Wh 4H rows of H.
struct LstmLayer {
    int32_t n_in = 0;
    int32_t n_hidden = 0;
    std::vector<float> wx, wh, bias;
};

// Embedding table (vocab rows of the first layer's n_in) and the layer stack.
struct HostPredictor {
    int32_t vocab = 0;
    std::vector<float> embed;
    std::vector<LstmLayer> layers;
    int32_t hidden() const { return layers.empty() ? 0 : layers.back().n_hidden; }
};

// Per layer the hidden and cell vector.
struct PredictorState {
    std::vector<std::vector<float>> h, c;
};

// logits = out_w act(f + pred_w g + pred_b) + out_b, where f = enc_w x + enc_b
// is one encoder frame projected once for all steps. Weights are row-major
// with one row per output.
struct HostJoint {
    int32_t enc_dim = 0;
    int32_t pred_dim = 0;
    int32_t hidden = 0;
    int32_t n_out = 0;
    std::string activation;  // "relu", "sigmoid", anything else tanh
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
};

// 1 with a message naming owner when sizes disagree.
auralith_status check_host_predictor(const HostPredictor &p, const char *owner);
auralith_status check_host_joint(const HostJoint &j, const char *owner);

// Every layer of the state sized to the network, all zeros.
void reset_predictor_state(PredictorState &state, const HostPredictor &p);
// The same for a network kept elsewhere: n_layers layers of n_hidden zeros.
void reset_predictor_state(PredictorState &state, int32_t n_layers, int32_t n_hidden);
bool predictor_state_matches(const PredictorState &state, const HostPredictor &p);

// gates: room for 4 x n_hidden values.
void lstm_layer_step(const LstmLayer &l, const float *x, const float *h_in, const float *c_in, float *h_out,
                     float *c_out, float *gates);

// Feeds token's embedding (zeros for a negative token) through the stack from
// state in to state out (another record); returns the top layer's new h,
// inside out, or null for a state of another shape.
const float *predictor_step(const HostPredictor &p, int32_t token, const PredictorState &in, PredictorState &out,
                            std::vector<float> &scratch);

// T frames of width enc_dim, frame-major, to T rows of hidden.
void project_encoder_frames(const HostJoint &j, const float *frames, int32_t T, std::vector<float> &out);
// n_out values for one projected frame and one predictor output.
void joint_step(const HostJoint &j, const float *projected, const float *g, std::vector<float> &out,
                std::vector<float> &scratch);

// 1 - H / ln n of the softmax of n values (1 when n <= 1).
float entropy_confidence(const float *x, int32_t n, std::vector<float> &scratch);

// What the greedy decoders drive. A network keeps its own projected frames.
class TransducerNet {
public:
    virtual ~TransducerNet() = default;
    virtual void reset_state(PredictorState &state) = 0;
    virtual bool state_matches(const PredictorState &state) = 0;
    // Top-layer output of one predictor step, or null after a logged failure.
    virtual const float *predict(int32_t token, const PredictorState &in, PredictorState &out) = 0;
    // Token logits, then duration logits, for frame t; false after a logged failure.
    virtual bool joint(int32_t t, const float *g, std::vector<float> &out) = 0;
};

// The host networks over frames projected once.
class HostTransducer : public TransducerNet {
public:
    HostTransducer(const HostPredictor &p, const HostJoint &j) : pred_(p), joint_(j) {}
    // 1 when the frames are missing or their width is not the joint's.
    auralith_status set_frames(const float *frames, int32_t T, int32_t D);
    void reset_state(PredictorState &state) override { reset_predictor_state(state, pred_); }
    bool state_matches(const PredictorState &state) override { return predictor_state_matches(state, pred_); }
    const float *predict(int32_t token, const PredictorState &in, PredictorState &out) override {
        return predictor_step(pred_, token, in, out, scratch_);
    }
    bool joint(int32_t t, const float *g, std::vector<float> &out) override;

private:
    const HostPredictor &pred_;
    const HostJoint &joint_;
    std::vector<float> projected_, scratch_;
    int32_t frames_ = 0;
};

// Picks the token among the vocab logits; the default is the first largest.
// A vocabulary booster changes the choice and follows the emitted tokens.
class TokenChooser {
public:
    virtual ~TokenChooser() = default;
    virtual int32_t choose(const float *logits, int32_t vocab, int32_t blank) = 0;
    virtual void advance(int32_t token) = 0;
};

struct TransducerOptions {
    int32_t vocab = 0;  // token logits, blank included
    int32_t blank = -1;
    int32_t max_symbols = 10;        // per frame (TDT global: per frame on average); 0 no limit
    bool global_budget = false;      // TDT: max_symbols x T symbols in all
    std::vector<int32_t> durations;  // TDT: frames per duration logit
    const char *component = "transducer decoder";
    TokenChooser *chooser = nullptr;
    // Called when the loop ends by its own rules (not by a failed step),
    // before the iteration-cap verdict, in place of the default debug line.
    std::function<void(int64_t iterations, size_t tokens)> finished;
    // Called in place of the default line when the iteration cap ends an
    // RNN-T decode; callers with their own wording give it.
    std::function<void(int64_t cap)> capped;
    // Asked when the walk reaches a new frame; true ends the decode with 13,
    // the tokens so far kept.
    std::function<bool()> stop;
};

// The predictor state and last token a stream carries from call to call.
struct TransducerCarry {
    PredictorState state;
    int32_t last_token = -1;
};

struct TransducerStats {
    int32_t iterations = 0;
};

// Greedy RNN-T over T frames: per frame up to max_symbols tokens, each
// {id, confidence, frame_offset + t, 1}. With a carry the decode continues its
// state and last token (a state of another shape restarts from zeros) and
// leaves them updated. 1 for bad arguments, 8 for a failed step or when
// 16 x (T + 64) iterations do not finish the frames.
auralith_status rnnt_greedy_decode(TransducerNet &net, int32_t T, const TransducerOptions &opt,
                                   std::vector<DecodedToken> &out, TransducerCarry *carry = nullptr,
                                   int32_t frame_offset = 0, TransducerStats *stats = nullptr);

// Greedy TDT: each step also picks a duration, which moves the frame.
auralith_status tdt_greedy_decode(TransducerNet &net, int32_t T, const TransducerOptions &opt,
                                  std::vector<DecodedToken> &out, TransducerStats *stats = nullptr);

}  // namespace auralith
