/*
 * Turns a plugin's name into its object, through the plugin's own factory or, for a listed name
 * without one, a plain object that reports its name and does nothing in init.
 */
#include "shell/plugins.h"

#include <stdexcept>

#include "shell/global_shortcut.h"
#include "shell/plugins/plugin_set.h"

namespace vellicor::shell {
namespace {

class BasicPlugin : public Plugin {
public:
    explicit BasicPlugin(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    void init(App &, const nlohmann::json &) override {}

private:
    std::string name_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(const std::string &name) {
    if (name == "store") return make_store_plugin();
    if (name == "dialog") return make_dialog_plugin();
    if (name == "fs") return make_fs_plugin();
    if (name == "persisted-scope") return make_persisted_scope_plugin();
    if (name == "opener") return make_opener_plugin();
    if (name == "http") return make_http_plugin();
    if (name == "updater") return make_updater_plugin();
    if (name == "process") return make_process_plugin();
    if (name == "global-shortcut") return make_global_shortcut_plugin();
    // Reached by names that have no branch above. A name outside kPluginOrder throws, so a
    // misspelled plugin stops its construction instead of going missing unnoticed.
    for (const auto &known : kPluginOrder) {
        if (known == name) return std::make_unique<BasicPlugin>(name);
    }
    throw std::invalid_argument("unknown plugin " + name);
}

}  // namespace vellicor::shell
