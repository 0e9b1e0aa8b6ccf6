#pragma once
// A page command as one row: its name, the arguments it reads, where its body runs, how its work fails,
// and the body. Each feature lists its own rows; the dispatcher is built from them and knows no command.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "shell/invoke.h"
#include "shell/shell.h"

namespace vellicor {

// Inline: on the thread that dispatches the call, answered or handed on before the dispatcher returns.
// MainThread: on the GTK main thread, for window work. BlockingPool: short local work that waits (files,
// devices, the secret store, transcription). StreamPool: work that waits on the network, maybe for minutes.
enum class RunsOn { Inline, MainThread, BlockingPool, StreamPool };

// How the work itself fails: a plain text, or the record of `kind` and `message`. A bad argument is
// always the shell's plain text.
enum class FailureForm { Text, CommandError };

// One argument: its key, what the page passes (for a reader of the table), and how it is read; a reader
// throws shell::ArgumentError naming the key and the command.
template <typename T>
struct Argument {
    std::string key;
    std::string_view kind;
    std::function<T(const shell::Invocation &)> read;
};

inline Argument<std::string> text(std::string key) {
    return {key, "text", [key](const shell::Invocation &call) { return shell::arg_text(call, key); }};
}
inline Argument<std::optional<std::string>> optional_text(std::string key) {
    return {key, "optional text", [key](const shell::Invocation &call) { return shell::arg_optional_text(call, key); }};
}
inline Argument<bool> flag(std::string key) {
    return {key, "flag", [key](const shell::Invocation &call) { return shell::arg_flag(call, key); }};
}

template <typename... T>
struct Arguments {
    std::tuple<Argument<T>...> list;
};

template <typename... T>
Arguments<T...> args(Argument<T>... list) {
    return {{std::move(list)...}};
}

struct ArgumentInfo {
    std::string key;
    std::string_view kind;
};

// A call whose arguments have been read, ready to run where its row says.
using CommandBody = std::function<void(shell::App &, shell::Invocation &)>;

struct CommandRow {
    std::string_view name;
    std::vector<ArgumentInfo> arguments;  // in reading order
    RunsOn runs;
    FailureForm failure;
    // Reads the arguments in order, stopping at the first bad one (ArgumentError), before any effect.
    std::function<CommandBody(const shell::Invocation &)> read;
};

// The handler is called as handler(app, call, value...) with the values in the order of the arguments,
// and answers call.reply.
template <typename... T, typename Handler>
CommandRow command(std::string_view name, Arguments<T...> arguments, RunsOn runs, FailureForm failure,
                   Handler handler) {
    CommandRow row{name, {}, runs, failure, {}};
    std::apply([&](const auto &...a) { (row.arguments.push_back({a.key, a.kind}), ...); }, arguments.list);
    row.read = [arguments = std::move(arguments), handler = std::move(handler)](const shell::Invocation &call) {
        // A braced list is evaluated left to right, so the first bad argument is the one reported.
        auto values = std::apply([&](const auto &...a) { return std::tuple<T...>{a.read(call)...}; }, arguments.list);
        return CommandBody([handler, values = std::move(values)](shell::App &app, shell::Invocation &call) {
            std::apply([&](const auto &...v) { handler(app, call, v...); }, values);
        });
    };
    return row;
}

using CommandRows = std::vector<CommandRow>;

}  // namespace vellicor
