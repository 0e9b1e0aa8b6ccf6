#include "lib/dispatcher.h"

#include <array>
#include <functional>
#include <map>

#include "lib/command_error.h"
#include "lib/commands.h"
#include "lib/commands_ai.h"
#include "lib/commands_google.h"
#include "lib/commands_quick.h"
#include "lib/commands_speech.h"
#include "lib/commands_team.h"
#include "shell/runtime.h"

namespace vellicor {
namespace {

using C = CommandClass;
using F = FailureForm;

// By length, in the order compared; a length that is absent has no names.
const std::map<std::size_t, std::vector<CommandSpec>> kByLength = {
    {9, {{"ai_models", C::Async, F::CommandError}}},
    {10, {{"quick_hide", C::Inline, F::Text}}},
    {12, {{"keychain_set", C::Async, F::Text}, {"keychain_get", C::Async, F::Text}}},
    {13,
     {{"team_dir_list", C::Inline, F::Text},
      {"ai_chat_start", C::Sync, F::Text},
      {"speech_status", C::Sync, F::Text}}},
    {14,
     {{"team_file_read", C::Inline, F::Text},
      {"ai_chat_cancel", C::Sync, F::Text},
      {"speech_devices", C::Sync, F::Text}}},
    {15,
     {{"keychain_delete", C::Async, F::Text},
      {"quick_configure", C::Inline, F::Text},
      {"quick_open_main", C::Sync, F::Text}}},
    {16, {{"google_auth_wait", C::Async, F::Text}, {"team_file_create", C::Sync, F::Text}}},
    {17, {{"google_auth_start", C::Inline, F::Text}}},
    {18,
     {{"keychain_available", C::Async, F::Text},
      {"speech_record_stop", C::Async, F::CommandError},
      {"google_auth_config", C::Inline, F::Text}}},
    {19,
     {{"speech_model_cancel", C::Inline, F::Text},
      {"speech_model_remove", C::Sync, F::CommandError},
      {"speech_record_start", C::Async, F::CommandError}}},
    {20, {{"speech_record_cancel", C::Inline, F::Text}}},
    {21, {{"speech_model_download", C::Inline, F::Text}, {"quick_paste_supported", C::Inline, F::Text}}},
};

}  // namespace

void decode_arguments(const shell::Invocation &call) {
    using namespace shell;
    const std::string &n = call.command;
    auto text = [&](const char *k) { arg_text(call, k); };
    auto opt = [&](const char *k) { arg_optional_text(call, k); };
    auto flag = [&](const char *k) { arg_flag(call, k); };
    if (n == "quick_hide") return flag("paste");
    if (n == "quick_configure") {
        opt("shortcut");
        flag("background");
        flag("autopaste");
        arg_record(call, "labels", {"open", "quick", "quit"});
        return;
    }
    if (n == "team_dir_list" || n == "team_file_read") return text("root"), text("rel");
    if (n == "team_file_create") return text("root"), text("rel"), text("text");
    if (n == "google_auth_wait") return text("expectedState");
    if (n == "speech_status" || n == "speech_model_remove") return opt("dir");
    if (n == "speech_record_start") return opt("device");
    if (n == "speech_record_stop") return text("language"), opt("dir");
    if (n == "speech_model_download") return text("id"), opt("dir");
    if (n == "speech_model_cancel") return text("id");
}

const CommandSpec *match_command(std::string_view name) {
    const auto it = kByLength.find(name.size());
    if (it == kByLength.end()) return nullptr;
    for (const auto &spec : it->second) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

const CommandRows &command_rows() {
    static const CommandRows rows = [] {
        CommandRows all;
        for (CommandRows (*feature)() : {quick_commands, ai_commands, google_commands, team_commands, speech_commands}) {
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
    (shell::Runtime::shared().*spawn)([&app, call, body = std::move(body)](const shell::AbortFlag &) mutable {
        run_guarded(body, app, call);
    });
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
    const CommandSpec *spec = match_command(call.command);
    if (spec == nullptr) return false;
    if (const CommandHandler *handler = find_command_handler(spec->name)) {
        (*handler)(app, call);
        return true;
    }
    // Not built in this version: read the arguments as the command would, then say so in its own form.
    decode_arguments(call);
    if (spec->failure == FailureForm::CommandError) {
        call.reply->reject(error_payload({ErrorKind::Engine, "Diese Funktion ist in dieser Version nicht verfügbar"}));
    } else {
        call.reply->reject("Diese Funktion ist in dieser Version nicht verfügbar");
    }
    return true;
}

}  // namespace vellicor
