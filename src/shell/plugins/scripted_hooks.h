#pragma once
// Test builds only: the shell's hooks as the tests script them through files.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/test_hooks.h"

namespace vellicor::shell {

// When the answers file is named, each dialog takes the first entry of the JSON list there ({"dialog":
// "message"|"open"|"save", "answer": …}) and writes the rest back. nullopt when no file is named; throws
// when the list is empty or the entry is for another dialog.
std::optional<nlohmann::json> take_scripted_answer(const std::string &file, const std::string &dialog);

// The dialog hook: each dialog appends one JSON line {"dialog": …, "args": …} to the log (when named)
// and takes its answer from the answers file (when named).
std::function<std::optional<nlohmann::json>(const std::string &, const nlohmann::json &)> scripted_dialogs(
    std::string answers, std::string log);

// The tests' own commands: "plugin:test|request_close" answers, then closes the calling window as the
// window manager does when the user closes it, so the page sees the answer before its close handler runs.
std::function<bool(App &, Invocation &)> test_commands();

// Hooks that append one JSON line to the file for each call: the opener's line, or {"path", "args"} of a
// restart.
std::function<void(const nlohmann::json &)> logged_opener(std::string log);
std::function<void(const std::string &, const std::vector<std::string> &)> logged_restart(std::string log);

}  // namespace vellicor::shell
