#pragma once
// Whole-file reads with a size bound, and whole-file writes that a crash cannot leave half done, for files
// the program names itself by path (links in the folder's path are followed; the file's own never is).
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugins/confined_dir.h"

namespace vellicor::shell {

// ConfinedDir::write in the target's folder. Without a mode, an existing target keeps its permissions and a
// new one gets 0666 less the umask. Throws std::runtime_error naming the file.
void write_file_atomically(const std::filesystem::path &target, std::string_view bytes,
                           std::optional<mode_t> mode = std::nullopt);

// The content of a regular file, or nullopt when it does not exist. Throws std::runtime_error naming the
// file when it is not a regular file (a symbolic link included), is larger than max_bytes, or cannot be read.
std::optional<std::string> read_file_bounded(const std::filesystem::path &path, std::size_t max_bytes);

}  // namespace vellicor::shell
