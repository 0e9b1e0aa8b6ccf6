#pragma once
// Dictation's shared state: three parts, each behind a mutex of its own.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vellicor::speech {

struct CachedEngine;  // the loaded model and its session, defined with the transcription
struct Recording;     // the recorder thread, its stop flag and result slot

struct SpeechState {
    struct EnginePart {
        std::mutex mutex;
        std::shared_ptr<CachedEngine> engine;
    } engine;
    struct RecordingPart {
        std::mutex mutex;
        std::shared_ptr<Recording> recording;
    } recording;
    struct DownloadsPart {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags;
    } downloads;
};

}  // namespace vellicor::speech
