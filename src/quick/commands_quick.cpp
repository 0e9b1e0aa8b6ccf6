// The quick window's commands; those that touch windows run on the main thread.
#include "quick/commands_quick.h"

#include "quick/quick_access.h"
#include "quick/quick_state.h"

namespace vellicor {
namespace {

// Serves as the reader for the "labels" argument, so its errors arise while the row reads the
// call, before the command's body is handed to any thread.
quick::Labels read_labels(const shell::Invocation &call) {
    const auto record = shell::arg_record(call, "labels", {"open", "quick", "quit"});
    // Tells a missing field from one of the wrong type, so the page learns which label to correct.
    auto field = [&](const char *name) {
        const auto it = record.find(name);
        if (it == record.end())
            throw shell::argument_error(call, "labels", std::string("missing field `") + name + "`");
        if (!it->is_string())
            throw shell::argument_error(call, "labels", std::string("field `") + name + "` is not a text");
        return it->get<std::string>();
    };
    // The order matches the members of Labels. Swapping two would compile and silently exchange
    // the tray menu's texts.
    return {field("open"), field("quick"), field("quit")};
}

}  // namespace

CommandRows quick_commands() {
    using R = RunsOn;
    using F = FailureForm;
    // Pairs the argument's name with its own reader, as no ready-made kind such as flag or
    // optional_text covers a record.
    const Argument<quick::Labels> labels{"labels", "Labels", read_labels};
    return {
        command("quick_configure", args(optional_text("shortcut"), flag("background"), flag("autopaste"), labels),
                R::MainThread, F::CommandError,
                [](shell::App &app, shell::Invocation &call, const std::optional<std::string> &shortcut,
                   bool background, bool autopaste, const quick::Labels &labels) {
                    // The parameters arrive in the order args lists them, so both lists must
                    // change together. As this already runs on the main thread, the waits inside
                    // quick_configure run inline.
                    const auto result = quick::quick_configure(app, shortcut, background, autopaste, labels);
                    // Success is judged by the missing error and not by active: clearing the
                    // shortcut is a valid request that registers nothing.
                    if (result.error) return call.reply->reject(error_payload(*result.error));
                    call.reply->resolve({{"active", result.active}});
                }),
        // Pasting into another window is not available here; the flag is read and not used.
        command("quick_hide", args(flag("paste")), R::MainThread, F::Text,
                [](shell::App &app, shell::Invocation &call, bool) {
                    // The window may not exist, and the page gets the same null answer then.
                    if (auto *w = app.window("quick")) w->hide();
                    call.reply->resolve(nullptr);
                }),
        command("quick_paste_supported", args(), R::Inline, F::Text,
                [](shell::App &, shell::Invocation &call) { call.reply->resolve(false); }),
        command("quick_open_main", args(), R::MainThread, F::Text,
                [](shell::App &app, shell::Invocation &call) {
                    // Hiding comes before raising the main window, so that focus ends up on the
                    // main one.
                    if (auto *w = app.window("quick")) w->hide();
                    quick::show_main_window(app);
                    call.reply->resolve(nullptr);
                }),
    };
}

}  // namespace vellicor
