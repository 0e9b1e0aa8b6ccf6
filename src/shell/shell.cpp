/*
 * Builds and runs the GTK application: Builder::build sets up GTK, the App, its web context and
 * the plugins, and App::run enters the main loop, where on_ready creates the configured windows
 * and calls the setup hook. Each Window joins a GTK window to a WebKit view whose pages come from
 * the embedded assets through serve_asset. GTK signals reach static handlers that get the Window
 * as their data and pass events on to the App. Closing goes through close_requested, which may
 * wait for the page; destruction ends in forget_window, which frees the Window later from an idle
 * callback.
 */
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "shell/fatal.h"
#include "shell/rendering.h"

namespace vellicor::shell {

WebKitUserContentManager *make_content_manager(Window &window);
std::string new_run_key();

namespace {

// Set in Builder::build; until then it equals no running thread's id, so on_main_thread() returns
// false everywhere.
std::thread::id g_main_thread;
// True while a key event from the display is being dispatched; the web view hands key events it did not
// use back to GTK later, and those are not counted again.
bool g_device_key = false;

void on_gdk_event(GdkEvent *event, gpointer) {
    const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
    // gtk_main_do_event runs the widget handlers before it returns, so on_view_key sees the flag
    // set just for the event being dispatched here.
    if (key) g_device_key = true;
    gtk_main_do_event(event);
    if (key) g_device_key = false;
}

const char *const kServices[] = {"path", "event", "window", "webview", "app", "resources", "image", "menu", "tray"};

std::string user_data_dir(const std::string &identifier) {
    return std::string(g_get_user_data_dir()) + "/" + identifier;
}

// Returns a new reference that the caller must release, or null when the configured icon does not
// have the expected size. The pixels are RGBA, 32 by 32, with rows of 32 * 4 = 128 bytes.
GdkPixbuf *default_icon_pixbuf(const config::AppConfig &config) {
    const auto &px = config.window_icon;
    if (px.size() != config::kIconBytes) return nullptr;
    // g_bytes_new copies the pixels and the pixbuf keeps its own reference to that copy, so the
    // icon does not depend on the config's buffer and the local reference can go at once.
    GBytes *bytes = g_bytes_new(px.data(), px.size());
    GdkPixbuf *pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    return pb;
}

// Answers one request for the asset scheme. Each path through here must finish the request exactly
// once, with an error or with a response, or the page would wait for it. A missing path is served
// as "/".
void serve_asset(WebKitURISchemeRequest *request, gpointer user_data) {
    auto *app = static_cast<App *>(user_data);
    const char *path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    try {
        asset = app->context().assets->serve(path ? path : "/");
    } catch (const std::exception &e) {
        // The exception is turned into a load error here because it must not travel through
        // WebKit's C code, which called this function.
        GError *err = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", e.what());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    if (!asset) {
        GError *err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The size is read before the move, which leaves asset->bytes empty.
    const gsize size = asset->bytes.size();
    // The bytes move to the heap because WebKit may read the stream after this function has
    // returned. The GBytes owns the vector through its free function, and the stream holds the
    // GBytes, so the vector goes when the stream does.
    auto *owned = new std::vector<unsigned char>(std::move(asset->bytes));
    GBytes *bytes = g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::vector<unsigned char> *>(p); }, owned);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    // fetch() does not see the content type set above; the header carries it too.
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (asset->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
    }
    // The response takes ownership of the headers, so they are not freed here, unlike the response
    // and the stream below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

WindowEvent send_event(Window *w, WindowEventKind kind) {
    WindowEvent ev{w->label(), kind};
    w->app().dispatch_window_event(ev);
    return ev;
}
gboolean on_delete_event(GtkWidget *, GdkEvent *, gpointer data) {
    auto *w = static_cast<Window *>(data);
    // TRUE stops GTK from destroying the window, which is its default answer to delete-event;
    // FALSE lets that happen and leads to on_destroyed.
    return w->app().close_requested(*w) ? TRUE : FALSE;
}
gboolean on_focus_in(GtkWidget *, GdkEvent *, gpointer data) {
    send_event(static_cast<Window *>(data), WindowEventKind::Focused);
    return FALSE;
}
gboolean on_focus_out(GtkWidget *, GdkEvent *, gpointer data) {
    send_event(static_cast<Window *>(data), WindowEventKind::Unfocused);
    return FALSE;
}
// The order matters: detach() first clears the widget pointers, so a handler of the Destroyed
// event that calls show() or close() on this Window does nothing. forget_window() comes last
// because it takes the Window out of the App's map and schedules its deletion.
void on_destroyed(GtkWidget *, gpointer data) {
    auto *w = static_cast<Window *>(data);
    w->detach();
    send_event(w, WindowEventKind::Destroyed);
    w->app().forget_window(w->label());
}
gboolean on_view_key(GtkWidget *, GdkEvent *, gpointer data) {
    // Only counts the key; FALSE is returned either way, so the web view still receives the event.
    if (g_device_key) static_cast<Window *>(data)->count_key_event();
    return FALSE;
}
void on_view_close(WebKitWebView *, gpointer data) { static_cast<Window *>(data)->destroy(); }
// Every way of showing a window maps it (show, present), so the deferred page loads here.
void on_first_map(GtkWidget *, gpointer data) { static_cast<Window *>(data)->load_pending_page(); }

// The windows show only the application's own pages; anything else is refused, never loaded.
gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those on responses and new windows, get WebKit's default handling;
    // on_create deals with the new windows.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string own = std::string(kAssetOrigin) + "/";
    if (uri != nullptr && g_str_has_prefix(uri, own.c_str())) return FALSE;
    webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made, so its default handler does not run after
    // the refusal.
    return TRUE;
}

void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    auto *w = static_cast<Window *>(data);
    // A new page starts without the old page's event listeners.
    if (event == WEBKIT_LOAD_STARTED) w->app().page_reset(w->label());
    // Key events go to the new document from here on.
    if (event == WEBKIT_LOAD_COMMITTED) w->reset_key_events();
}

