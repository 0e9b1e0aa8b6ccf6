#pragma once
// The web-view shell over WebKitGTK: windows, the asset scheme, plugins, managed states and the event
// loop. Everything here runs on the GTK main thread unless said otherwise.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/invoke.h"
#include "shell/permissions.h"
#include "shell/state_registry.h"
#include "shell/test_hooks.h"
#include "shell/tray.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _GdkPixbuf GdkPixbuf;

namespace vellicor::shell {

inline constexpr const char *kAssetScheme = "vellicor";
inline constexpr const char *kAssetOrigin = "vellicor://localhost";
// Sent to a window's page when the user asks to close it and the page listens for it, with the number of
// key events ("keys") the window's web view was given since its page was committed. The page answers
// by destroying the window or with "plugin:window|keep_open"; a page that does not answer in time is
// closed all the same, so a stuck page never traps the user.
inline constexpr const char *kCloseRequestedEvent = "window://close-requested";
inline constexpr unsigned kCloseAnswerSeconds = 8;

// Everything start-up builds before the shell exists (configuration, assets, permission tables).
struct AppContext {
    config::AppConfig config;
    std::unique_ptr<AssetResolver> assets;
    config::PermissionTables permissions;
};

class App;

// Whether the caller runs on the thread that built the shell (the GTK main thread).
bool on_main_thread();

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called once when the shell is built, with the plugin's section of the configuration (null when
    // it has none). Throwing fails the start-up.
    virtual void init(App &app, const nlohmann::json &section) = 0;
    // Called on the main thread for "plugin:NAME|COMMAND" once the permission check has passed. Answers
    // the call (now or later) and returns true, or returns false for a command it does not have.
    virtual bool handle(App &app, const std::string &command, Invocation &call) {
        (void)app;
        (void)command;
        (void)call;
        return false;
    }
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed };

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
    bool prevent_close = false;  // only read for CloseRequested
};

class Window {
public:
    Window(App &app, const config::WindowConfig &cfg);
    ~Window();
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    const std::string &label() const { return label_; }
    GtkWidget *gtk_window() const { return window_; }
    WebKitWebView *web_view() const { return view_; }

    void show();
    void hide();
    void focus();
    void unminimize();
    void center();
    void close();  // asks; the window-event handler may prevent it
    void destroy();
    bool is_visible() const;
    // Key events from the display that the web view was given since its page was committed.
    std::uint64_t key_events() const { return key_events_; }
    void count_key_event() { ++key_events_; }
    void reset_key_events() { key_events_ = 0; }

    App &app() const { return app_; }
    void detach();             // the GTK window is gone; called from its destroy signal
    void load_pending_page();  // the deferred page, at the window's first mapping
    // False from the moment the window is gone; replies check it before they touch the page.
    std::shared_ptr<const std::atomic<bool>> alive() const { return alive_; }

private:
    App &app_;
    std::string label_;
    GtkWidget *window_ = nullptr;
    WebKitWebView *view_ = nullptr;
    std::string pending_url_;  // a page not loaded yet (load_when_shown)
    std::uint64_t key_events_ = 0;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

using SetupHook = std::function<std::optional<std::string>(App &)>;  // an error text ends start-up
// The application's command handler: answers the call and returns true, or returns false (leaving the
// call unanswered) for a name that is not its own.
using CommandHandler = std::function<bool(App &, Invocation &)>;
using WindowEventHandler = std::function<void(App &, WindowEvent &)>;

struct ShellOptions {
    bool automation = false;  // WebDriver may drive the web views (test builds only)
    TestHooks test;
};

class Builder {
public:
    Builder();
    Builder &plugin(std::unique_ptr<Plugin> plugin);
    template <typename T>
    Builder &manage(std::shared_ptr<T> state) {
        states_->manage(std::move(state));
        return *this;
    }
    Builder &setup(SetupHook hook);
    Builder &on_window_event(WindowEventHandler handler);
    Builder &invoke_handler(CommandHandler handler);
    Builder &options(ShellOptions options);

