#include "quick/quick_window.h"

#include <gtk/gtk.h>

#include <stdexcept>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "quick/quick_state.h"
#include "shell/global_shortcut.h"

namespace vellicor::quick {

namespace {

// GTK reports a focus loss when any keyboard grab begins (the shortcut's own among them) and, without a
// window manager, around a focus given while one lasts; the server's input focus tells whether the focus
// really went elsewhere. Unknown counts as gone.
bool still_focused(shell::App &app, shell::Window &window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow *gdk = window.gtk_window() ? gtk_widget_get_window(window.gtk_window()) : nullptr;
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    try {
        return shell::global_shortcuts(app).focus_within(std::uint32_t(gdk_x11_window_get_xid(gdk))).value_or(false);
    } catch (const std::exception &) {
        return false;
    }
#else
    (void)app;
    (void)window;
    return false;
#endif
}

}  // namespace

std::optional<std::string> create_quick_window(shell::App &app) {
    if (app.window("quick")) return std::nullopt;
    config::WindowConfig cfg;
    cfg.label = "quick";
    cfg.url = "index.html#quick";
    cfg.title = app.context().config.product_name;
    cfg.width = kQuickWidth;
    cfg.height = kQuickHeight;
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
        if (auto *w = app.window("quick"); w && !still_focused(app, *w)) w->hide();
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
