#include "quick/quick_window.h"

#include <stdexcept>

#include "app_config.h"
#include "quick/quick_state.h"

namespace vellicor::quick {

std::optional<std::string> create_quick_window(shell::App &app) {
    if (app.window("quick")) return std::nullopt;
    config::WindowConfig cfg;
    cfg.label = "quick";
    cfg.url = "index.html#quick";
    cfg.title = config::kProductName;
    cfg.width = config::kQuickWidth;
    cfg.height = config::kQuickHeight;
    cfg.visible = false;
    cfg.resizable = false;
    cfg.decorations = false;
    cfg.always_on_top = true;
    cfg.skip_taskbar = true;
    cfg.center = true;
    cfg.related_to = "main";
    // Its page would otherwise start with the main page, in the same web process.
    cfg.load_when_shown = true;
    try {
        app.create_window(cfg);
    } catch (const std::exception &e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void on_window_event(shell::App &app, shell::WindowEvent &event) {
    if (event.label == "quick" && event.kind == shell::WindowEventKind::Unfocused) {
        if (auto *w = app.window("quick")) w->hide();
        return;
    }
    if (event.label == "main" && event.kind == shell::WindowEventKind::CloseRequested) {
        if (app.state<QuickState>().keep_running_in_background()) {
            if (auto *w = app.window("main")) w->hide();
            event.prevent_close = true;
        }
    }
}

}  // namespace vellicor::quick
