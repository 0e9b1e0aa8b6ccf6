#pragma once
// The one speech model: its constants, where it lives, and whether it is there.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/command_error.h"
#include "speech/speech_state.h"

namespace vellicor::speech {

inline constexpr const char *kModelFileName = "cohere-transcribe-03-2026-Q4_K_M.gguf";
inline constexpr uint64_t kModelBytes = 1558162944;

// 64 hex digits, either case: a digest the download can be checked against.
bool hex_digest(const std::string &s);

// An existing folder as given, else the default "models" under the data directory (data_dir empty: none).
std::filesystem::path models_dir(const std::optional<std::string> &dir, const std::string &data_dir);

// AVX2, FMA and F16C.
bool cpu_supported();

// True when the file (links followed) is exactly the model's size.
bool model_installed(const std::filesystem::path &file, uint64_t model_bytes);

// What lies at the model's path, by the cheapest test first: the size, the GGUF header, then the digest when
// the build knows one.
enum class ModelFile { Missing, WrongSize, NotGguf, BadDigest, Installed };
struct ModelFileCheck {
    ModelFile state = ModelFile::Missing;
    std::optional<uint64_t> bytes;  // the size found, for any regular file
};
// Takes the digest at most once per path, size and time stamp.
ModelFileCheck check_model_file(SpeechState &state, const std::filesystem::path &file);
// A file whose digest was just checked (the download's) is not read again.
void remember_digest(SpeechState &state, const std::filesystem::path &file, bool matches);

// Space available to the user on the file system of the nearest existing folder; 0 when unreadable.
uint64_t free_bytes_near(const std::filesystem::path &dir);

// May read the whole file once (its digest), so it is not for the GTK thread.
nlohmann::ordered_json speech_status(SpeechState &state, const std::optional<std::string> &dir,
                                     const std::string &data_dir);

// Drops the cached engine, then deletes the state's model file and its partial file.
std::optional<CommandError> speech_model_remove(SpeechState &state, const std::optional<std::string> &dir,
                                                const std::string &data_dir);

std::string path_text(const std::filesystem::path &p);

}  // namespace vellicor::speech
