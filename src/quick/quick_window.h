#pragma once
#include <optional>
#include <string>

#include "shell/shell.h"

namespace vellicor::quick {

// The quick window's size: small, beside whatever the user is working in.
inline constexpr int kQuickWidth = 600;
inline constexpr int kQuickHeight = 460;

// The setup hook: creates the hidden quick window unless one exists.
std::optional<std::string> create_quick_window(shell::App &app);

// Hides the quick window when it loses the focus; keeps the main window (hidden) when asked to close
// while the application keeps running in the background.
void on_window_event(shell::App &app, shell::WindowEvent &event);

}  // namespace vellicor::quick
