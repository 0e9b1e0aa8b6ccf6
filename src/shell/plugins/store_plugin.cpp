// "store": the page's key-value store files in the data folder.
#include <memory>

#include "shell/plugins/plugin_set.h"
#include "shell/plugins/store_files.h"

namespace vellicor::shell {
namespace {

class StorePlugin : public Plugin {
public:
    std::string name() const override { return "store"; }
    void init(App &app, const nlohmann::json &) override { files_ = std::make_shared<StoreFiles>(app.data_dir()); }

    bool handle(App &, const std::string &command, Invocation &call) override {
        if (!files_ || !files_->has_command(command)) return false;
        if (StoreFiles::touches_disk(command) && !StoreFiles::keeps_a_part(command, call)) {
            // The arguments move to the pool: a save's text can be hundreds of megabytes, not to be copied here.
            auto taken = std::make_shared<const Invocation>(
                Invocation{call.command, std::move(call.args), call.window, call.reply});
            answer_from_pool(
                *taken, [files = files_, command, taken](const AbortFlag &) { return files->run(command, *taken); });
        } else {
            // Memory only once loaded (or a part of a text kept), and in the order the page sent them.
            call.reply->resolve(files_->run(command, call));
        }
        return true;
    }

private:
    std::shared_ptr<StoreFiles> files_;
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace vellicor::shell
