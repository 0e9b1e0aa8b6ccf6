// Double-precision reference of what the qwen3_asr family computes besides
// the shared decoder: the log-mel frames cut into chunks of 2 x n_window,
// three 3x3 stride-2 convolutions with exact GELU per chunk, the flattening
// projection, sinusoidal positions restarting in every chunk, pre-norm
// attention blocks over the whole utterance, the final norm and the two-layer
// projector. Tensors by name as whisper_ref looks them up.
#pragma once

#include <vector>

#include "whisper_reference.h"

namespace qwen3_asr_ref {

using Vec = std::vector<double>;

struct Sizes {
    int d = 0, heads = 0, ffn = 0, mels = 0, channels = 0, layers = 0, n_window = 0, out = 0;
};

// Column k of row t: sin(t e^(-k inc)) for k < half, cos(...) after, with
// inc = ln(10000) / (half - 1).
Vec sinusoids(int channels, int length);

// mel: [mels][frames] row-major. Returns [out, T_enc] token-major and T_enc.
Vec encoder(const whisper_ref::Lookup &t, const Sizes &s, const std::vector<float> &mel, int frames, int &t_enc);

}  // namespace qwen3_asr_ref
