// Smart Turn test harness: a model written and loaded, a turn session on it,
// and seeded audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_handles.h"
#include "model/role_tables.h"
#include "smart_turn.h"
#include "smart_turn_fixture.h"
#include "smart_turn_reference.h"
#include "temp_dir.h"

namespace smart_turn_test {

namespace st = auralith::smart_turn;

using TurnPtr = engine_test::RolePtr<auralith_turn_session>;

inline const auralith::turn_ops &turn(const auralith_model *m) { return *m->arch->turn; }

// The session is tied to m here, and score later finds the turn table through s->model, so a
// session has to pass through attach_role before it is scored.
inline TurnPtr open_turn(auralith_model *m, int32_t threads = 2) {
    return engine_test::attach_role(turn(m).new_session(), m, threads);
}

// The downcast is unchecked: s must come from Smart Turn's own new_session.
inline st::Session &session_of(const TurnPtr &s) { return static_cast<st::Session &>(*s); }

// Writes a model of d (after change) into f and loads it.
inline auralith_status load_model(const TempDir &dir, engine_test::ModelPtr &out, File &f, const Dims &d = {},
                                  ggml_type matrix = GGML_TYPE_F32, const std::function<void(File &)> &change = {},
                                  uint32_t seed = 7) {
    // The complete model is written first, so change can remove or replace any part of it before
    // the file is saved and loaded.
    fill_model(f, d, matrix, GGML_TYPE_F32, seed);
    if (change) change(f);
    return engine_test::load_file(f, dir, out, "smart_turn.gguf");
}

// The seed fixes the noise and the pitch: seed 3 scales the 0.021 step by 1 + 3 % 5 = 4.
inline std::vector<float> speech_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 0.05f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = nd(rng) + 0.3f * std::sin(0.021f * float(i) * float(1 + seed % 5)) * std::sin(0.0013f * float(i));
    return v;
}

// p starts at -1, which is no probability, so a refused clip that returns -1 shows the output was
// left unwritten.
inline float score(const TurnPtr &s, const std::vector<float> &clip, auralith_status want = AURALITH_STATUS_OK) {
    float p = -1.0f;
    EXPECT_EQ(turn(s->model).score_clip(s.get(), clip.data(), int64_t(clip.size()), &p), want);
    return p;
}

}  // namespace smart_turn_test
