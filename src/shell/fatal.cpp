/*
 * Flushes stdout before writing the message, then leaves through _Exit, which runs no destructors
 * or atexit handlers.
 */
#include "shell/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace vellicor::shell {

void fatal(std::string_view message, int status) {
    std::fflush(stdout);
    std::fprintf(stderr, "vellicor: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace vellicor::shell