    // Fails (throws) when the windowing cannot start or a plugin's initialisation fails.
    std::unique_ptr<App> build(AppContext context);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::unique_ptr<StateRegistry> states_;
    SetupHook setup_;
    WindowEventHandler window_events_;
    CommandHandler commands_;
    ShellOptions options_;
};

class App {
public:
    ~App();
    App(const App &) = delete;
    App &operator=(const App &) = delete;

    // Runs the event loop on the calling (main) thread; answers the exit code.
    int run();
    void exit(int code);

    Window *window(const std::string &label);
    Window &create_window(const config::WindowConfig &cfg);

    const AppContext &context() const { return context_; }
    const StateRegistry &states() const { return *states_; }
    template <typename T>
    T &state() const {
        return states_->get<T>();
    }
    const std::vector<std::string> &service_names() const { return services_; }
    const std::vector<std::string> &plugin_names() const { return plugin_names_; }
    const ShellOptions &options() const { return options_; }

    // Turns a configured page ("index.html#quick") into the address the web view loads.
    static std::string page_url(const std::string &page);

    // Sends an event to every window that listens for it; from any thread, delivered in emit order.
    void emit(const std::string &event, const nlohmann::ordered_json &payload);
    void emit_to(const std::string &label, const std::string &event, const nlohmann::ordered_json &payload);

    Plugin *plugin(const std::string &name) const;
    // The tray and menu service.
    Trays &trays();
    TestHooks &test_hooks() { return options_.test; }
    // Tests only (an inline never called in the program, so not in it).
    std::unique_ptr<Trays> replace_trays_for_test(std::unique_ptr<Trays> replacement) {
        trays();
        std::swap(replacement, trays_);
        return replacement;
    }
    // The application's default window icon (a new reference), or null when it has none.
    GdkPixbuf *default_window_icon() const;
    PermissionChecker &permissions() const { return *permissions_; }
    const std::string &run_key() const { return run_key_; }
    std::string data_dir() const;

    // Internal: a message from a window's page, the event listeners, the web context every window
    // shares, and the window-event path.
    void handle_message(Window &window, std::string message, std::shared_ptr<Reply> reply);
    void page_reset(const std::string &label);
    WebKitWebContext *web_context() const { return web_context_; }
    WebKitSettings *web_settings() const { return web_settings_; }
    void dispatch_window_event(WindowEvent &event);
    // The user asked to close the window; true keeps it open (for now).
    bool close_requested(Window &window);
    // The page answered a close request by keeping its window open.
    void close_answered(const std::string &label);
    void forget_window(const std::string &label);

private:
    friend class Builder;
    App(AppContext context, std::unique_ptr<StateRegistry> states, ShellOptions options);
    void on_ready();
    void set_up_web_context();

    AppContext context_;
    std::unique_ptr<StateRegistry> states_;
    ShellOptions options_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::vector<std::string> plugin_names_;
    std::vector<std::string> services_;
    SetupHook setup_;
    WindowEventHandler window_events_;
    CommandHandler commands_;
    bool handle_core_service(const std::string &service, const std::string &command, Invocation &call);
    // The messages of the pages, handled in the order they came; a big one is read off the main thread.
    struct Incoming;
    struct Intake;
    std::shared_ptr<Intake> intake_;
    void take_messages();
    void dispatch_message(Incoming &in);
    void deliver_event(const std::string *only_label, const std::string &event, const std::string &payload);
    std::unique_ptr<PermissionChecker> permissions_;
    std::string run_key_;
    std::map<std::string, std::set<std::string>> listeners_;  // window label → event names
    std::map<std::string, unsigned> close_pending_;           // window label → timer that closes an unanswering page
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::unique_ptr<Trays> trays_;
    WebKitWebContext *web_context_ = nullptr;
    WebKitSettings *web_settings_ = nullptr;  // one set for every view
    int exit_code_ = 0;
    bool running_ = false;
};

}  // namespace vellicor::shell
