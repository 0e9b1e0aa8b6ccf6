#pragma once
// Quick access on the native side: applying the settings (tray, background running, global shortcut) and
// the handlers of the shortcut and the tray. Every window, tray, menu and shortcut operation runs on the
// GTK main thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/command_error.h"
#include "shell/global_shortcut.h"
#include "shell/shell.h"

namespace vellicor::quick {

inline constexpr const char *kTrayId = "vl-tray";
inline constexpr const char *kQuickShowEvent = "quick-show";
inline constexpr const char *kQuickWindow = "quick";
inline constexpr const char *kMainWindow = "main";

struct Labels {
    std::string open, quick, quit;
};

// The messages of quick_configure's failures of kind Invalid and Taken.
inline constexpr const char *kInvalid = "invalid";
inline constexpr const char *kTaken = "taken";

struct QuickConfigureResult {
    bool active = false;
    // Invalid, Taken, or Unavailable with the shell's text of a tray or menu failure.
    std::optional<CommandError> error;
};

QuickConfigureResult quick_configure(shell::App &app, const std::optional<std::string> &shortcut, bool background,
                                     bool autopaste, const Labels &labels);

void on_quick_shortcut(shell::App &app, shell::ShortcutState state);
void show_quick_window(shell::App &app);
void show_main_window(shell::App &app);
void on_tray_icon_event(shell::App &app, const shell::TrayIconEvent &event);
void on_tray_menu_event(shell::App &app, const std::string &id);

// Trims Unicode white space from both ends of a UTF-8 text.
std::string trim_space(const std::string &text);

}  // namespace vellicor::quick
