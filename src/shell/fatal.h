#pragma once
#include <string_view>

namespace vellicor::shell {
// Start-up and invariant failures end the process: the message goes to standard error, no dialog.
[[noreturn]] void fatal(std::string_view message, int status = 1);
}  // namespace vellicor::shell
