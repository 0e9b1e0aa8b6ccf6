// "fs": text files the user picked in a file dialog.
#include <algorithm>
#include <cstdint>

#include "shell/plugins/fs_files.h"
#include "shell/plugins/plugin_set.h"

namespace vellicor::shell {
namespace {

// "maxBytes", when given, narrows the bound of a read for what the page can take in.
std::size_t read_limit(const Invocation &call) {
    // Absent or null leaves the full bound in place. Negative numbers, fractions and texts are
    // refused, not rounded.
    const auto it = call.args.find("maxBytes");
    if (it == call.args.end() || it->is_null()) return kTextFileLimit;
    if (!it->is_number_unsigned()) throw argument_error(call, "maxBytes", "expected a byte count");
    // Compared in 64 bits before the cast, so a huge value cannot wrap to a small one where size_t
    // is narrower. 1000 stays 1000, and 100 MiB becomes 64 MiB.
    return static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kTextFileLimit));
}

class FsPlugin : public Plugin {
public:
    std::string name() const override { return "fs"; }
    void init(App &, const nlohmann::json &) override {}

    bool handle(App &, const std::string &command, Invocation &call) override {
        if (command == "exists") {
            // The captures are evaluated here, before the job is handed over, so a bad argument
            // throws out of handle. The job holds its own copy of the path and does the disk
            // access.
            answer_from_pool(call, [path = arg_text(call, "path")](const AbortFlag &) {
                return nlohmann::ordered_json(fs_exists(shared_fs_scope(), path));
            });
        } else if (command == "read_text_file") {
            answer_from_pool(call, [path = arg_text(call, "path"), max = read_limit(call)](const AbortFlag &) {
                return nlohmann::ordered_json(fs_read_text(shared_fs_scope(), path, max));
            });
        } else if (command == "write_text_file") {
            answer_from_pool(call, [path = arg_text(call, "path"), text = arg_text(call, "text")](const AbortFlag &) {
                fs_write_text(shared_fs_scope(), path, text);
                // A default-built value is JSON null: a write that worked has nothing to report.
                return nlohmann::ordered_json();
            });
        } else {
            return false;
        }
        return true;
    }
};

// "persisted-scope": what the user picked stays reachable after a restart.
class PersistedScopePlugin : public Plugin {
public:
    std::string name() const override { return "persisted-scope"; }
    void init(App &app, const nlohmann::json &) override {
        // Works on the same shared scope that the dialogs grant into and the "fs" commands check
        // against.
        shared_fs_scope().persist_to(std::filesystem::path(app.data_dir()) / kScopeFileName);
    }
};

}  // namespace

std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<FsPlugin>(); }
std::unique_ptr<Plugin> make_persisted_scope_plugin() { return std::make_unique<PersistedScopePlugin>(); }

}  // namespace vellicor::shell
