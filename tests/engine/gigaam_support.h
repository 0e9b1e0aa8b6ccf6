// GigaAM test harness: tiny models written and loaded, sessions on them,
// seeded audio and mel features.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine_handles.h"
#include "gigaam.h"
#include "gigaam_fixture.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace gigaam_test {

namespace giga = auralith::gigaam;

// Writes a model of d (after change) and loads it.
inline auralith_status load_model(const TempDir &dir, engine_test::ModelPtr &out, const Dims &d = {},
                                  ggml_type matrix = GGML_TYPE_F32, ggml_type conv = GGML_TYPE_F32,
                                  const std::function<void(File &)> &change = {}, File *keep = nullptr) {
    File local;
    File &f = keep ? *keep : local;
    fill_model(f, d, matrix, conv, 7);
    if (change) change(f);
    return engine_test::load_file(f, dir, out, "gigaam.gguf");
}

inline const giga::GigaamModel &model_of(const auralith_model *m) { return *static_cast<const giga::GigaamModel *>(m); }
inline giga::GigaamSession &session_of(auralith_session *s) { return *static_cast<giga::GigaamSession *>(s); }

inline std::vector<float> noise(size_t n, uint32_t seed) { return vellicor::fixtures::test_audio(n, seed); }

inline std::vector<float> random_mel(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}

}  // namespace gigaam_test
