#pragma once
// One dictation's microphone capture, on a thread of its own.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "speech/audio.h"
#include "speech/speech_state.h"

namespace vellicor::speech {

inline constexpr float kMaxRecordingSecs = 390.0f;

// trunc(rate x 390) frames, times the channels.
uint64_t sample_cap(uint32_t rate, uint16_t channels);

// Where the capture thread puts what it hears.
struct SampleSink {
    std::mutex mutex;
    std::vector<float> samples;
    uint64_t cap = 0;
    std::atomic<float> level{0.0f};

    SampleSink(uint32_t rate, uint16_t channels);
    // Converts and keeps up to the cap; the chunk's peak becomes the level either way.
    void accept(const Chunk &chunk);
};

// Texts of the audio layer, by the step that failed.
enum class AudioStep { Config, Build, Stream };
std::string describe(const AudioError &e, AudioStep step);

using StartReply = std::optional<CommandError>;  // none: "running"
using EmitLevel = std::function<void(const nlohmann::ordered_json &)>;

struct RecorderInputs {
    AudioBackend *backend = nullptr;
    EmitLevel emit;
    std::optional<std::string> device;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::promise<StartReply>> start_reply;
};

RecorderResult run_recorder(RecorderInputs in);

// Starts the recorder thread; its result is in the recording's future once it has ended.
ActiveRecording start_recorder_thread(RecorderInputs in);

}  // namespace vellicor::speech
