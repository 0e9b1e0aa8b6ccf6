#include "app/run_app.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "ai/ai_state.h"
#include "app/app_context.h"
#include "app/dispatcher.h"
#include "app/start_up.h"
#include "google/google_auth.h"
#include "quick/quick_state.h"
#include "quick/quick_window.h"
#include "shell/fatal.h"
#include "shell/plugins.h"
#include "speech/speech_state.h"

extern const vellicor::shell::AssetCollection vellicor_assets;

namespace vellicor {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    const shell::AssetCollection *assets;
    std::function<void(shell::AppContext &)> finish;  // empty but in test builds
    std::optional<shell::AppContext> result;
};

void *context_thread_body(void *arg) {
    auto *job = static_cast<ContextJob *>(arg);
    try {
        shell::AppContext context = build_app_context(*job->assets);
        if (job->finish) job->finish(context);
        job->result = std::move(context);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vellicor: fault in thread 'app-context-builder': %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vellicor: fault in thread 'app-context-builder'\n");
    }
    return nullptr;
}

shell::AppContext build_context_on_thread(std::function<void(shell::AppContext &)> finish) {
    ContextJob job{&vellicor_assets, std::move(finish), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, context_thread_body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "app-context-bld");
    if (const int jrc = pthread_join(thread, nullptr); jrc != 0) {
        shell::fatal(std::string("failed to join the context thread: ") + std::strerror(jrc));
    }
    if (!job.result) shell::fatal("the generated application context failed during its creation", 101);
    return std::move(*job.result);
}

// Logout and shutdown end the application with SIGTERM: that is the main window's close request, so the
// page saves what was typed since its last save, and the window then closes for good even where closing
// it would only hide it (background running). A window whose page does not answer closes after the
// shell's answer time, as on any close request.
struct Termination {
    shell::App *app = nullptr;
    bool requested = false;
};

shell::WindowEventHandler ending_on_termination(const std::shared_ptr<Termination> &termination) {
    return [termination](shell::App &app, shell::WindowEvent &event) {
        quick::on_window_event(app, event);
        if (termination->requested && event.label == "main" && event.kind == shell::WindowEventKind::CloseRequested) {
            event.prevent_close = false;
        }
    };
}

void close_on_sigterm(const std::shared_ptr<Termination> &termination) {
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer data) -> gboolean {
            // Keys typed right before the signal may still wait at the display, and a window counts a key
            // only once it has been handed to its view: a round trip brings every one of them in, and the
            // close request waits behind their dispatch, as a window manager's request waits behind them.
            gdk_display_sync(gdk_display_get_default());
            g_idle_add(
                +[](gpointer data) -> gboolean {
                    auto *t = static_cast<Termination *>(data);
                    t->requested = true;
                    if (shell::Window *main = t->app->window("main")) {
                        main->close();
                    } else {
                        t->app->exit(0);
                    }
                    return G_SOURCE_REMOVE;
                },
                data);
            return G_SOURCE_CONTINUE;
        },
        termination.get());
}

}  // namespace

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one, since the lower ones are open by now.
        const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd) std::abort();
    }
    signal(SIGPIPE, SIG_IGN);
}

void run_app(const RunOptions &options) {
    shell::ShellOptions shell_options{options.automation};
    auto google_auth = std::make_shared<google::GoogleAuth>();
    auto speech_state = std::make_shared<speech::SpeechState>();
    shell::SetupHook setup = quick::create_quick_window;
    std::function<void(shell::AppContext &)> finish_context;
    apply_start_up_seams({shell_options, *google_auth, *speech_state, setup, finish_context});
    shell::Builder builder;
    builder.options(shell_options);
    for (const auto &name : shell::kPluginOrder) builder.plugin(shell::make_plugin(name));

    builder.manage(google_auth);
    builder.manage(std::make_shared<ai::AiState>());
    builder.manage(speech_state);
    builder.manage(std::make_shared<quick::QuickState>());

    builder.setup(std::move(setup));
    auto termination = std::make_shared<Termination>();
    builder.on_window_event(ending_on_termination(termination));
    builder.invoke_handler(dispatch_command);

    shell::AppContext context = build_context_on_thread(std::move(finish_context));

    std::unique_ptr<shell::App> app;
    try {
        app = builder.build(std::move(context));
    } catch (const std::exception &e) {
        shell::fatal(std::string("error while running the application: ") + e.what());
    }
    termination->app = app.get();
    close_on_sigterm(termination);
    const int code = app->run();
    std::fflush(stdout);
    // Windows and states are not torn down one by one; the system reclaims them.
    std::_Exit(code);
}

}  // namespace vellicor
