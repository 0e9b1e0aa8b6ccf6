#pragma once
// Dictation's shared state: three parts, each behind a mutex of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/command_error.h"

namespace vellicor::speech {

// The file, its size and digest and where it comes from.
struct ModelDescription {
    std::string file_name;
    uint64_t bytes = 0;
    std::string sha256;  // 64 hex digits
    std::string url;
};
// The build's model.
ModelDescription built_in_model();

// What the recorder hands back through its join.
struct CapturedAudio {
    std::vector<float> samples;  // interleaved by channel as the device delivered them
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};
using RecorderResult = std::variant<CapturedAudio, CommandError>;

// A loaded engine session; the real one wraps the binding, tests give their own.
class EngineSession {
public:
    virtual ~EngineSession() = default;
    // The transcript, or the binding error's display text.
    virtual std::variant<std::string, std::string> run(std::span<const float> samples, const std::string &language) = 0;
};

struct LoadedEngine {
    std::filesystem::path path;
    std::unique_ptr<EngineSession> session;
    std::chrono::steady_clock::time_point last_use;
};

struct ActiveRecording {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
    std::future<RecorderResult> result;  // ready once the thread has ended

    // Sets nothing: joins and hands back what the thread returned; an exception means it ended abnormally.
    RecorderResult join() {
        if (thread.joinable()) thread.join();
        return result.get();
    }
};

struct SpeechState {
    // Set before start-up and only read after; test builds point them at their fixtures.
    ModelDescription model = built_in_model();
    std::chrono::milliseconds start_wait{10000};  // for the recording device to deliver
    std::function<void()> on_engine_load;         // told after each load of the real engine (tests count them)

    struct EnginePart {
        std::mutex mutex;
        std::optional<LoadedEngine> engine;
    } engine;
    struct RecordingPart {
        std::mutex mutex;
        std::optional<ActiveRecording> recording;
    } recording;
    // Digests of model files already taken, by path, each valid for the size and time stamp it was taken at.
    struct DigestsPart {
        struct Seen {
            uint64_t bytes = 0;
            std::filesystem::file_time_type written;
            bool matches = false;
        };
        std::mutex mutex;
        std::map<std::string, Seen> seen;
    } digests;
    struct DownloadsPart {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags;
        // Model files being written, each with the flag of the download that writes it.
        std::map<std::string, std::shared_ptr<std::atomic<bool>>> files;
    } downloads;
};

}  // namespace vellicor::speech
