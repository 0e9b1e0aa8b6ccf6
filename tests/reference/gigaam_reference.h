// Double-precision reference of what the GigaAM family computes itself: its
// log-mel front end and its encoder (two strided convolutions, then rotary
// conformer layers). Layouts as in conformer_reference.h.
#pragma once

#include <vector>

#include "conformer_reference.h"

namespace reference::gigaam {

struct Frontend {
    int n_fft = 0, win_length = 0, hop_length = 0, n_mels = 0;
    Vec window;      // win_length
    Vec filterbank;  // n_mels rows of n_fft / 2 + 1
};

// n_mels rows of T frames (mel-major); false when there are fewer samples
// than one window.
bool log_mel(const Frontend &f, const std::vector<float> &samples, Vec &out, int &frames);

struct Encoder {
    int n_mels = 0, d = 0, kernel = 0;  // kernel of both convolutions
    Vec conv0, conv0_b;                 // [S, n_mels, d]: conv0[k + S*(c + n_mels*o)]
    Vec conv2, conv2_b;                 // [S, d, d]
    std::vector<LayerParams> layers;
};

// Mel rows [T, n_mels] of one utterance (mel-major) -> [d, T'] encoder frames.
Vec encode(const Encoder &e, const Vec &mel, int t, int &t_out);

}  // namespace reference::gigaam
