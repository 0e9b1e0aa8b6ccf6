// "updater": checks the release manifest of the configured endpoint and installs its signed package over
// the running program. The endpoint and the key come from the configuration only.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "shell/plugins/plugin_set.h"
#include "shell/plugins/updater.h"

namespace vellicor::shell {
namespace {

// Each endpoint tried gets this time for itself, so a check with three endpoints may take 90
// seconds.
constexpr auto kDefaultCheckTimeout = std::chrono::seconds(30);

constexpr std::size_t kOffersKept = 8;

// One offer and, once downloaded, its package. A running job shares ownership, so dropping the
// entry from the offers does not delete a package the job is still using.
struct Pending {
    UpdateOffer offer;
    std::unique_ptr<VerifiedPackage> package;  // under the plugin's install mutex
};

// Numbers the offers and finds them again by that number. It locks itself because checks add from
// the pool while handle looks up.
class Offers {
public:
    std::string add(UpdateOffer offer) {
        std::lock_guard lock(mutex_);
        // Numbers start at 1 and are not reused while the process runs, so an old rid finds
        // nothing rather than another update: the ninth offer drops "1".
        const std::string rid = std::to_string(++last_);
        auto pending = std::make_shared<Pending>();
        pending->offer = std::move(offer);
        offers_[rid] = std::move(pending);
        // Each check makes an offer; only the newest few can still be installed.
        while (offers_.size() > kOffersKept) offers_.erase(oldest());
        return rid;
    }
    std::shared_ptr<Pending> find(const std::string &rid) {
        std::lock_guard lock(mutex_);
        const auto it = offers_.find(rid);
        return it == offers_.end() ? nullptr : it->second;
    }

private:
    // Needs mutex_ held and at least one entry. The map sorts its keys as text, with "10" before
    // "9", so begin() could be a newer offer; the keys are compared as numbers instead.
    std::map<std::string, std::shared_ptr<Pending>>::iterator oldest() {
        return std::min_element(offers_.begin(), offers_.end(), [](const auto &a, const auto &b) {
            return std::stoull(a.first) < std::stoull(b.first);
        });
    }
    std::mutex mutex_;
    unsigned long long last_ = 0;
    std::map<std::string, std::shared_ptr<Pending>> offers_;
};

// Accepts "3" and 3 alike, both as the key "3"; a negative or fractional number is refused.
std::string rid_of(const Invocation &call) {
    const auto it = call.args.find("rid");
    if (it != call.args.end() && it->is_string()) return it->get<std::string>();
    if (it != call.args.end() && it->is_number_unsigned()) return it->dump();
    throw argument_error(call, "rid", "command " + call.command + " missing required key rid");
}

// Missing or null means the default. Otherwise the number must be above 0 and at most one hour,
// and its fraction is dropped: 1500.7 gives 1500 ms.
std::chrono::milliseconds timeout_of(const Invocation &call) {
    const auto it = call.args.find("timeout");
    if (it == call.args.end() || it->is_null()) return kDefaultCheckTimeout;
    if (!it->is_number() || it->get<double>() <= 0 || it->get<double>() > 3'600'000) {
        throw argument_error(call, "timeout", "expected a number of milliseconds");
    }
    return std::chrono::milliseconds(static_cast<long long>(it->get<double>()));
}

// The updater's events for one offer, as the page's client adds them up.
DownloadEvents events_for(App &app, const std::string &event) {
    // The event name is copied into each callback because the caller's text is a temporary; app is
    // held by reference and must outlive the download.
    DownloadEvents e;
    e.started = [&app, event](std::optional<std::uint64_t> length) {
        nlohmann::ordered_json data;
        data["contentLength"] = length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json(nullptr);
        app.emit(event, {{"event", "Started"}, {"data", data}});
    };
    e.progress = [&app, event](std::size_t n) {
        app.emit(event, {{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
    e.finished = [&app, event] { app.emit(event, {{"event", "Finished"}}); };
    return e;
}

// init fills the configuration fields, and the pool's jobs then read them without a lock; offers_
// guards itself and install_mutex_ guards the packages. The jobs hold a bare this, so the plugin
// must outlive them.
class UpdaterPlugin : public Plugin {
public:
    std::string name() const override { return "updater"; }

    void init(App &app, const nlohmann::json &section) override {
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
        std::string pubkey = key.get<std::string>();
        // Looked up at start, while the link still names this program's file: once an update has
        // been renamed over it, /proc/self/exe refers to the deleted old file.
        target_ = running_program_path();
        // The hooks replace the configured key and the path when set, yet the configuration must
        // still hold a key, as that was tested above.
        if (const auto &v = app.test_hooks().update_pubkey; !v.empty()) pubkey = v;
        if (const auto &v = app.test_hooks().update_target; !v.empty()) target_ = v;
        connect_to_ = app.test_hooks().connect_to;
        key_ = minisign::parse_public_key(pubkey);
        current_ = config::parse_semver(app.context().config.version);
    }

    bool handle(App &app, const std::string &command, Invocation &call) override {
        if (command == "check") {
            const auto timeout = timeout_of(call);
            answer_from_stream_pool(call, [this, timeout](const AbortFlag &abort) -> nlohmann::ordered_json {
                const auto cancelled = [&] { return abort.aborted(); };
                std::string failure;
                // Endpoints are tried in order until one answers, and "nothing newer" is an answer
                // too, sent as null. An error moves on to the next, so the page gets the last
                // failure's text; init refuses an empty list, so there is one.
                for (const auto &endpoint : endpoints_) {
                    try {
                        const auto offer = fetch_update(endpoint, current_, timeout, cancelled, connect_to_);
                        if (!offer) return nullptr;
                        nlohmann::ordered_json out;
                        out["rid"] = offers_.add(*offer);
                        out["currentVersion"] = config_version_text();
                        out["version"] = offer->version;
                        const auto text_or_null = [](const std::string &s) {
                            return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
                        };
                        out["date"] = text_or_null(offer->date);
                        out["notes"] = text_or_null(offer->notes);
                        return out;
                    } catch (const std::exception &e) {
                        failure = e.what();
                    }
                }
                throw std::runtime_error(failure);
            });
            return true;
        }
        const bool fetches = command == "download" || command == "download_and_install";
        const bool installs = command == "install" || command == "download_and_install";
        if (!fetches && !installs) return false;
        const std::string rid = rid_of(call);
        auto pending = offers_.find(rid);
        if (!pending) {
            call.reply->fail(FailureKind::NotFound, "no update with the rid " + rid + " was offered");
            return true;
        }
        answer_from_stream_pool(call, [this, &app, pending, rid, fetches, installs](const AbortFlag &abort) {
            // One download or installation at a time: they all end at the same program file.
            std::lock_guard lock(install_mutex_);
            if (fetches) {
                // The old package goes first, deleting its file; if the new download then fails, a
                // later install finds no package rather than a stale one.
                pending->package.reset();
                pending->package = std::make_unique<VerifiedPackage>(download_package(
                    pending->offer, key_, target_, events_for(app, "updater://" + rid), [&] { return abort.aborted(); },
                    connect_to_));
            }
            if (installs) {
                if (!pending->package) throw Failure(FailureKind::NotFound, "the update has not been downloaded");
                // Taken out of the entry, so its file is deleted after one attempt, successful or
                // not, and another install needs a new download.
                const auto package = std::move(pending->package);
                install_package(*package, target_);
            }
            return nullptr;
        });
        return true;
    }

private:
    // Rebuilt from the parsed parts, such as 1.4.0 or 1.4.0-rc.1.
    std::string config_version_text() const {
        return std::to_string(current_.major) + "." + std::to_string(current_.minor) + "." +
               std::to_string(current_.patch) + (current_.pre.empty() ? "" : "-" + current_.pre);
    }

    std::vector<std::string> endpoints_;
    minisign::PublicKey key_;
    config::SemVer current_;
    std::filesystem::path target_;
    std::vector<std::string> connect_to_;
    Offers offers_;
    std::mutex install_mutex_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace vellicor::shell
