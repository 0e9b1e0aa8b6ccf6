// Double-precision reference of the MOSS audio path, written from the
// model's description: each window's Whisper log-mel frames (the window
// zero-padded to its full length) through the Whisper encoder, the frames
// the audio covers kept, `merge` consecutive frames side by side, then
// fc1, SiLU, fc2 and a layer norm with the decoder's epsilon. Tensors are
// looked up by name as whisper_ref reads them.
#pragma once

#include <vector>

#include "whisper_reference.h"

namespace moss_ref {

using Vec = std::vector<double>;

struct Sizes {
    whisper_ref::Sizes enc;
    int n_fft = 0, hop = 0, window = 0;  // window: samples per encoder window
    int merge = 0, hidden = 0;
    double eps = 1e-6;
};

// Window w's features, frame-major.
Vec window_features(const whisper_ref::Lookup &t, const Sizes &s, const std::vector<float> &audio, int w, int &frames);

// The audio frames [hidden, n_audio] of the whole clip.
Vec audio_frames(const whisper_ref::Lookup &t, const Sizes &s, const std::vector<float> &audio, int &n_audio);

}  // namespace moss_ref
