/*
 * Prepares a clip for an end-of-turn model and turns encoder output into a single logit.
 * clip_window serves the input side, head_logit the output side, pooling the frames by attention
 * before a small classifier; the encoder runs between the two, and neither keeps state.
 */
#include "smart_turn_reference.h"

#include <algorithm>
#include <cmath>

namespace smart_turn_ref {

Vec clip_window(const std::vector<float> &samples, int window, bool normalise, double eps) {
    // Three samples in a window of 8 land at indices 5 to 7. The clip must not be longer than the
    // window, or the copy would start before x.
    Vec x(size_t(window), 0.0);
    std::copy(samples.begin(), samples.end(), x.end() - std::ptrdiff_t(samples.size()));
    if (!normalise) return x;
    double mean = 0.0, var = 0.0;
    for (double v : x) mean += v;
    mean /= window;
    for (double v : x) var += (v - mean) * (v - mean);
    var /= window;
    for (double &v : x) v = (v - mean) / std::sqrt(var + eps);
    return x;
}

double head_logit(const Lookup &t, int d, const Vec &enc, Vec *pooled) {
    // Layer widths are read from the bias sizes, so no separate geometry is needed.
    const int C = int(t("head.pool.0.bias").size()), D = int(t("head.cls.0.bias").size());
    const int E = int(t("head.cls.4.bias").size());
    const size_t frames = enc.size() / size_t(d);
    Vec h = whisper_ref::linear(t, "head.pool.0.weight", "head.pool.0.bias", enc, d, C);
    for (double &v : h) v = std::tanh(v);
    const Vec a = whisper_ref::linear(t, "head.pool.2.weight", "head.pool.2.bias", h, C, 1);
    const double top = *std::max_element(a.begin(), a.end());
    double sum = 0.0;
    Vec w(frames);
    // Softmax over frames, not channels: each frame has one score, and the weights sum to 1 after
    // division by sum.
    for (size_t i = 0; i < frames; ++i) sum += (w[i] = std::exp(a[i] - top));
    Vec p(size_t(d), 0.0);
    for (size_t i = 0; i < frames; ++i)
        for (size_t k = 0; k < size_t(d); ++k) p[k] += w[i] / sum * enc[i * size_t(d) + k];
    if (pooled) *pooled = p;
    Vec z =
        whisper_ref::norm(t, "head.cls.1", whisper_ref::linear(t, "head.cls.0.weight", "head.cls.0.bias", p, d, D), D);
    for (double &v : z) v = whisper_ref::gelu(v);
    z = whisper_ref::linear(t, "head.cls.4.weight", "head.cls.4.bias", z, D, E);
    for (double &v : z) v = whisper_ref::gelu(v);
    return whisper_ref::linear(t, "head.cls.6.weight", "head.cls.6.bias", z, E, 1)[0];
}

}  // namespace smart_turn_ref