// With no view returned, a page's window.open() or a link to a new window opens nothing.
GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *, gpointer) { return nullptr; }

// Reading another application's clipboard text asks for permission; only our own pages get it.
gboolean on_permission_request(WebKitWebView *view, WebKitPermissionRequest *request, gpointer) {
    // The decision rests on the address the view shows at the time of the request; a view without
    // an address is judged as an empty string.
    const char *uri = webkit_web_view_get_uri(view);
    const PagePermission kind =
        WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) ? PagePermission::ClipboardRead : PagePermission::Other;
    if (grant_page_permission(kind, uri != nullptr ? uri : "", kAssetOrigin))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    // TRUE marks the request as handled for both answers, so WebKit's default handler does not
    // answer it as well.
    return TRUE;
}

}  // namespace

// ---- Window ----

Window::Window(App &app, const config::WindowConfig &cfg) : app_(app), label_(cfg.label) {
    // The constructor runs before create_window() puts the Window in the App's map, so
    // app.window() does not find this label yet.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), cfg.width, cfg.height);
    // One limit is enough to set the hint; the other then stays 0, which leaves that side without
    // a minimum.
    if (cfg.min_width > 0 || cfg.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = cfg.min_width;
        hints.min_height = cfg.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window_), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), cfg.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window_), cfg.closable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), cfg.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), cfg.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window_), cfg.always_on_top);
    if (cfg.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (GdkPixbuf *icon = default_icon_pixbuf(app.context().config)) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager *content = make_content_manager(*this);
    // A label that is unknown, or not created yet, gives null, and the window then gets a view on
    // the App's shared context. A related window must therefore come earlier in the configuration.
    Window *related = cfg.related_to.empty() ? nullptr : app.window(cfg.related_to);
    if (related != nullptr && related->web_view() != nullptr) {
        // Shares the related view's web process; the context comes with it.
        view_ = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "related-view", related->web_view(), "user-content-manager", content, "settings",
            app.web_settings(), "is-controlled-by-automation", app.options().automation ? TRUE : FALSE, nullptr));
    } else {
        view_ = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(), "user-content-manager", content, "settings",
            app.web_settings(), "is-controlled-by-automation", app.options().automation ? TRUE : FALSE, nullptr));
    }
    // The view holds its own reference to the content manager, so the one from
    // make_content_manager is dropped here.
    g_object_unref(content);
    // The handlers receive this as a bare pointer, so the Window must outlive the widgets or
    // disconnect first; ~Window does the latter.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(on_view_key), this);
    g_signal_connect(view_, "key-release-event", G_CALLBACK(on_view_key), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroyed), this);
    // window.close() in the page, and the automation driver closing its browsing context.
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

    // Applies only to a window that starts hidden. The address waits in pending_url_, and the map
    // handler is connected before anything can show the window, so the first showing is not
    // missed.
    if (cfg.load_when_shown && !cfg.visible) {
        pending_url_ = App::page_url(cfg.url);
        g_signal_connect(window_, "map", G_CALLBACK(on_first_map), this);
    } else {
        webkit_web_view_load_uri(view_, App::page_url(cfg.url).c_str());
    }
    // The view is marked visible even in a hidden window, so showing the window later is enough to
    // make the page appear.
    gtk_widget_show(GTK_WIDGET(view_));
    if (cfg.visible) {
        gtk_widget_show(window_);
        if (cfg.focus) gtk_window_present(GTK_WINDOW(window_));
    } else {
        // Realizing creates the native window without mapping it, so the map signal does not fire
        // and a deferred page stays unloaded.
        gtk_widget_realize(window_);
    }
    if (cfg.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    if (cfg.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
}

// Destroys the widgets only if GTK has not done so already, since detach() nulls window_. The
// handlers are disconnected first; otherwise gtk_widget_destroy would run on_destroyed, which
// would send an event and change the App's window map while this object is being destroyed, for
// example from windows_.clear() in ~App.
Window::~Window() {
    if (window_ != nullptr) {
        GtkWidget *w = window_;
        window_ = nullptr;
        g_signal_handlers_disconnect_by_data(w, this);
        if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(w);
    }
}

// Like the methods below that test window_, this does nothing once detach() has run, so a Window
// that awaits deletion can still be called.
void Window::show() {
    if (window_) gtk_widget_show(window_);
}
void Window::hide() {
    if (window_) gtk_widget_hide(window_);
}
void Window::focus() {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
}
void Window::unminimize() {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}
void Window::center() {
    // CENTER_ALWAYS keeps the window centred when its size changes later, unlike the CENTER used
    // in the constructor, which concerns the first placement.
    if (window_) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ALWAYS);
}
// Asks the same question as the title bar's close button, so the handler and the page can keep the
// window open; destroy() asks nobody.
void Window::close() {
    if (window_ && !app_.close_requested(*this)) destroy();
}
void Window::destroy() {
    // This runs on_destroyed before it returns, so window_ and view_ are null afterwards. The
    // Window itself still exists then, because forget_window() leaves the deletion to an idle
    // callback.
    if (window_) gtk_widget_destroy(window_);
}
void Window::detach() {
    alive_->store(false);
    window_ = nullptr;
    view_ = nullptr;
}
void Window::load_pending_page() {
    if (pending_url_.empty() || view_ == nullptr) return;
    // A moved-from string has no guaranteed content, so pending_url_ is cleared explicitly. An
    // empty pending_url_ means the page was already loaded or never deferred, and a second call
    // returns at the top.
    const std::string url = std::move(pending_url_);
    pending_url_.clear();
    // Later hide and show cycles map the window again; they must not load the page anew and lose
    // its state.
    g_signal_handlers_disconnect_by_func(window_, reinterpret_cast<gpointer>(on_first_map), this);
    webkit_web_view_load_uri(view_, url.c_str());
}
bool Window::is_visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

