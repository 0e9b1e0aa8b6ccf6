/*
 * Splits a path into its folder and last name and leaves the file work to ConfinedDir, which is
 * opened with links followed for the folder part alone.
 */
#include "shell/plugins/atomic_file.h"

#include <stdexcept>

namespace vellicor::shell {
namespace {

struct Split {
    std::filesystem::path folder;
    std::string name;
};

Split split(const std::filesystem::path &file) {
    const auto absolute = std::filesystem::absolute(file).lexically_normal();
    std::string name = absolute.filename().string();
    // Normalising leaves no last name for "/a/b/" or "/a/b/..", so a path that can only mean a
    // folder is refused here.
    if (name.empty() || name == "." || name == "..") throw std::runtime_error("not a file name: " + file.string());
    return {absolute.parent_path(), std::move(name)};
}

}  // namespace

void write_file_atomically(const std::filesystem::path &target, std::string_view bytes, std::optional<mode_t> mode) {
    const auto [folder, name] = split(target);
    const auto dir = ConfinedDir::open(folder, RootLinks::Follow);
    if (!dir) throw std::runtime_error("cannot write " + target.string() + ": its folder does not exist");
    dir->write(name, bytes, WriteOptions{mode, false});
}

std::optional<std::string> read_file_bounded(const std::filesystem::path &path, std::size_t max_bytes) {
    const auto [folder, name] = split(path);
    const auto dir = ConfinedDir::open(folder, RootLinks::Follow);
    // A missing folder counts as a missing file, whereas the write above throws for it.
    if (!dir) return std::nullopt;
    return dir->read(name, max_bytes);
}

}  // namespace vellicor::shell
