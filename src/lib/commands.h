#pragma once
// The handlers of the commands that this version carries out, by name.
#include <functional>
#include <string_view>

#include "shell/invoke.h"
#include "shell/shell.h"

namespace vellicor {

// Answers the call (now, or later from a task it starts); throws ArgumentError on a bad argument
// before any effect.
using CommandHandler = std::function<void(shell::App &, shell::Invocation &)>;

const CommandHandler *find_command_handler(std::string_view name);

}  // namespace vellicor
