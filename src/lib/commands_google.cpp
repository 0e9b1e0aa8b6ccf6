// The Google sign-in's loopback listener and the page's Google settings.
#include "lib/commands_google.h"

#include "google/google_auth.h"
#include "google/google_settings.h"
#include "shell/runtime.h"

namespace vellicor {

// Signing in takes two calls that share the GoogleAuth state. Start answers with a port number,
// and wait takes the listener out of that state and blocks on it in a pool thread.
void register_google_commands(std::map<std::string, CommandHandler, std::less<>> &m) {
    m["google_auth_start"] = [](shell::App &app, shell::Invocation &call) {
        auto result = google::google_auth_start(app.state<google::GoogleAuth>());
        if (auto *port = std::get_if<int>(&result)) {
            call.reply->resolve(*port);
        } else {
            call.reply->reject(std::get<std::string>(result));
        }
    };
    m["google_auth_wait"] = [](shell::App &app, shell::Invocation &call) {
        const std::string expected = shell::arg_text(call, "expectedState");
        // Taken on the calling thread, before any task is queued, so a wait with no listener is
        // answered at once and occupies no pool thread.
        auto listener = google::take_listener(app.state<google::GoogleAuth>());
        if (!listener) return call.reply->reject("io");
        const google::WaitLimits limits;
        // The shared pointer keeps the closure copyable, which std::function demands, and lets the
        // non-mutable lambda still move the socket out through it.
        auto socket = std::make_shared<google::ListenerSocket>(std::move(*listener));
        shell::Runtime::shared().spawn_blocking([call, socket, expected, limits](const shell::AbortFlag &) {
            try {
                const auto result = google::wait_for_redirect(std::move(*socket), expected, limits);
                if (result.ok) {
                    call.reply->resolve(result.text);
                } else {
                    call.reply->reject(result.text);
                }
            } catch (...) {
                // Whatever is thrown while waiting ends as the same "io" text, so the page's call
                // still gets its answer.
                call.reply->reject("io");
            }
        });
    };
    m["google_auth_config"] = [](shell::App &, shell::Invocation &call) {
        call.reply->resolve(google::settings_json(google::current_settings()));
    };
}

}  // namespace vellicor
