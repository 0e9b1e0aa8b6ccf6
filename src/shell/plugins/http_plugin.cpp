// "http": the page's requests to the addresses of the HTTP scope.
#include <atomic>
#include <map>
#include <mutex>

#include "shell/plugins/http_fetch.h"
#include "shell/plugins/plugin_set.h"

namespace vellicor::shell {
namespace {

// Running fetches by the page's request id, so that fetch_cancel can reach them.
class RunningFetches {
public:
    // Gives a new flag, or null when the id is already in use; the running fetch then keeps its
    // own flag.
    std::shared_ptr<std::atomic<bool>> add(const std::string &rid) {
        std::lock_guard lock(mutex_);
        auto &slot = running_[rid];
        if (slot) return nullptr;
        slot = std::make_shared<std::atomic<bool>>(false);
        return slot;
    }
    void remove(const std::string &rid, const std::shared_ptr<std::atomic<bool>> &flag) {
        std::lock_guard lock(mutex_);
        const auto it = running_.find(rid);
        // The flag is compared as well as the id, so a caller can remove only its own entry.
        if (it != running_.end() && it->second == flag) running_.erase(it);
    }
    void cancel(const std::string &rid) {
        std::lock_guard lock(mutex_);
        const auto it = running_.find(rid);
        // An unknown id is ignored, since the fetch may have ended already. Setting the flag does
        // not wait: the fetch notices it the next time it asks whether it is cancelled.
        if (it != running_.end()) it->second->store(true);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> running_;
};

std::optional<std::string> rid_argument(const Invocation &call, bool required) {
    const auto it = call.args.find("rid");
    if (it == call.args.end() || it->is_null()) {
        if (required) throw argument_error(call, "rid", "command " + call.command + " missing required key rid");
        return std::nullopt;
    }
    if (it->is_string()) return it->get<std::string>();
    // An integer becomes its decimal text, so 7 and "7" name the same fetch.
    if (it->is_number_integer()) return it->dump();
    throw argument_error(call, "rid", "expected a text or an integer");
}

class HttpPlugin : public Plugin {
public:
    std::string name() const override { return "http"; }
    void init(App &, const nlohmann::json &) override {}

    bool handle(App &app, const std::string &command, Invocation &call) override {
        if (command == "fetch_cancel") {
            // With required set, a missing rid throws, so the optional always holds a value here.
            running_->cancel(*rid_argument(call, true));
            call.reply->resolve(nullptr);
            return true;
        }
        if (command != "fetch") return false;

        FetchRequest request = fetch_request(call);
        request.connect_to = app.test_hooks().connect_to;
        const auto scope = app.permissions().scope_for("plugin:http|fetch").value_or(config::UrlScope{});
        const auto rid = rid_argument(call, false);
        // Without a rid this flag is never set, and only the abort flag can stop the fetch.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        if (rid) {
            // Registered before the job is handed over, so a cancel that arrives before the job
            // starts is still seen.
            flag = running_->add(*rid);
            if (!flag) {
                call.reply->fail(FailureKind::Busy, "a fetch with the rid " + *rid + " is already running");
                return true;
            }
        }
        answer_from_stream_pool(
            call, [running = running_, request = std::move(request), scope, rid, flag](const AbortFlag &abort) {
                // The destructor frees the id on a normal return and on an exception alike.
                // Without it a failed fetch would leave its rid busy.
                struct Done {
                    const std::shared_ptr<RunningFetches> &running;
                    const std::optional<std::string> &rid;
                    const std::shared_ptr<std::atomic<bool>> &flag;
                    ~Done() {
                        if (rid) running->remove(*rid, flag);
                    }
                } done{running, rid, flag};
                return to_json(fetch(request, scope, [&] { return flag->load() || abort.aborted(); }));
            });
        return true;
    }

private:
    // Shared with the jobs, which hold their own reference, so the registry still exists if a job
    // ends after the plugin is gone.
    std::shared_ptr<RunningFetches> running_ = std::make_shared<RunningFetches>();
};

}  // namespace

std::unique_ptr<Plugin> make_http_plugin() { return std::make_unique<HttpPlugin>(); }

}  // namespace vellicor::shell
