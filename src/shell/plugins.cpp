#include "shell/plugins.h"

#include "shell/global_shortcut.h"
#include "shell/plugins/plugin_set.h"

#include <stdexcept>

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

// The updater takes everything from the configuration; nothing is set in code.
class UpdaterPlugin : public Plugin {
public:
    std::string name() const override { return "updater"; }
    void init(App &, const nlohmann::json &section) override {
        if (!section.is_object()) throw std::invalid_argument("missing configuration");
        const auto &endpoints = section.value("endpoints", nlohmann::json());
        if (!endpoints.is_array() || endpoints.empty()) throw std::invalid_argument("no endpoints");
        for (const auto &e : endpoints) {
            if (!e.is_string() || !e.get<std::string>().starts_with("https://")) {
                throw std::invalid_argument("an endpoint is not an https address");
            }
        }
        const auto &key = section.value("pubkey", nlohmann::json());
        if (!key.is_string() || key.get<std::string>().empty()) throw std::invalid_argument("no public key");
        endpoints_ = endpoints.get<std::vector<std::string>>();
        pubkey_ = key.get<std::string>();
    }

private:
    std::vector<std::string> endpoints_;
    std::string pubkey_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(const std::string &name) {
    if (name == "store") return make_store_plugin();
    if (name == "dialog") return make_dialog_plugin();
    if (name == "fs") return make_fs_plugin();
    if (name == "persisted-scope") return make_persisted_scope_plugin();
    if (name == "opener") return make_opener_plugin();
    if (name == "http") return make_http_plugin();
    if (name == "updater") return std::make_unique<UpdaterPlugin>();
    if (name == "process") return make_process_plugin();
    if (name == "global-shortcut") return make_global_shortcut_plugin();
    for (const auto &known : kPluginOrder) {
        if (known == name) return std::make_unique<BasicPlugin>(name);
    }
    throw std::invalid_argument("unknown plugin " + name);
}

}  // namespace vellicor::shell
