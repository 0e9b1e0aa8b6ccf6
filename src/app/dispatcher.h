#pragma once
// Routes the page's named commands to the features' rows.
#include <string_view>

#include "core/command_row.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace vellicor {

// Every command of this version: the rows of each feature, feature by feature.
const CommandRows &command_rows();

// The row of that name, matched byte for byte; none for a name not ours.
const CommandRow *find_command(std::string_view name);

// Reads the arguments on the calling thread (a bad one throws ArgumentError, which the shell answers),
// hands the body on and returns true; returns false for a name not ours.
bool dispatch_command(shell::App &app, shell::Invocation &call);

}  // namespace vellicor
