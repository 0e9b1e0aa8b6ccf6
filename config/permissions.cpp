#include "permission_tables.h"

#include "app_config.h"

#include "vellicor_build_settings.h"

namespace vellicor::config {
namespace {

struct ServiceCommands {
    const char *service;
    std::vector<const char *> commands;
};

// The application's capability, resolved: the core's default sets plus the plugins' grants. That makes
// 126 commands; "window|keep_open" is the 127th, added on purpose: with it the page answers a close request
// it keeps the window for (hidden to keep running in the background), so the shell need not wait out its
// close timeout. "store|copy_aside" is the 128th: a store file that loading had to mend keeps its own copy
// of the bytes read, for every such incident.
const ServiceCommands kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"exists", "read_text_file", "write_text_file"}},
    {"http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"store",
     {"clear", "copy_aside", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
      "reset", "save", "set", "values"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "destroy", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "keep_open", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_theme", "theme", "title"}},
};

}  // namespace

const std::string &google_oauth_host() {
    static const std::string host = VELLICOR_GOOGLE_OAUTH_HOST;
    return host;
}

const std::string &google_apis_host() {
    static const std::string host = VELLICOR_GOOGLE_APIS_HOST;
    return host;
}

PermissionTables build_permission_tables() {
    PermissionTables t;
    const std::vector<std::string> windows = {"main", "quick"};
    const char *http_scoped[] = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};
    for (const auto &service : kGranted) {
        for (const char *command : service.commands) {
            Grant g{windows, 0};
            if (std::string(service.service) == "http") {
                for (int i = 0; i < 5; ++i) {
                    if (std::string(command) == http_scoped[i]) g.scope = i + 1;
                }
            }
            t.commands.emplace(std::string("plugin:") + service.service + "|" + command, std::move(g));
        }
    }
    const UrlScope http{{"https://" + update_host() + "/vl/version.json", "https://" + google_oauth_host() + "/*",
                         "https://" + google_apis_host() + "/*"},
                        {}};
    for (int id = 1; id <= 5; ++id) t.command_scopes.emplace(id, http);
    t.global_scopes.emplace("opener", UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}});
    return t;
}

}  // namespace vellicor::config
