// A synthetic clip for the family tests and benchmarks: seeded noise over a
// slow sine, so that the features are neither silent nor constant.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vellicor::fixtures {

inline std::vector<float> test_audio(size_t n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = dist(rng) + 0.4f * std::sin(0.05f * float(i));
    return x;
}

}  // namespace vellicor::fixtures
