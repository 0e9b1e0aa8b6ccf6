// Double-precision reference of the ECAPA-TDNN network: reflect-padded
// dilated convolutions, Res2Net chunks, squeeze-excitation, the multi-layer
// aggregation, attentive statistics pooling (with the attention bias inside
// the softmax) and the classifier, from log-mel features to logits.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace reference {

struct EcapaDims {
    int num_mels = 0, channels = 0;
    int kernels[5] = {};
    int dilations[5] = {};
    int se = 0, attention = 0, embedding = 0, hidden = 0, labels = 0;
    double asp_eps = 0.0, slope = 0.0;
};

// A weight's values in the file's layout (first dimension fastest).
using EcapaWeight = std::function<const std::vector<float> &(const std::string &name)>;

struct EcapaTrace {
    std::vector<double> pooled;  // 2 M: weighted means, then deviations
    std::vector<double> logits;
};

// features: T frames of num_mels values, frame t at num_mels x t.
EcapaTrace ecapa_forward(const EcapaDims &d, const EcapaWeight &w, const std::vector<double> &features, int T);

}  // namespace reference
