// Double-precision reference of the frame-synchronous decoders: greedy CTC,
// the LSTM prediction network, the joint network and greedy RNN-T and TDT.
// Weights are row-major with one row per output, as the engine's host
// records hold them.
#pragma once

#include <string>
#include <vector>

namespace reference {

using Vec = std::vector<double>;

struct Emitted {
    int id = 0;
    double score = 0.0;
    int frame = 0;
    int duration = 1;
};

// frames x n log-probabilities, frame-major.
std::vector<Emitted> ctc_greedy(const Vec &logprobs, int frames, int n, int blank);
Vec log_softmax(const Vec &row);

struct Lstm {
    int n_in = 0, n_hidden = 0;
    Vec wx, wh, bias;
};

struct Predictor {
    int vocab = 0;
    Vec embed;
    std::vector<Lstm> layers;
};

struct LstmState {
    std::vector<Vec> h, c;
};

LstmState zero_state(const Predictor &p);
// The next state after feeding token (negative: zeros); the top h is out.h.back().
LstmState predictor_step(const Predictor &p, int token, const LstmState &in);

struct Joint {
    int enc_dim = 0, pred_dim = 0, hidden = 0, n_out = 0;
    std::string activation;
    Vec enc_w, enc_b, pred_w, pred_b, out_w, out_b;
};

Vec joint(const Joint &j, const Vec &frame, const Vec &g);
double entropy_confidence(const Vec &logits);

struct Greedy {
    int vocab = 0, blank = 0, max_symbols = 10;
    bool global_budget = false;
    std::vector<int> durations;  // TDT
};

struct Decoded {
    std::vector<Emitted> tokens;
    int iterations = 0;
    bool capped = false;
};

// frames: T rows of enc_dim.
Decoded rnnt_greedy(const Predictor &p, const Joint &j, const std::vector<Vec> &frames, const Greedy &g);
Decoded tdt_greedy(const Predictor &p, const Joint &j, const std::vector<Vec> &frames, const Greedy &g);

}  // namespace reference
