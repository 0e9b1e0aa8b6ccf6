// The Google sign-in's loopback listener and the page's Google settings.
#include "google/commands_google.h"

#include "core/command_error.h"
#include "google/google_auth.h"
#include "google/google_settings.h"

namespace vellicor {
namespace {

// The sign-in's failures come as their codes, each of them also the message the page has always had.
CommandError auth_failure(const std::string &code) {
    // Three codes have a kind of their own; "io" and any other code become Io, with the code still
    // kept as the message. So "state" gives State with the message "state".
    if (code == "denied") return {ErrorKind::Denied, code};
    if (code == "state") return {ErrorKind::State, code};
    if (code == "timeout") return {ErrorKind::Timeout, code};
    return {ErrorKind::Io, code};
}

}  // namespace

// Start and wait are separate calls that meet in the managed GoogleAuth state: the first answers
// with a port, the second takes a listener out of that state.
CommandRows google_commands() {
    using R = RunsOn;
    using F = FailureForm;
    return {
        command("google_auth_start", args(), R::Inline, F::CommandError,
                [](shell::App &app, shell::Invocation &call) {
                    auto result = google::google_auth_start(app.state<google::GoogleAuth>());
                    // The result holds either the port or a failure code, so the string
                    // alternative is certain in the else branch.
                    if (auto *port = std::get_if<int>(&result)) {
                        call.reply->resolve(*port);
                    } else {
                        call.reply->reject(error_payload(auth_failure(std::get<std::string>(result))));
                    }
                }),
        // The wait for the browser's redirect may take minutes of the user's time.
        command("google_auth_wait", args(text("expectedState")), R::BlockingPool, F::CommandError,
                [](shell::App &app, shell::Invocation &call, const std::string &expected) {
                    auto listener = google::take_listener(app.state<google::GoogleAuth>());
                    // With no listener to take, the call fails at once instead of waiting.
                    if (!listener) return call.reply->reject(error_payload(auth_failure("io")));
                    try {
                        const auto result = google::wait_for_redirect(std::move(*listener), expected, {});
                        if (result.ok) {
                            call.reply->resolve(result.text);
                        } else {
                            call.reply->reject(error_payload(auth_failure(result.text)));
                        }
                    } catch (...) {
                        // Without this, an exception would reach the runner, which answers with
                        // plain text, while this row promises the record of kind and message.
                        call.reply->reject(error_payload(auth_failure("io")));
                    }
                }),
        command("google_auth_config", args(), R::Inline, F::Text,
                [](shell::App &app, shell::Invocation &call) {
                    // The settings are read at the time of the call, so values replaced during
                    // start-up are the ones the page gets.
                    call.reply->resolve(google::settings_json(app.state<google::GoogleAuth>().settings));
                }),
    };
}

}  // namespace vellicor
