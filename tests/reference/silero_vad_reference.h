// The Silero voice-activity network in double precision, computed the plain
// way: the STFT filters applied to each frame of the padded window, each
// encoder layer as a kernel-3 convolution, the LSTM step and the head.
#pragma once

#include <cstdint>
#include <vector>

namespace silero_ref {

struct Geometry {
    int n_fft = 0, hop = 0, frame = 0, context = 0, reflect = 0;
    int channels[5] = {};
    int strides[4] = {};
    int hidden = 0;
};

// The file's tensors as their values lie (first dimension fastest).
struct Weights {
    std::vector<float> basis;      // [n_fft, 2 bins]
    std::vector<float> conv_w[4];  // [3, C_i, C_i+1]
    std::vector<float> conv_b[4];
    std::vector<float> w_ih, w_hh, b_ih, b_hh;  // [C_4, 4H], [H, 4H]
    std::vector<float> head_w;
    float head_b = 0.0f;
};

struct State {
    std::vector<double> h, c, context;
};

void reset(const Geometry &g, State &s);

// One probability per frame; the state carries over to the next call.
std::vector<double> run(const Geometry &g, const Weights &w, State &s, const float *samples, int64_t frames);

}  // namespace silero_ref
