#pragma once
// Where a command's body runs: the thread that dispatched it, the GTK main thread, or one of the
// runtime's two pools.
#include "core/command_row.h"

namespace vellicor {

// Runs a call whose arguments have been read where the row says; a body that throws answers with its text.
void run_command(RunsOn runs, shell::App &app, shell::Invocation &call, CommandBody body);

}  // namespace vellicor
