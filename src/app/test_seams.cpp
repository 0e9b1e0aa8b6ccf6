/*
 * Turns environment variables into test settings and puts them into the parts that start-up is
 * about to build. The environment is read in one pass into a plain value, which is then applied,
 * so reading has no effect on the parts. Some settings replace data at once; others are wrapped in
 * callbacks that run later, after the setup hook, at an engine load or while the context is built.
 * Those callbacks hold copies, because the settings value is a temporary that is gone once
 * start-up's call returns.
 */
#include "app/test_seams.h"

#include <cxxabi.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "shell/plugins/http_fetch.h"
#include "shell/plugins/scripted_hooks.h"
#include "speech/transcribe.h"
#include "vellicor_config_data.h"

namespace vellicor {
namespace {

// Set, even when empty.
std::optional<std::string> variable(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Set and not empty; else empty.
std::string text(const char *name) { return variable(name).value_or(""); }

// Start-up tests read what the process looks like once the setup hook has run.
void write_startup_report(shell::App &app, const std::string &path) {
    nlohmann::ordered_json report;
    for (const char *label : {"main", "quick"}) {
        shell::Window *w = app.window(label);
        // A window that does not exist is left out; with neither present the report has no
        // "windows" member at all.
        if (!w) continue;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->gtk_window()), &width, &height);
        report["windows"].push_back({{"label", label},
                                     {"visible", w->is_visible()},
                                     {"title", gtk_window_get_title(GTK_WINDOW(w->gtk_window()))},
                                     {"width", width},
                                     {"height", height}});
    }
    for (const auto &type : app.states().order()) {
        int status = 0;
        // The demangled name is allocated with malloc, hence the free below; on failure it is
        // null, which free accepts, and the raw name is reported.
        char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
        report["states"].push_back(status == 0 ? name : type.name());
        std::free(name);
    }
    report["plugins"] = app.plugin_names();
    report["services"] = app.service_names();
    for (int fd = 0; fd <= 2; ++fd) {
        char buf[256] = {};
        // A closed descriptor makes readlink fail and is reported as an empty string, so the list
        // always has three entries whose positions are the descriptor numbers.
        const auto n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
        report["fds"].push_back(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "");
    }
    struct sigaction sa {};
    // With a null new action this only queries the current handler.
    sigaction(SIGPIPE, nullptr, &sa);
    report["sigpipe_ignored"] = sa.sa_handler == SIG_IGN;
    // The temporary stream closes the file at the end of this statement, before the rename. A test
    // waiting for the path therefore never sees a half-written report.
    std::ofstream(path + ".tmp") << report.dump();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

TestSeams test_seams_from_environment() {
    TestSeams s;
    // Set but empty differs from unset here: it gives an empty list, while unset leaves the option
    // without a value.
    if (const auto names = variable("VELLICOR_TEST_TRAY_LIBRARIES")) {
        // Separated by ":"; a missing one stands for none.
        auto &libraries = s.shell.tray_libraries.emplace();
        std::size_t from = 0;
        // Empty pieces are skipped. For "a.so::b.so" (10 bytes) the rounds cover 0 to 4, 5 to 5
        // and 6 to 10, giving a.so and b.so; from then becomes 11 and the loop ends.
        while (from <= names->size()) {
            const auto to = std::min(names->find(':', from), names->size());
            if (to > from) libraries.push_back(names->substr(from, to - from));
            from = to + 1;
        }
    }
    s.shell.command = shell::test_commands();
    if (auto log = text("VELLICOR_TEST_RESTART_LOG"); !log.empty()) s.shell.restart = shell::logged_restart(log);
    auto answers = text("VELLICOR_TEST_DIALOG_ANSWERS"), dialog_log = text("VELLICOR_TEST_DIALOG_LOG");
    // Either variable alone is enough to script the dialogs; the other is then passed empty.
    if (!answers.empty() || !dialog_log.empty()) s.shell.dialog = shell::scripted_dialogs(answers, dialog_log);
    if (auto log = text("VELLICOR_TEST_OPENER_LOG"); !log.empty()) s.shell.open = shell::logged_opener(log);
    s.shell.update_pubkey = text("VELLICOR_TEST_UPDATE_PUBKEY");
    s.shell.update_target = text("VELLICOR_TEST_UPDATE_TARGET");
    s.extra_ca = variable("VELLICOR_TEST_CA");
    s.update_server = variable("VELLICOR_TEST_UPDATE_SERVER");
    // The base address alone decides whether the settings are replaced; the client values may be
    // empty.
    if (const auto base = text("VELLICOR_TEST_GOOGLE_BASE"); !base.empty()) {
        s.google = google::build_settings(text("VELLICOR_TEST_GOOGLE_CLIENT_ID"),
                                          text("VELLICOR_TEST_GOOGLE_CLIENT_SECRET"), base, base, base);
    }
    if (auto v = text("VELLICOR_TEST_SPEECH_FILE"); !v.empty()) s.speech_file = v;
    if (auto v = text("VELLICOR_TEST_SPEECH_BYTES"); !v.empty()) s.speech_bytes = std::strtoull(v.c_str(), nullptr, 10);
    s.speech_sha256 = variable("VELLICOR_TEST_SPEECH_SHA256");
    if (auto v = text("VELLICOR_TEST_SPEECH_URL"); !v.empty()) s.speech_url = v;
    if (auto v = text("VELLICOR_TEST_MIC_START_WAIT_MS"); !v.empty()) {
        s.mic_start_wait = std::chrono::milliseconds(std::strtol(v.c_str(), nullptr, 10));
    }
    s.engine_loads = text("VELLICOR_TEST_ENGINE_LOADS");
    s.report = variable("VELLICOR_TEST_REPORT");
    s.context_fault = text("VELLICOR_TEST_FAULT") == "context";
    s.http_scope = text("VELLICOR_TEST_HTTP_SCOPE");
    return s;
}

void apply_test_seams(const TestSeams &seams, const StartUpParts &parts) {
    // This replaces the whole set of hooks, so it must come before connect_to is filled in below,
    // or that entry would be lost.
    parts.options.test = seams.shell;
    if (seams.extra_ca) http::testing::set_extra_ca_file(*seams.extra_ca);
    // The update host's port 443 goes to the tests' server; the host as the configuration names it.
    if (seams.update_server) {
        // A server value of localhost:8443 gives the configured host followed by
        // ":443:localhost:8443".
        parts.options.test.connect_to = {config_data::app_config().updater.host + ":443:" + *seams.update_server};
    }
    if (seams.google) parts.google.settings = *seams.google;

    auto &model = parts.speech.model;
    if (seams.speech_file) model.file_name = *seams.speech_file;
    if (seams.speech_bytes) model.bytes = *seams.speech_bytes;
    if (seams.speech_sha256) model.sha256 = *seams.speech_sha256;
    if (seams.speech_url) model.url = *seams.speech_url;
    if (seams.mic_start_wait) parts.speech.start_wait = *seams.mic_start_wait;
    if (!seams.engine_loads.empty()) {
        // Copies of the callback share one counter, and it is atomic so that loads on different
        // threads are each counted. The file is truncated every time and holds just the latest
        // count: 1, then 2.
        parts.speech.on_engine_load = [file = seams.engine_loads, loads = std::make_shared<std::atomic<int>>(0)] {
            std::ofstream(file, std::ios::trunc) << ++*loads;
        };
    }

    if (seams.report) {
        // The hook set so far is captured before it is replaced, so it still runs first; if it
        // returns an error, no report is written.
        parts.setup = [report = *seams.report, setup = parts.setup](shell::App &app) {
            auto error = setup(app);
            if (!error) write_startup_report(app, report);
            return error;
        };
    }
    // Installed even when neither test setting is present, in which case it does nothing. A throw
    // here is caught on the context thread, leaves the job without a result and so ends start-up.
    parts.finish_context = [fault = seams.context_fault, extra = seams.http_scope](shell::AppContext &ctx) {
        if (fault) throw std::logic_error("injected fault while building the application context");
        // Lets the end-to-end tests reach their loopback server through the page's HTTP client.
        if (!extra.empty()) {
            for (auto &[id, scope] : ctx.permissions.command_scopes) scope.allow.emplace_back(extra);
        }
    };
}

void apply_start_up_seams(const StartUpParts &parts) { apply_test_seams(test_seams_from_environment(), parts); }

bool automation_requested(int argc, char **argv) {
    // Starts at 1 to pass over the program name; the switch must match exactly.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) return true;
    }
    return false;
}

}  // namespace vellicor
