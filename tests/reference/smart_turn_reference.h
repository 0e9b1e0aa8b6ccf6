// Double-precision reference of the end-of-turn model after its front end:
// the clip right-aligned in the window and normalised, the Whisper encoder
// reference, and the attention-pooling head with its classifier, written
// from the model's description. Tensors by name, in ggml's order.
#pragma once

#include <cmath>
#include <vector>

#include "whisper_reference.h"

namespace smart_turn_ref {

using whisper_ref::Lookup;
using whisper_ref::Vec;

// n samples at the end of a window of `window`, zeros in front; with
// normalise, (x - mean) / sqrt(variance + eps) over the whole window.
Vec clip_window(const std::vector<float> &samples, int window, bool normalise, double eps);

// The head's logit over the encoder output enc [d, frames] (frame-major);
// pooled, when given, receives the attention-weighted mean of the frames.
double head_logit(const Lookup &t, int d, const Vec &enc, Vec *pooled = nullptr);

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace smart_turn_ref
