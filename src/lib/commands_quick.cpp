/*
 * Fills the handler map with the quick window's commands, which run directly on the thread that
 * delivers the call. Each handler reads its arguments first and only then touches windows or the
 * quick module, so a bad argument changes nothing. The outcome goes back through the call's reply.
 */
#include "lib/commands_quick.h"

#include "quick/quick_access.h"
#include "quick/quick_state.h"

namespace vellicor {
namespace {

quick::Labels read_labels(const shell::Invocation &call) {
    const auto record = shell::arg_record(call, "labels", {"open", "quick", "quit"});
    // Looks up one label and throws an argument error naming the field when it is absent or not a
    // string.
    auto field = [&](const char *name) {
        const auto it = record.find(name);
        if (it == record.end())
            throw shell::argument_error(call, "labels", std::string("missing field `") + name + "`");
        if (!it->is_string())
            throw shell::argument_error(call, "labels", std::string("field `") + name + "` is not a text");
        return it->get<std::string>();
    };
    // Braced initialisers are evaluated left to right, so with both "quick" and "quit" missing the
    // error names "quick".
    return {field("open"), field("quick"), field("quit")};
}

}  // namespace

void register_quick_commands(std::map<std::string, CommandHandler, std::less<>> &m) {
    m["quick_configure"] = [](shell::App &app, shell::Invocation &call) {
        const auto shortcut = shell::arg_optional_text(call, "shortcut");
        const bool background = shell::arg_flag(call, "background");
        const bool autopaste = shell::arg_flag(call, "autopaste");
        const quick::Labels labels = read_labels(call);
        const auto result = quick::quick_configure(app, shortcut, background, autopaste, labels);
        if (!result.ok) return call.reply->reject(result.error);
        call.reply->resolve({{"active", result.active}});
    };
    m["quick_hide"] = [](shell::App &app, shell::Invocation &call) {
        shell::arg_flag(call, "paste");  // pasting into another window is not available here
        // A missing window counts as hidden already, and the call still succeeds.
        if (auto *w = app.window("quick")) w->hide();
        call.reply->resolve(nullptr);
    };
    m["quick_paste_supported"] = [](shell::App &, shell::Invocation &call) { call.reply->resolve(false); };
    m["quick_open_main"] = [](shell::App &app, shell::Invocation &call) {
        // The quick window goes first, so it is no longer in the way when the main window is
        // raised and focused.
        if (auto *w = app.window("quick")) w->hide();
        quick::show_main_window(app);
        call.reply->resolve(nullptr);
    };
}

}  // namespace vellicor
