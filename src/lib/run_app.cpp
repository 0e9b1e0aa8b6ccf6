/*
 * Takes the process from its first descriptors to its exit code. prepare_process belongs before
 * any other code opens files, since it relies on the lowest free descriptor being handed out.
 * run_app then collects plugins, shared states and hooks in a builder, has the application context
 * made on a thread with a larger stack, builds the app from both and runs its loop. The states
 * registered here are the ones command handlers later fetch by type, and a failure on the way ends
 * in shell::fatal.
 */
#include "lib/run_app.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "ai/ai_state.h"
#include "google/google_auth.h"
#include "lib/dispatcher.h"
#include "lib/app_context.h"
#include "quick/quick_state.h"
#include "quick/quick_window.h"
#include "shell/fatal.h"
#include "shell/plugins.h"
#include "shell/plugins/http_fetch.h"
#include "speech/speech_state.h"

#ifdef VELLICOR_TESTING
#include <cxxabi.h>
#include <gtk/gtk.h>

#include <fstream>
#include <nlohmann/json.hpp>
#endif

// Declared outside the namespace, since inside it the name would mean a different symbol. The
// extern is needed because a const object otherwise has internal linkage.
extern const vellicor::shell::AssetCollection vellicor_assets;

namespace vellicor {
namespace {

// 8388608 bytes. The message for a failed pthread_create spells out 8MiB, so the two must change
// together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Passed to the thread by pointer and kept on the starter's stack, which works because the starter
// joins the thread before it returns. An empty result means the build failed.
struct ContextJob {
    const shell::AssetCollection *assets;
    std::optional<shell::AppContext> result;
};

void *context_thread_body(void *arg) {
    auto *job = static_cast<ContextJob *>(arg);
    // An exception leaving a thread's start function would terminate the process, so it is printed
    // here and the empty result carries the failure back.
    try {
        job->result = build_app_context(*job->assets);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vellicor: fault in thread 'app-context-builder': %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vellicor: fault in thread 'app-context-builder'\n");
    }
    return nullptr;
}

shell::AppContext build_context_on_thread() {
    ContextJob job{&vellicor_assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    // The pthread functions return their error code instead of setting errno, which is why
    // strerror gets rc.
    const int rc = pthread_create(&thread, &attr, context_thread_body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    // Linux allows 15 characters plus the terminator for a thread name. This one has exactly 15,
    // while the longer name in the messages above would be refused.
    pthread_setname_np(thread, "app-context-bld");
    // The join also makes the thread's write to the job visible here, so the result may be read
    // without a lock.
    if (const int jrc = pthread_join(thread, nullptr); jrc != 0) {
        shell::fatal(std::string("failed to join the context thread: ") + std::strerror(jrc));
    }
    if (!job.result) shell::fatal("the generated application context failed during its creation", 101);
    return std::move(*job.result);
}

#ifdef VELLICOR_TESTING
// Start-up tests read what the process looks like once the setup hook has run.
void write_startup_report(shell::App &app, const char *path) {
    nlohmann::ordered_json report;
    for (const char *label : {"main", "quick"}) {
        shell::Window *w = app.window(label);
        // A window that does not exist is left out of the report instead of being listed as
        // hidden.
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
        // Demangling returns a malloc'd buffer, or null on failure. The report copies the text
        // before the free, and freeing null does nothing.
        char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
        report["states"].push_back(status == 0 ? name : type.name());
        std::free(name);
    }
    report["plugins"] = app.plugin_names();
    report["services"] = app.service_names();
    for (int fd = 0; fd <= 2; ++fd) {
        char buf[256] = {};
        // readlink writes no terminator and may fail, so the length decides: a closed descriptor
        // gives an empty string.
        const auto n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
        report["fds"].push_back(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "");
    }
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    report["sigpipe_ignored"] = sa.sa_handler == SIG_IGN;
    // Written under a temporary name and then renamed, so a waiting test never reads half a
    // report. The unnamed stream closes at the end of this statement, before the rename.
    std::ofstream(std::string(path) + ".tmp") << report.dump();
    std::rename((std::string(path) + ".tmp").c_str(), path);
}
#endif

}  // namespace

void prepare_process() {
    // Goes upwards so that every lower descriptor is open when one is filled. With only 1 closed,
    // open returns 1. If another number came back, the standard streams could not be relied on and
    // the process aborts.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one, since the lower ones are open by now.
        const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd) std::abort();
    }
    // Writing to a pipe or socket whose other end is closed now fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
}

void run_app(const RunOptions &options) {
#ifdef VELLICOR_TESTING
    // The end-to-end tests' loopback servers: a further trust anchor, and the update host's stand-in.
    if (const char *ca = std::getenv("VELLICOR_TEST_CA")) shell::testing::set_extra_ca_file(ca);
    if (const char *server = std::getenv("VELLICOR_TEST_UPDATE_SERVER")) shell::testing::set_update_server(server);
#endif
    shell::Builder builder;
    builder.options(shell::ShellOptions{options.automation});
    // Plugins are added in the order kPluginOrder lists them.
    for (const auto &name : shell::kPluginOrder) builder.plugin(shell::make_plugin(name));

    // The states are registered before the app is built, because the setup hook and the handlers
    // reach them through the app.
    builder.manage(std::make_shared<google::GoogleAuth>());
    builder.manage(std::make_shared<ai::AiState>());
    builder.manage(std::make_shared<speech::SpeechState>());
    builder.manage(std::make_shared<quick::QuickState>());

#ifdef VELLICOR_TESTING
    if (const char *report = std::getenv("VELLICOR_TEST_REPORT")) {
        builder.setup([report](shell::App &app) {
            auto error = quick::create_quick_window(app);
            // The report is written only once the quick window exists. An error goes back to the
            // builder just as it would without the report.
            if (!error) write_startup_report(app, report);
            return error;
        });
    } else {
        builder.setup(quick::create_quick_window);
    }
#else
    builder.setup(quick::create_quick_window);
#endif
    builder.on_window_event(quick::on_window_event);
    // dispatch_command returns false for a name it has no row for, which tells the shell that the
    // call was not answered here.
    builder.invoke_handler(dispatch_command);

    shell::AppContext context = build_context_on_thread();

    std::unique_ptr<shell::App> app;
    try {
        app = builder.build(std::move(context));
    } catch (const std::exception &e) {
        shell::fatal(std::string("error while running the application: ") + e.what());
    }
    const int code = app->run();
    // _Exit flushes no stdio buffers, so pending output has to be written first. It also skips
    // destructors, so pool tasks that still hold a reference to the app never see it destroyed.
    std::fflush(stdout);
    // Windows and states are not torn down one by one; the system reclaims them.
    std::_Exit(code);
}

}  // namespace vellicor
