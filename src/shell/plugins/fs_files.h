#pragma once
// The page's text-file access: only paths that the scope covers, UTF-8 text only, within a size bound.
#include <string>

#include "shell/plugins/fs_scope.h"

namespace vellicor::shell {

inline constexpr std::size_t kTextFileLimit = 64u * 1024 * 1024;

// Each throws std::runtime_error with the text the page receives.
bool fs_exists(const FsScope &scope, const std::string &path);
// max_bytes (at most kTextFileLimit) is checked against the file's size before anything is read.
std::string fs_read_text(const FsScope &scope, const std::string &path, std::size_t max_bytes = kTextFileLimit);
void fs_write_text(const FsScope &scope, const std::string &path, const std::string &text);

}  // namespace vellicor::shell
