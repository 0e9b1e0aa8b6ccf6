/*
 * Gathers the features' rows into one table, indexes it by name and runs the row that a call
 * names. Both tables are built on first use and kept until exit. The index holds pointers into the
 * row vector, so that vector must not grow or be reordered once it is built.
 */
#include "app/dispatcher.h"

#include <map>

#include "ai/commands_ai.h"
#include "core/run_command.h"
#include "google/commands_google.h"
#include "keychain/commands_keychain.h"
#include "quick/commands_quick.h"
#include "speech/commands_speech.h"
#include "team/commands_team.h"

namespace vellicor {

const CommandRows &command_rows() {
    static const CommandRows rows = [] {
        CommandRows all;
        // The features whose commands the page calls, each with its own rows.
        for (CommandRows (*feature)() :
             {quick_commands, ai_commands, keychain_commands, google_commands, team_commands, speech_commands}) {
            for (auto &row : feature()) all.push_back(std::move(row));
        }
        return all;
    }();
    return rows;
}

const CommandRow *find_command(std::string_view name) {
    static const std::map<std::string_view, const CommandRow *> by_name = [] {
        std::map<std::string_view, const CommandRow *> m;
        // With a duplicate name, emplace keeps the row met first, so the order of the features
        // above decides.
        for (const auto &row : command_rows()) m.emplace(row.name, &row);
        return m;
    }();
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

bool dispatch_command(shell::App &app, shell::Invocation &call) {
    if (const CommandRow *row = find_command(call.command)) {
        run_command(row->runs, app, call, row->read(call));
        return true;
    }
    return false;
}

}  // namespace vellicor
