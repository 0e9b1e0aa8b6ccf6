#pragma once
// The one-time model download: resumable, checked for space before and for its digest after.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/http/http_client.h"
#include "speech/model.h"
#include "speech/speech_state.h"

namespace vellicor::speech {

inline constexpr uint64_t kFreeSpaceMargin = 52428800;

using EmitEvent = std::function<void(const std::string &name, const nlohmann::ordered_json &payload)>;

struct DownloadJob {
    std::string id;
    std::filesystem::path model_path;
    std::shared_ptr<std::atomic<bool>> cancel;
    ModelDescription model;
    // How long the download waits for the next piece of the body; tests shorten it.
    std::chrono::milliseconds chunk_wait{60000};
    // The free space to assume; none: ask the file system.
    std::optional<uint64_t> free_space;
};

// 1 to 64 of A-Z, a-z, 0-9, "-" and "_".
bool valid_download_id(const std::string &id);

// Registers the job, or answers the error event's payload when this file is already being written.
std::optional<nlohmann::ordered_json> register_download(SpeechState &state, const DownloadJob &job);

// The task body: blocks until the end or error event has gone out, then leaves the registry.
void download_model(SpeechState &state, const DownloadJob &job, const EmitEvent &emit);

// The file's SHA-256 as lower-case hex; empty, with the reason in error, when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path &file, std::string &error);

// Two digests in hex, case aside.
bool same_hex(const std::string &a, const std::string &b);

}  // namespace vellicor::speech
