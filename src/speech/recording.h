/*
 * Ties capture to transcription: the hooks carry what a start needs from outside, and the calls
 * share the slot in SpeechState.
 */
#pragma once
// Starting, cancelling and stopping the one recording.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "speech/audio.h"
#include "speech/recorder.h"
#include "speech/speech_state.h"
#include "speech/transcribe.h"

namespace vellicor::speech {

struct RecordingHooks {
    // Not owned. It must be set and outlive the recorder thread, even one detached after a
    // timeout.
    AudioBackend *backend = nullptr;
    EmitLevel emit;
    std::chrono::milliseconds start_wait{10000};
};

// None once the recording runs.
std::optional<CommandError> speech_record_start(SpeechState &state, const RecordingHooks &hooks,
                                                const std::optional<std::string> &device);
// Does nothing without a recording; otherwise blocks until the thread has ended.
void speech_record_cancel(SpeechState &state);
std::variant<TranscriptResult, CommandError> speech_record_stop(SpeechState &state, const EngineHooks &engine,
                                                                const std::string &language,
                                                                const std::filesystem::path &model_path);

}  // namespace vellicor::speech
