/*
 * Applies the quick-access settings and reacts to the shortcut and the tray. quick_configure
 * stores the flags, rebuilds the tray icon and then replaces the global shortcut, each part under
 * its own mutex in QuickState. The callbacks it installs lead to the show and hide functions
 * below. GTK work goes through on_main_and_wait, so these functions can be called from any thread.
 */
#include "quick/quick_access.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "quick/main_thread.h"
#include "quick/quick_state.h"

namespace vellicor::quick {

// Trims Unicode white space from both ends, so "  Ctrl+K " becomes "Ctrl+K" and a text of spaces
// only becomes empty.
std::string trim_space(const std::string &text) {
    const char *begin = text.c_str();
    const char *end = begin + text.size();
    // The GLib calls below need valid UTF-8 to step by whole characters, so other text comes back
    // unchanged.
    if (!g_utf8_validate(begin, static_cast<gssize>(text.size()), nullptr)) return text;
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        // Steps back a whole character, since a space such as U+3000 takes three bytes and cutting
        // off one would leave broken text.
        const char *prev = g_utf8_find_prev_char(begin, end);
        if (!prev || !g_unichar_isspace(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return std::string(begin, end);
}

namespace {

// Builds GTK objects and is therefore called on the main thread. The menu ids must match those
// compared in on_tray_menu_event.
std::shared_ptr<shell::TrayIcon> build_tray(shell::App &app, const Labels &labels) {
    auto menu = std::make_shared<shell::Menu>(std::vector<shell::MenuItem>{
        {"open", labels.open, true}, {"quick", labels.quick, true}, {"quit", labels.quit, true}});
    shell::TraySpec spec;
    spec.id = kTrayId;
    spec.tooltip = app.context().config.product_name;
    spec.menu = std::move(menu);
    spec.menu_on_left_click = false;
    // Both callbacks keep a reference to the app, which must live as long as the tray icon.
    spec.on_icon = [&app](const shell::TrayIconEvent &e) { on_tray_icon_event(app, e); };
    spec.on_menu = [&app](const std::string &id) { on_tray_menu_event(app, id); };
    GdkPixbuf *icon = app.default_window_icon();
    spec.icon = icon;
    try {
        auto tray = app.trays().build(spec);
        if (icon) g_object_unref(icon);
        return tray;
    } catch (...) {
        // The pixbuf reference is owned here and dropped exactly once, either after the build or
        // before the exception travels on.
        if (icon) g_object_unref(icon);
        throw;
    }
}

}  // namespace

// The steps are not undone on failure: a bad shortcut still leaves the new flags and the new tray
// in place.
QuickConfigureResult quick_configure(shell::App &app, const std::optional<std::string> &shortcut, bool background,
                                     bool autopaste, const Labels &labels) {
    auto &state = app.state<QuickState>();
    {
        std::lock_guard lock(state.background.mutex);
        state.background.on = background;
    }
    {
        std::lock_guard lock(state.autopaste.mutex);
        state.autopaste.on = autopaste;
    }
    {
        // Held while the main thread does the work, so nothing run through on_main_and_wait in
        // this block may lock the tray mutex itself.
        std::lock_guard lock(state.tray.mutex);
        if (state.tray.icon) {
            // An existing icon is dropped even if background stays on, because the labels may have
            // changed. Our reference goes before the tray entry is removed.
            state.tray.icon.reset();
            on_main_and_wait([&app] { app.trays().remove(kTrayId); });
        }
        if (background) {
            try {
                state.tray.icon = on_main_and_wait([&] { return build_tray(app, labels); });
            } catch (const std::exception &e) {
                // The flags stay; there is no tray, and the shortcut is left as it was.
                return {false, CommandError{ErrorKind::Unavailable, e.what()}};
            }
        }
    }

    std::lock_guard lock(state.shortcut.mutex);
    // The slot is emptied before unregistering, so each early return below leaves no stale
    // shortcut in it. Unregistering first also lets the same keys be registered again.
    if (const auto old = std::exchange(state.shortcut.shortcut, std::nullopt)) {
        on_main_and_wait([&app, id = old->id] {
            try {
                shell::global_shortcuts(app).unregister(id);
            } catch (const std::exception &) {
                // ignored: the registration is gone from the slot all the same
            }
        });
    }
    if (!shortcut) return {};
    const std::string text = trim_space(*shortcut);
    // A blank text means the same as no shortcut: the old one is gone and nothing new is
    // registered, without an error.
    if (text.empty()) return {};
    const auto accelerator = shell::parse_accelerator(text);
    if (!accelerator) return {false, CommandError{ErrorKind::Invalid, kInvalid}};
    const auto id = on_main_and_wait([&] {
        return shell::global_shortcuts(app).register_shortcut(
            *accelerator, [&app](shell::ShortcutState s) { on_quick_shortcut(app, s); });
    });
    // The keys parsed but could not be registered, which is reported apart from a text that is no
    // accelerator at all.
    if (!id) return {false, CommandError{ErrorKind::Taken, kTaken}};
    // Stored only after success, with the id needed to unregister it next time and the trimmed
    // text, not the raw input.
    state.shortcut.shortcut = RegisteredShortcut{accelerator->modifiers, text, *id};
    return {true, std::nullopt};
}

void on_quick_shortcut(shell::App &app, shell::ShortcutState s) {
    // Reacting to the release as well would toggle twice, and one key stroke would show the window
    // and hide it again.
    if (s != shell::ShortcutState::Pressed) return;
    // Checking and toggling happen in one main-thread step, so the window's visibility cannot
    // change in between through other main-thread work.
    on_main_and_wait([&app] {
        shell::Window *w = app.window(kQuickWindow);
        if (w && w->is_visible()) {
            w->hide();
            return;
        }
        show_quick_window(app);
    });
}

void show_quick_window(shell::App &app) {
    on_main_and_wait([&app] {
        shell::Window *w = app.window(kQuickWindow);
        // An already visible window is left alone, so it is neither moved again nor sent a second
        // show event.
        if (!w || w->is_visible()) return;
        w->center();
        w->show();
        w->focus();
        // Sent last, so the page hears of it once the window has been shown and asked for focus.
        app.emit_to(kQuickWindow, kQuickShowEvent, nullptr);
    });
}

void show_main_window(shell::App &app) {
    on_main_and_wait([&app] {
        if (shell::Window *w = app.window(kMainWindow)) {
            // A minimised window has to be restored first, as showing it alone need not bring it
            // back.
            w->unminimize();
            w->show();
            w->focus();
        }
    });
}

void on_tray_icon_event(shell::App &app, const shell::TrayIconEvent &event) {
    // Acts on the release of button 1 only, so one click, a press and a release, opens the window
    // once.
    if (event.button == 1 && event.released) show_main_window(app);
}

void on_tray_menu_event(shell::App &app, const std::string &id) {
    if (id == "quick") return show_quick_window(app);
    if (id == "open") return show_main_window(app);
    // An id that matches none of the three is ignored. The exit request is made on the main thread
    // like the other window work.
    if (id == "quit") return on_main_and_wait([&app] { app.exit(0); });
}

}  // namespace vellicor::quick
