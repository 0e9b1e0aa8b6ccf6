// ECAPA-TDNN test harness: a tiny model written and loaded, a langid session
// on it, and seeded audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ecapa_tdnn.h"
#include "ecapa_tdnn_fixture.h"
#include "engine_handles.h"
#include "model/role_tables.h"
#include "temp_dir.h"

namespace ecapa_tdnn_test {

namespace ecapa = auralith::ecapa_tdnn;

using LangidPtr = engine_test::RolePtr<auralith_langid_session>;

// Follows the architecture's table pointer without a check, so the model must belong to an
// architecture that serves language identification.
inline const auralith::langid_ops &langid(const auralith_model *m) { return *m->arch->langid; }

// The table creates a bare session, and attach_role then ties it to the model and the thread
// count. The returned handle owns it.
inline LangidPtr open_langid(auralith_model *m, int32_t threads = 2) {
    return engine_test::attach_role(langid(m).new_session(), m, threads);
}

// Returns the status instead of asserting, so that refusal tests can expect a failure.
inline auralith_status write_and_load(File &f, const TempDir &dir, engine_test::ModelPtr &out,
                                      const std::string &name = "ecapa.gguf") {
    return engine_test::load_file(f, dir, out, name);
}

// Writes a model of d (after change) and loads it.
inline auralith_status load_model(const TempDir &dir, engine_test::ModelPtr &out, const Dims &d = {},
                                  ggml_type matrix = GGML_TYPE_F32, ggml_type conv = GGML_TYPE_F32,
                                  const std::function<void(File &)> &change = {}, uint32_t seed = 7) {
    File f;
    fill_model(f, d, matrix, conv, seed);
    // Runs after the model is filled and before it is written, so a test can replace or remove a
    // key or tensor of a complete model. An empty function is skipped.
    if (change) change(f);
    return write_and_load(f, dir, out);
}

// Gaussian noise over a sine whose pitch depends on the seed: seed 11 gives 1 + 11 % 7 = 5, a step
// of 0.065 radians per sample.
inline std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 0.1f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = nd(rng) + 0.2f * std::sin(0.013f * float(i) * float(1 + seed % 7));
    return v;
}

}  // namespace ecapa_tdnn_test
