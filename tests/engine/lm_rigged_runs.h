// Rigged decoders of an audio language-model family through auralith_run:
// the end token first, one token forever, and a cycle of 94 printable bytes
// that no repetition rule can catch within the 256-token budget. With
// AURALITH_NO_REPETITION_GUARD set (its own process) the constant output
// runs to the budget untrimmed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine_handles.h"
#include "lm_fixture.h"
#include "log_capture.h"
#include "runtime/env.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace lm_test {

using Successors = std::vector<std::pair<int32_t, int32_t>>;

struct RiggedFamily {
    // Writes the family's model with its decoder rigged to the map, and loads it.
    std::function<auralith_status(const Successors &next, engine_test::ModelPtr &model)> load;
    int32_t eos = -1;
    const char *component = "";  // the run's log lines start "<component>: "
    int32_t prompt_end = '\n';   // the byte-level "\n" that ends the chat prompts
};

// From the prompt's end a walk round the 94 printable bytes.
inline Successors endless_successors(int32_t prompt_end) {
    Successors endless = {{prompt_end, '!'}};
    for (int32_t c = '!'; c <= '~'; ++c) endless.push_back({c, c == '~' ? '!' : c + 1});
    return endless;
}

inline void expect_rigged_runs(const RiggedFamily &f) {
    constexpr int kBudget = 256;  // a 1-s clip's tokens
    const bool guard = auralith::repetition_guard_enabled();
    const Successors endless = endless_successors(f.prompt_end);
    std::string endless_text;
    for (int i = 0; i < kBudget; ++i) endless_text += char('!' + i % 94);
    const std::string budget_line = std::string(f.component) + ": output truncated at 256 tokens";
    const int32_t x = 'x';

    struct Case {
        const char *name;
        Successors next;
        auralith_status status;
        std::string text;
        std::string line;
    } const cases[] = {
        {"end first", {{f.prompt_end, f.eos}}, AURALITH_STATUS_OK, "", ""},
        {"constant",
         {{f.prompt_end, x}, {x, x}},
         guard ? AURALITH_STATUS_REPETITION : AURALITH_STATUS_TRUNCATED,
         guard ? "x" : std::string(kBudget, 'x'),
         guard ? std::string(f.component) + ": output began repeating a 1-token block; decode stopped with the repeats "
                                            "dropped (1 tokens kept)"
               : budget_line},
        {"endless", endless, AURALITH_STATUS_TRUNCATED, endless_text, budget_line},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_test::ModelPtr model;
        ASSERT_EQ(f.load(c.next, model), AURALITH_STATUS_OK);
        engine_test::SessionPtr s = engine_test::open_session(model.get());
        LogCapture log;
        const engine_test::RunOut r = engine_test::run_once(s.get(), vellicor::fixtures::test_audio(16000, 1));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.text, c.text);
        if (!c.line.empty()) EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, c.line)) << log.joined();
        EXPECT_EQ(log.contains(AURALITH_LOG_WARN, "repeating"), guard && c.status == AURALITH_STATUS_REPETITION)
            << log.joined();
    }
}

// The runs above on a family's tiny model (fill_model, decoder_of) widened
// so that every token the rig names has a row of its own.
template <class Dims>
Dims rigged_dims() {
    Dims d;
    d.hidden = 128, d.intermediate = 128, d.head_dim = 32;
    return d;
}

// The family's model rigged to the map, loaded from dir.
template <class Dims, class Fill, class DecoderOf>
auralith_status load_rigged(Fill fill_model, DecoderOf decoder_of, const Successors &next, TempDir &dir,
                            engine_test::ModelPtr &model, const Dims &d = rigged_dims<Dims>()) {
    vellicor::fixtures::ModelWriter file;
    fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
    rig_successors(file, decoder_of(d, GGML_TYPE_F32, 7), next);
    return engine_test::load_file(file, dir, model, "rigged.gguf");
}

// Ten minutes of audio are refused from their sample count, with `error` logged, before the features and
// the encoder: the session's timings stay at zero.
inline void expect_ten_minutes_refused_first(auralith_model *m, const char *error) {
    engine_test::SessionPtr s = engine_test::open_session(m);
    LogCapture log;
    EXPECT_EQ(engine_test::run_once(s.get(), std::vector<float>(10 * 60 * 16000, 0.1f)).status,
              AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, error)) << log.joined();
    auralith_timings t;
    auralith_timings_init(&t);
    ASSERT_EQ(auralith_session_timings(s.get(), &t), AURALITH_STATUS_OK);
    EXPECT_EQ(t.frontend_ms, 0.0f);
    EXPECT_EQ(t.encoder_ms, 0.0f);
}

// The family's model rigged to decode on to its budget (the walk of `endless_successors` after the prompt),
// in a folder of its own.
struct EndlessModel {
    template <class Dims, class Fill, class DecoderOf>
    EndlessModel(Fill fill_model, DecoderOf decoder_of, const Dims &d)
        : status(load_rigged<Dims>(fill_model, decoder_of, endless_successors('\n'), dir, model, d)) {}
    TempDir dir;
    engine_test::ModelPtr model;
    auralith_status status;
};

template <class Dims, class Fill, class DecoderOf>
void expect_rigged_family(Fill fill_model, DecoderOf decoder_of, int32_t eos, const char *component) {
    TempDir dir;
    RiggedFamily f;
    f.eos = eos;
    f.component = component;
    f.load = [&](const Successors &next, engine_test::ModelPtr &model) {
        return load_rigged<Dims>(fill_model, decoder_of, next, dir, model);
    };
    expect_rigged_runs(f);
}

}  // namespace lm_test