// ---- Builder ----

Builder::Builder() : states_(std::make_unique<StateRegistry>()) {}

// Plugins are initialised in the order in which they are added here.
Builder &Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder &Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder &Builder::on_window_event(WindowEventHandler handler) {
    window_events_ = std::move(handler);
    return *this;
}
Builder &Builder::invoke_handler(CommandHandler handler) {
    commands_ = std::move(handler);
    return *this;
}
Builder &Builder::options(ShellOptions options) {
    options_ = options;
    return *this;
}

// Must run on the thread that will run the GTK loop. It moves the state registry, hooks and
// plugins out of the builder, so a builder serves for one App. Throws when the assets are missing,
// the display cannot be opened or a plugin fails; no window exists yet at that point.
std::unique_ptr<App> Builder::build(AppContext context) {
    if (!context.assets) throw std::runtime_error("no embedded assets");
    // The global shortcut and window placement need X11; Wayland sessions go through XWayland.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
    // Carets stay drawn rather than blink (the editor draws and blinks its own for a while): WebKit takes the
    // blink from here and redraws the page for every blink, even of a caret the editor hides, which kept an
    // idle window busy. Blinking turned off outright is worse: WebKit then redraws at frame rate.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", G_MAXINT, nullptr);
    g_main_thread = std::this_thread::get_id();
    // Replaces GTK's own event handler, so on_gdk_event has to pass all events on to
    // gtk_main_do_event or the interface would stop responding.
    gdk_event_handler_set(on_gdk_event, nullptr, nullptr);

    std::unique_ptr<App> app(new App(std::move(context), std::move(states_), options_));
    for (const char *s : kServices) app->services_.emplace_back(s);
    app->set_up_web_context();
    app->setup_ = std::move(setup_);
    app->window_events_ = std::move(window_events_);
    app->commands_ = std::move(commands_);
    // The run key and the permission checker are in place before the plugins start, so init() can
    // already use an App that has them.
    app->run_key_ = new_run_key();
    app->permissions_ = std::make_unique<PermissionChecker>(app->context_.permissions);

    const auto &updater = app->context().config.updater;
    const nlohmann::json sections = {{"updater",
                                      {{"endpoints", updater.endpoints},
                                       {"pubkey", updater.pubkey},
                                       {"windows", {{"installMode", updater.windows_install_mode}}}}}};
    for (auto &plugin : plugins_) {
        const std::string name = plugin->name();
        // Only a plugin named "updater" finds a section here; the others get a null JSON value.
        const nlohmann::json section = sections.contains(name) ? sections.at(name) : nlohmann::json();
        try {
            plugin->init(*app, section);
        } catch (const std::exception &e) {
            // The plugin's name is added because the inner message alone may not tell which one
            // failed.
            throw std::runtime_error("plugin \"" + name + "\" failed to initialise: " + e.what());
        }
        app->plugin_names_.push_back(name);
    }
    // The list reaches the App only after the loop, so App::plugin() returns null for every name
    // while init() runs; plugins cannot look each other up there.
    app->plugins_ = std::move(plugins_);
    return app;
}

