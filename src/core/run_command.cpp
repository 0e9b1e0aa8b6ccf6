#include "core/run_command.h"

#include "shell/runtime.h"

namespace vellicor {
namespace {

// Runs the body and turns an unexpected failure into its text, as the shell does for calls on its thread.
void run_guarded(const CommandBody &body, shell::App &app, shell::Invocation &call) {
    try {
        body(app, call);
    } catch (const std::exception &e) {
        call.reply->reject(e.what());
    }
}

using Spawn = shell::Task (shell::Runtime::*)(std::function<void(const shell::AbortFlag &)>);

void spawn_on(Spawn spawn, shell::App &app, shell::Invocation &call, CommandBody body) {
    (shell::Runtime::shared().*
     spawn)([&app, call, body = std::move(body)](const shell::AbortFlag &) mutable { run_guarded(body, app, call); });
}

}  // namespace

void run_command(RunsOn runs, shell::App &app, shell::Invocation &call, CommandBody body) {
    switch (runs) {
        case RunsOn::Inline:
            return run_guarded(body, app, call);
        case RunsOn::MainThread:
            // At once when the call comes on the main thread, as the shell's calls do.
            return shell::Runtime::on_main(
                [&app, call, body = std::move(body)]() mutable { run_guarded(body, app, call); });
        case RunsOn::BlockingPool:
            return spawn_on(&shell::Runtime::spawn_blocking, app, call, std::move(body));
        case RunsOn::StreamPool:
            return spawn_on(&shell::Runtime::spawn_stream, app, call, std::move(body));
    }
}

}  // namespace vellicor
