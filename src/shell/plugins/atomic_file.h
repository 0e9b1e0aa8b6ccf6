#pragma once
// Whole-file reads with a size bound, and whole-file writes that a crash cannot leave half done.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellicor::shell {

// Writes the bytes to a temporary file in the target's folder, syncs it, renames it over the target and
// syncs the folder: a reader, or the next start after a crash, sees the old content or the new, never a
// mix. Without a mode, an existing target keeps its permissions and a new one gets 0666 less the umask.
// Throws std::runtime_error naming the file.
void write_file_atomically(const std::filesystem::path &target, std::string_view bytes,
                           std::optional<mode_t> mode = std::nullopt);

// The content of a regular file, or nullopt when it does not exist. Throws std::runtime_error naming the
// file when it is not a regular file, is larger than max_bytes, or cannot be read. The last component is
// never followed when it is a symbolic link.
std::optional<std::string> read_file_bounded(const std::filesystem::path &path, std::size_t max_bytes);

#ifdef VELLICOR_TESTING
// Test builds: runs after the temporary file is synced and before it is renamed over the target.
void set_before_rename_hook(std::function<void()> hook);
#endif

}  // namespace vellicor::shell
