#pragma once
// Quick access's shared state, every part behind a mutex of its own; all empty or off at start.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/tray.h"

namespace vellicor::quick {

struct RegisteredShortcut {
    std::uint32_t modifiers = 0;
    std::string key;  // the accelerator as configured
    std::uint32_t id = 0;
};

struct QuickState {
    struct {
        std::mutex mutex;
        std::shared_ptr<shell::TrayIcon> icon;
    } tray;
    struct {
        std::mutex mutex;
        std::optional<std::string> label;  // not used on this platform
    } previous_window;
    struct {
        std::mutex mutex;
        bool on = false;
    } background;
    struct {
        std::mutex mutex;
        bool on = false;
    } autopaste;
    struct {
        std::mutex mutex;
        std::optional<RegisteredShortcut> shortcut;
    } shortcut;

    bool keep_running_in_background() {
        std::lock_guard lock(background.mutex);
        return background.on;
    }
};

}  // namespace vellicor::quick