// ---- App ----

App::App(AppContext context, std::unique_ptr<StateRegistry> states, ShellOptions options)
    : context_(std::move(context)), states_(std::move(states)), options_(options) {}

// The windows are cleared here, before the App's other members go, because a Window keeps a
// reference to the App. The shared web context and settings are released after the windows that
// used them.
App::~App() {
    trays_.reset();
    windows_.clear();
    if (web_context_) g_object_unref(web_context_);
    if (web_settings_) g_object_unref(web_settings_);
}

// Creates the one context and the one settings object that the Window constructor hands to its
// views, so it must run before the first window is created.
void App::set_up_web_context() {
    const std::string base = data_dir();
    const std::string cache = std::string(g_get_user_cache_dir()) + "/" + context_.config.identifier;
    WebKitWebsiteDataManager *data =
        webkit_website_data_manager_new("base-data-directory", (base + "/webview").c_str(), "base-cache-directory",
                                        (cache + "/webview").c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    // The editor's own copy, cut and paste go through the asynchronous clipboard. Layers are composited only
    // where a GPU does it (see rendering.h); the page needs no WebGL or video.
    web_settings_ = webkit_settings_new();
    webkit_settings_set_javascript_can_access_clipboard(web_settings_, TRUE);
    if (!has_gpu_render_node())
        webkit_settings_set_hardware_acceleration_policy(web_settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // Pages load through this scheme, so it must be registered before the first load. The App is
    // passed as a bare pointer and comes back as user_data in serve_asset.
    webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, serve_asset, this, nullptr);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(web_context_);
    // Some web features, the asynchronous clipboard among them, work only in a secure context,
    // which a custom scheme is not by default. The CORS registration lets pages make cross-origin
    // requests to the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

    if (options_.automation) {
        // Allowing automation on the context is half of it; the Window constructor also marks each
        // view as controlled by automation.
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
                             auto *app = static_cast<App *>(data);
                             WebKitApplicationInfo *info = webkit_application_info_new();
                             webkit_application_info_set_name(info, app->context_.config.product_name.c_str());
                             const auto &v = app->context_.config.package.version;
                             webkit_application_info_set_version(info, v.major, v.minor, v.patch);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(
                                 session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession *, gpointer data) -> WebKitWebView * {
                                     auto *app = static_cast<App *>(data);
                                     // The driver may ask for its view before the idle callback
                                     // from run() has fired, so the windows are created here if
                                     // needed. That callback makes the same check, and once "main"
                                     // exists it does not run the setup a second time.
                                     if (!app->window("main")) app->on_ready();
                                     Window *main = app->window("main");
                                     return main ? main->web_view() : nullptr;
                                 }),
                                 app);
                         }),
                         this);
    }
}

