#include "shell/plugins/fs_files.h"

#include <sys/stat.h>

#include <stdexcept>

#include "shell/plugins/atomic_file.h"
#include "shell/plugins/utf8.h"

namespace vellicor::shell {

bool fs_exists(const FsScope &scope, const std::string &path) {
    const auto real = scope.reachable(path);
    struct stat st {};
    return ::lstat(real.c_str(), &st) == 0;
}

std::string fs_read_text(const FsScope &scope, const std::string &path) {
    const auto real = scope.reachable(path);
    std::optional<std::string> text;
    try {
        text = read_file_bounded(real, kTextFileLimit);
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string("cannot read the file: ") + e.what());
    }
    if (!text) throw std::runtime_error("the file " + real.string() + " does not exist");
    if (!is_valid_utf8(*text)) throw std::runtime_error("the file " + real.string() + " is not UTF-8 text");
    // As a text decoder would, a byte-order mark is not part of the text.
    if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    return std::move(*text);
}

void fs_write_text(const FsScope &scope, const std::string &path, const std::string &text) {
    const auto real = scope.reachable(path);
    if (text.size() > kTextFileLimit) {
        throw std::runtime_error("the text for " + real.string() + " is larger than 64 MiB");
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw std::runtime_error(real.string() + " is a folder, not a file");
    }
    try {
        write_file_atomically(real, text);
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string("cannot write the file: ") + e.what());
    }
}

}  // namespace vellicor::shell
