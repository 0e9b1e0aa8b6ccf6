#pragma once
// From a recording to text: one channel at 16 kHz, silence trimmed, then the cached engine.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/command_error.h"
#include "speech/speech_state.h"

namespace vellicor::speech {

std::vector<float> downmix(const std::vector<float> &samples, uint16_t channels);
std::vector<float> resample_16k(const std::vector<float> &mono, uint32_t rate);

struct Prepared {
    std::vector<float> samples;  // trimmed, 16 kHz
    float audio_secs = 0.0f;     // before trimming
};
// too_short or no_speech, or the audio to hand to the engine.
std::variant<Prepared, CommandError> prepare_audio(const CapturedAudio &audio);

struct TranscriptResult {
    std::string text;
    float audio_secs = 0.0f;
    uint64_t ms = 0;
};
nlohmann::ordered_json to_json(const TranscriptResult &r);

// What a transcription needs from its surroundings; tests give a fake engine and clock.
struct EngineHooks {
    // A session on the model file, or the error's display text.
    std::function<std::variant<std::unique_ptr<EngineSession>, std::string>(const std::filesystem::path &)> load;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Starts the idle release; given the function to run when its time has come.
    std::function<void(std::function<void()>)> schedule_idle_check;
    std::function<bool()> cpu_ok;
};
// The binding's engine, the steady clock and a 61-s timer on the runtime; on_load, when set, is told after
// each load of the engine.
EngineHooks default_engine_hooks(std::function<void()> on_load = {});

inline constexpr std::chrono::seconds kIdleTimer{61};

std::variant<TranscriptResult, CommandError> run_transcription(SpeechState &state, const EngineHooks &hooks,
                                                               const CapturedAudio &audio, const std::string &language,
                                                               const std::filesystem::path &model_path);

// Releases the engine when unused for 60 s by the hooks' clock.
void unload_idle_engine(SpeechState &state, const EngineHooks &hooks);

}  // namespace vellicor::speech