// Accepts a page with or without the leading slash: "index.html" and "/index.html" give the same
// address, and an empty page gives the origin followed by "/".
std::string App::page_url(const std::string &page) {
    std::string p = page;
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    return std::string(kAssetOrigin) + p;
}

// The plugin stays owned by the App; the result is null for an unknown name.
Plugin *App::plugin(const std::string &name) const {
    for (const auto &p : plugins_) {
        if (p->name() == name) return p.get();
    }
    return nullptr;
}

std::string App::data_dir() const { return user_data_dir(context_.config.identifier); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Built on first use, so an application without a tray never creates it. A list of libraries in
// the test options replaces the default list instead of adding to it.
Trays &App::trays() {
    if (!trays_) {
        std::vector<std::string> libraries = Trays::default_libraries();
        if (options_.test.tray_libraries) libraries = *options_.test.tray_libraries;
        trays_ = std::make_unique<Trays>(
            std::move(libraries), std::string(g_get_user_cache_dir()) + "/" + context_.config.identifier + "/tray");
    }
    return *trays_;
}

// The caller owns the returned reference and must release it; the result can be null.
GdkPixbuf *App::default_window_icon() const { return default_icon_pixbuf(context_.config); }

int App::run() {
    running_ = true;
    // on_ready runs from inside the loop rather than before it, so that exit() called by the setup
    // hook finds a running loop to quit and run() returns its code. The high priority puts it
    // ahead of ordinary idle work.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
            auto *app = static_cast<App *>(data);
            if (!app->window("main")) app->on_ready();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    running_ = false;
    return exit_code_;
}

// The windows come first so that the setup hook can find them by label. A failure in either step
// goes to fatal().
void App::on_ready() {
    for (const auto &cfg : context_.config.windows) {
        try {
            create_window(cfg);
        } catch (const std::exception &e) {
            fatal(std::string("failed to create the window \"") + cfg.label + "\": " + e.what());
        }
    }
    if (setup_) {
        std::optional<std::string> error;
        try {
            // The hook can report failure in two ways, by returning a message or by throwing; both
            // end up in error.
            error = setup_(*this);
        } catch (const std::exception &e) {
            error = e.what();
        }
        if (error) fatal("the setup hook failed: " + *error);
    }
}

// Inside the loop this only asks it to stop: the call returns, the caller's code goes on, and
// run() later returns the code. Outside the loop the process ends here.
void App::exit(int code) {
    exit_code_ = code;
    if (running_ && gtk_main_level() > 0) {
        gtk_main_quit();
    } else {
        // _Exit runs no destructors and need not write out buffered output, hence the explicit
        // flush.
        std::fflush(stdout);
        std::_Exit(code);
    }
}

Window *App::window(const std::string &label) {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// A window joins the map only after its constructor has succeeded, so an exception leaves no
// half-made entry behind. The App owns the window; the reference is good until the window is
// destroyed.
Window &App::create_window(const config::WindowConfig &cfg) {
    if (cfg.label.empty()) throw std::invalid_argument("a window needs a label");
    if (windows_.count(cfg.label)) throw std::invalid_argument("a window labelled \"" + cfg.label + "\" exists");
    auto window = std::make_unique<Window>(*this, cfg);
    Window &ref = *window;
    windows_.emplace(cfg.label, std::move(window));
    return ref;
}

// Returns true when the window must stay for now. Without a listening page the handler's
// prevent_close decides alone; with one the answer is always true, and the page, or the timer
// below, closes the window later.
bool App::close_requested(Window &window) {
    WindowEvent ev{window.label(), WindowEventKind::CloseRequested};
    dispatch_window_event(ev);
    const auto it = listeners_.find(window.label());
    const bool page_listens = it != listeners_.end() && it->second.count(kCloseRequestedEvent);
    if (!page_listens) return ev.prevent_close;
    // Every request gives the page its turn to save; it closes the window itself when it is done. The web
    // view passes key events on one at a time, so some typed before the request may not have reached the
    // page yet: it is told how many there are, and waits for them before it saves.
    // "hidden": the window was hidden instead of closed, so nothing waits for the page's answer; otherwise
    // the page closes it once it has saved (a logout's SIGTERM closes even where closing would only hide).
    emit_to(window.label(), kCloseRequestedEvent, {{"keys", window.key_events()}, {"hidden", ev.prevent_close}});
    // Hidden instead of closed: nothing waits for the page's answer.
    if (ev.prevent_close || close_pending_.count(window.label())) return true;
    struct Pending {
        App *app;
        std::string label;
    };
    // Covers a page that never answers. A repeated request emits the event again but returns above
    // without a new timer, so the limit counts from the first request.
    const guint timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kCloseAnswerSeconds,
        +[](gpointer data) -> gboolean {
            auto *pending = static_cast<Pending *>(data);
            // The entry goes before destroy(), which leads through forget_window() to
            // close_answered(); that would otherwise remove the very source that is running. The
            // window is looked up by label because it may be gone by now.
            pending->app->close_pending_.erase(pending->label);
            if (Window *w = pending->app->window(pending->label)) w->destroy();
            return G_SOURCE_REMOVE;
        },
        new Pending{this, window.label()}, +[](gpointer data) { delete static_cast<Pending *>(data); });
    close_pending_.emplace(window.label(), timer);
    return true;
}

// Cancels the timer that would destroy the window; with none pending it does nothing.
// forget_window() relies on this so that no timer outlives its window and hits a later one with
// the same label.
void App::close_answered(const std::string &label) {
    const auto it = close_pending_.find(label);
    if (it == close_pending_.end()) return;
    g_source_remove(it->second);
    close_pending_.erase(it);
}

// The event is passed by reference so that a prevent_close set by the handler gets back to
// close_requested().
void App::dispatch_window_event(WindowEvent &event) {
    if (window_events_) window_events_(*this, event);
}

void App::forget_window(const std::string &label) {
    close_answered(label);
    listeners_.erase(label);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Called from the window's own destroy signal: free it once the signal has returned.
    Window *gone = it->second.release();
    // release() came first, so erasing the entry does not delete the Window. From here on window()
    // returns null for the label, and a new window may take it before the old one is freed.
    windows_.erase(it);
    g_idle_add(
        +[](gpointer p) -> gboolean {
            delete static_cast<Window *>(p);
            return G_SOURCE_REMOVE;
        },
        gone);
    // Closing the main window ends the application; a hidden quick window keeps no process alive.
    if (label == "main") exit(0);
}

}  // namespace vellicor::shell
