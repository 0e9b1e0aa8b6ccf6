#include "lib/commands_quick.h"

#include "quick/quick_state.h"

namespace vellicor {

void register_quick_commands(std::map<std::string, CommandHandler, std::less<>> &m) {
    m["quick_hide"] = [](shell::App &app, shell::Invocation &call) {
        shell::arg_flag(call, "paste");  // pasting into another window is not available here
        if (auto *w = app.window("quick")) w->hide();
        call.reply->resolve(nullptr);
    };
    m["quick_paste_supported"] = [](shell::App &, shell::Invocation &call) { call.reply->resolve(false); };
    m["quick_open_main"] = [](shell::App &app, shell::Invocation &call) {
        if (auto *w = app.window("quick")) w->hide();
        if (auto *w = app.window("main")) {
            w->unminimize();
            w->show();
            w->focus();
        }
        call.reply->resolve(nullptr);
    };
}

}  // namespace vellicor
