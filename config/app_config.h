#pragma once
// The application's built-in configuration: identity, the main window, the page's security policy and
// the updater's settings. Nothing here is read from a file at run time.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vellicor::config {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
};
// Throws std::invalid_argument on anything that is not MAJOR.MINOR.PATCH[-pre][+build].
SemVer parse_semver(const std::string &text);

struct WindowConfig {
    std::string label;
    std::string url;  // a page of the embedded assets
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool visible = true, focus = true, decorations = true, resizable = true;
    bool maximizable = true, minimizable = true, closable = true, center = false;
    bool maximized = false, fullscreen = false, skip_taskbar = false, always_on_top = false;
    // A window whose web view shares its web process with this one's (empty: a process of its own).
    std::string related_to;
    // A hidden window's page loads when the window is first shown, so it costs nothing until then.
    bool load_when_shown = false;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
    std::string windows_install_mode;
};

struct PackageInfo {
    std::string name, description, package_name, authors;
    SemVer version;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    UpdaterSettings updater;
    PackageInfo package;
};

inline constexpr const char *kProductName = "Vellicor";
inline constexpr const char *kIdentifier = "it.korvanta.vellicor";
inline constexpr int kQuickWidth = 600;
inline constexpr int kQuickHeight = 460;

// The update host, the endpoint built on it and the public key are build settings with defaults.
const std::string &update_host();

AppConfig build_app_config();

// 32 x 32 RGBA, rows top to bottom, made at build time from icons/32x32.png.
const std::array<unsigned char, 4096> &default_window_icon();

}  // namespace vellicor::config
