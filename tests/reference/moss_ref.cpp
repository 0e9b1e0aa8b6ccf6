/*
 * Cuts the clip into fixed windows and sends each through the Whisper features and encoder on its
 * own, then keeps just the frames that real audio covers. The kept frames of all windows are
 * joined in time order before the adaptor projects them in groups of merge and normalises each
 * group, so windows meet only by concatenation.
 */
#include "moss_ref.h"

#include <algorithm>
#include <cmath>

namespace moss_ref {

Vec window_features(const whisper_ref::Lookup &t, const Sizes &s, const std::vector<float> &audio, int w, int &frames) {
    const size_t first = size_t(w) * size_t(s.window);
    // The inner min keeps the unsigned subtraction from wrapping. With window = 100 and 250
    // samples, w = 2 starts at 200 and has real = 50, leaving 50 samples of padding.
    const size_t real = std::min(audio.size() - std::min(audio.size(), first), size_t(s.window));
    const std::vector<float> part(audio.begin() + std::ptrdiff_t(first), audio.begin() + std::ptrdiff_t(first + real));
    return whisper_ref::log_mel(t("frontend.mel_filterbank"), t("frontend.window"), s.enc.mels, s.n_fft, s.hop, part,
                                size_t(s.window) - real, frames);
}

Vec audio_frames(const whisper_ref::Lookup &t, const Sizes &s, const std::vector<float> &audio, int &n_audio) {
    // Samples behind one merged output: each encoder frame spans two hops, and merge of them are
    // joined.
    const int d = s.enc.d, per = 2 * s.hop * s.merge;
    Vec kept;
    for (size_t first = 0, w = 0; first < audio.size(); first += size_t(s.window), ++w) {
        int frames = 0;
        const Vec mel = window_features(t, s, audio, int(w), frames);
        const Vec enc = whisper_ref::encoder(t, s.enc, std::vector<float>(mel.begin(), mel.end()), frames);
        const size_t real = std::min(audio.size() - first, size_t(s.window));
        // Rounds up to whole groups, so no group straddles two windows. With hop = 160 and merge =
        // 4, per is 1280, and 3000 real samples keep 3 * 4 = 12 frames.
        const size_t keep = (real + size_t(per) - 1) / size_t(per) * size_t(s.merge);
        kept.insert(kept.end(), enc.begin(), enc.begin() + std::ptrdiff_t(keep * size_t(d)));
    }
    const int in = d * s.merge;
    n_audio = int(kept.size() / size_t(in));
    // The kept frames in time order are already `merge` of them side by side.
    Vec h = whisper_ref::linear(t, "adaptor.fc1.weight", "adaptor.fc1.bias", kept, in, s.hidden);
    for (double &v : h) v = v / (1.0 + std::exp(-v));
    h = whisper_ref::linear(t, "adaptor.fc2.weight", "adaptor.fc2.bias", h, s.hidden, s.hidden);
    const std::vector<float> &g = t("adaptor.norm_out.weight"), &b = t("adaptor.norm_out.bias");
    for (int c = 0; c < n_audio; ++c) {
        double *x = h.data() + size_t(c) * size_t(s.hidden);
        double mean = 0.0, var = 0.0;
        for (int i = 0; i < s.hidden; ++i) mean += x[i];
        mean /= s.hidden;
        for (int i = 0; i < s.hidden; ++i) var += (x[i] - mean) * (x[i] - mean);
        var /= s.hidden;
        // Gain and offset apply after the division, and eps is added to the variance, not to its
        // root.
        for (int i = 0; i < s.hidden; ++i) x[i] = (x[i] - mean) / std::sqrt(var + s.eps) * g[size_t(i)] + b[size_t(i)];
    }
    return h;
}

}  // namespace moss_ref
