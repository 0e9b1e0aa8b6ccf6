#pragma once
// What the shell and its plugins do instead of reaching the desktop, handed in once at start-up through
// the builder's options. Release builds leave every hook unset, which is the real behaviour; the tests'
// implementations (scripted answers, logs) live in shell/plugins/scripted_hooks.*, compiled only into
// test builds.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vellicor::shell {

class App;
struct Invocation;

struct TestHooks {
    // The tests' own commands, tried before any other; answers whether the call was one of them.
    std::function<bool(App &, Invocation &)> command;
    std::optional<std::vector<std::string>> tray_libraries;  // the tray libraries to try instead (empty: none)
    // Runs instead of restarting the program.
    std::function<void(const std::string &program, const std::vector<std::string> &args)> restart;
    // Told of every dialog ("message", "open", "save") and its arguments; answers what the user would
    // have chosen, checked as a real choice is, or nullopt to show the dialog after all.
    std::function<std::optional<nlohmann::json>(const std::string &dialog, const nlohmann::json &args)> dialog;
    // Runs instead of launching: {"command": "open_url", "url": …} or {"command": "reveal_item_in_dir",
    // "path": …}.
    std::function<void(const nlohmann::json &line)> open;
    std::string update_pubkey;  // the updater's key instead of the configured one
    std::string update_target;  // the file an update replaces instead of the program
    // Where the HTTP client's connections to a host go instead ("host:port:address:port").
    std::vector<std::string> connect_to;
};

}  // namespace vellicor::shell
