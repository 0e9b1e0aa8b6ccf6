// Host-side numerics the role families share: the logistic and hyperbolic
// tangent with their exponentials kept in range, and the index of a sample
// mirrored about a signal's ends.
#pragma once

#include <cmath>
#include <cstdint>

namespace auralith {

// e^x for |x| beyond float's range would give inf or 0 and then NaN in the
// ratios below; the clamp keeps both functions exact to float precision.
inline float clamped_exp(float x) { return std::exp(x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x)); }

inline float sigmoid_clamped(float x) { return 1.0f / (1.0f + clamped_exp(-x)); }

inline float tanh_clamped(float x) {
    const float e = clamped_exp(-2.0f * std::fabs(x));
    const float t = (1.0f - e) / (1.0f + e);
    return x < 0.0f ? -t : t;
}

// The sample that position i of a signal of n samples reflects to, the edge
// samples themselves not repeated (numpy's "reflect"): -1 gives 1, n gives
// n - 2. Positions farther out bounce back and forth; n = 1 gives 0.
inline int64_t reflect_index(int64_t i, int64_t n) {
    if (n <= 1) return 0;
    const int64_t period = 2 * (n - 1);
    int64_t k = i % period;
    if (k < 0) k += period;
    return k < n ? k : period - k;
}

}  // namespace auralith
