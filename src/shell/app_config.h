#pragma once
// The application's configuration as the shell takes it: identity, windows, the page's security policy,
// the updater's settings and the permission tables. The shell knows no values: the application reads
// them from its configuration data (config/, resolved at build time) with the readers below.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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
    std::string host;  // of the manifest and the fallback version file
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
    std::string windows_install_mode;
};

struct PackageInfo {
    std::string name, description, package_name, authors;
    SemVer version;
};

// A window's icon: 32 x 32 RGBA, rows top to bottom.
inline constexpr std::size_t kIconBytes = 32 * 32 * 4;

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;  // opened at start, in this order
    std::string content_security_policy;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    UpdaterSettings updater;
    PackageInfo package;
    std::vector<unsigned char> window_icon;  // kIconBytes, or empty for none
};

struct Grant {
    std::vector<std::string> windows;  // window-label patterns
    int scope = 0;                     // command scope id, 0 for none
};

struct UrlScope {
    std::vector<std::string> allow;  // URL patterns; "*" matches any run of characters
    std::vector<std::string> deny;
};

// The resolved permission sets: which shell commands each window may call, and the URL scopes of the
// HTTP client and the opener.
struct PermissionTables {
    std::map<std::string, Grant> commands;  // "plugin:app|version" → grant
    std::map<int, UrlScope> command_scopes;
    std::map<std::string, UrlScope> global_scopes;  // by plugin name
};

// The configuration from its JSON text. Throws std::invalid_argument naming what is wrong: a member
// missing, unknown or of the wrong type, a bad version or development address, an icon of the wrong size.
AppConfig read_app_config(std::string_view json, std::vector<unsigned char> window_icon = {});
PermissionTables read_permission_tables(std::string_view json);

}  // namespace vellicor::config
