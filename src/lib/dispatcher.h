#pragma once
// Routes the page's named commands to their handlers.
#include <optional>
#include <string_view>

#include "shell/invoke.h"
#include "shell/shell.h"

namespace vellicor {

enum class CommandClass { Inline, Sync, Async };
enum class FailureForm { Text, CommandError };

struct CommandSpec {
    std::string_view name;
    CommandClass cls;
    FailureForm failure;
};

// The command of that name, matched by length first and then byte for byte; none for a name not ours.
const CommandSpec *match_command(std::string_view name);

// Reads a command's arguments in their order, as its handler would; throws ArgumentError.
void decode_arguments(const shell::Invocation &call);

// Answers the call (now or from a task) and returns true, or returns false for a name not ours.
bool dispatch_command(shell::App &app, shell::Invocation &call);

}  // namespace vellicor
