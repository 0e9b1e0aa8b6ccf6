#include "lib/dispatcher.h"

#include <map>

#include "lib/commands_ai.h"
#include "lib/commands_google.h"
#include "lib/commands_quick.h"
#include "lib/commands_speech.h"
#include "lib/commands_team.h"
#include "shell/runtime.h"

namespace vellicor {

const CommandRows &command_rows() {
    static const CommandRows rows = [] {
        CommandRows all;
        // The features whose commands the page calls, each with its own rows.
        for (CommandRows (*feature)() :
             {quick_commands, ai_commands, google_commands, team_commands, speech_commands}) {
            for (auto &row : feature()) all.push_back(std::move(row));
        }
        return all;
    }();
    return rows;
}

const CommandRow *find_command(std::string_view name) {
    static const std::map<std::string_view, const CommandRow *> by_name = [] {
        std::map<std::string_view, const CommandRow *> m;
        for (const auto &row : command_rows()) m.emplace(row.name, &row);
        return m;
    }();
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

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

bool dispatch_command(shell::App &app, shell::Invocation &call) {
    if (const CommandRow *row = find_command(call.command)) {
        run_command(row->runs, app, call, row->read(call));
        return true;
    }
    return false;
}

}  // namespace vellicor
