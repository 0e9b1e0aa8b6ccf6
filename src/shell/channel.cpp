// The command channel between the pages and the core: a script-message handler with reply per web view,
// the run key and sender checks, the shell's own services, and events pushed into the pages.
#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>

#include "shell/fatal.h"
#include "shell/json_parse.h"
#include "shell/runtime.h"
#include "shell/shell.h"

namespace vellicor::shell {
namespace {

// The page's side of the channel, in the page's own world.
const char kPageScript[] =
#include "ipc_js.inc"
    ;
// The side that holds the run key and posts to the handler, in a world of its own.
const char kChannelScript[] =
#include "channel_js.inc"
    ;
// Only scripts of this world see the message handler; the shell injects them into the top frame alone.
constexpr const char *kChannelWorld = "vellicor-channel";

// Answers one script message. The reply may come from any thread; it is delivered on the main thread,
// and dropped when the web view has gone meanwhile.
class WebKitReply : public Reply {
public:
    // Takes references of its own to the reply and its context, because the answer may come long
    // after the signal handler that received them has returned.
    WebKitReply(std::shared_ptr<const std::atomic<bool>> view_alive, WebKitScriptMessageReply *reply,
                JSCContext *context)
        : alive_(std::move(view_alive)),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    ~WebKitReply() override {
        // Never leave the page waiting: a call whose owner dropped it unanswered gets an error.
        if (!answered()) fail(FailureKind::Unanswered, "the command ended without an answer");
        // The pointers are copied into locals because the task may run after this object is gone,
        // so it must not capture this.
        auto *reply = reply_;
        auto *context = context_;
        // The last reference can go on a worker thread; WebKit objects are released on the main one.
        Runtime::on_main([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

protected:
    // Sends the outcome as one string whose first character is "1" for success or "0" for failure,
    // with the JSON text after it: a successful 42 travels as "142". The task holds references of
    // its own, since this object may be destroyed before the main thread gets to it.
    void deliver(bool ok, std::string json_text) override {
        auto *reply = webkit_script_message_reply_ref(reply_);
        auto *context = JSC_CONTEXT(g_object_ref(context_));
        std::string text = (ok ? "1" : "0") + std::move(json_text);
        Runtime::on_main([alive = alive_, reply, context, text = std::move(text)] {
            // Checked on the main thread when the task runs, not when it is queued, since the view
            // can go in between. The references are released either way.
            if (alive->load()) {
                JSCValue *value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

private:
    std::shared_ptr<const std::atomic<bool>> alive_;
    WebKitScriptMessageReply *reply_;
    JSCContext *context_;
};

// Returning TRUE tells WebKit that the message is taken and will be answered, possibly later
// through the reference the reply object holds. The user data is the window given when the signal
// was connected.
gboolean on_script_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer data) {
    auto *window = static_cast<Window *>(data);
    if (window->web_view() == nullptr) return FALSE;
    auto answer = std::make_shared<WebKitReply>(window->alive(), reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        answer->fail(FailureKind::Malformed, "malformed message");
        return TRUE;
    }
    char *text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    window->app().handle_message(*window, std::move(message), std::move(answer));
    return TRUE;
}

// Deeper messages are refused before parsing, so no later recursive walk can run out of stack.
constexpr int kMaxMessageDepth = 512;

// A single pass without recursion that counts open brackets and braces: 512 levels pass, the 513th
// is refused. Brackets inside strings do not count, and the character after a backslash is skipped
// so that an escaped quote does not end the string. Working on bytes is enough, as UTF-8 never
// uses ASCII values inside a longer character.
bool nested_too_deep(const std::string &text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxMessageDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// 16 random bytes become 32 lower-case hex digits, the high half of each byte first, so 0xa7 gives
// "a7". A failure of the random source is fatal; there is no weaker key to fall back on.
std::string make_run_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) fatal("no random bytes for the command channel's key");
    static const char hex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

// The slash after the origin matters: without it, a longer host name beginning with the same
// characters would match as well. A view with no address yet is not local.
bool is_local_page(WebKitWebView *view) {
    const char *uri = webkit_web_view_get_uri(view);
    return uri != nullptr && g_str_has_prefix(uri, (std::string(kAssetOrigin) + "/").c_str());
}

}  // namespace

std::string new_run_key() { return make_run_key(); }

// Builds the manager with both scripts and the message handler for one window. The caller receives
// the reference that creating it returned, and the window must outlive the signal connection,
// which holds its bare pointer.
WebKitUserContentManager *make_content_manager(Window &window) {
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    std::string channel = kChannelScript;
    const std::string marker = "@RUN_KEY@";
    // The script must contain the marker: if it is missing, find gives npos and replace throws
    // std::out_of_range. Only the first occurrence is filled in.
    channel.replace(channel.find(marker), marker.size(), window.app().run_key());
    WebKitUserScript *page_script =
        webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript *channel_script =
        webkit_user_script_new_for_world(channel.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kChannelWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, page_script);
    webkit_user_content_manager_add_script(manager, channel_script);
    // The manager keeps references of its own to the scripts, so those from their creation are
    // given back here.
    webkit_user_script_unref(page_script);
    webkit_user_script_unref(channel_script);
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens. The part after "::" must equal the name registered below.
    g_signal_connect(manager, "script-message-with-reply-received::vellicor", G_CALLBACK(on_script_message), &window);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "vellicor", kChannelWorld);
    return manager;
}

// From this size on, a message is read on the blocking pool (a big store's save is hundreds of megabytes).
constexpr std::size_t kOffMainMessage = 1u << 20;

// One message on its way from the page to its handler. It keeps the window's label, not a pointer,
// because the window may close while the text is being read.
struct App::Incoming {
    std::string label;
    std::string text;
    std::shared_ptr<Reply> reply;
    bool too_deep = false;
    JsonParseResult read;
    // Until this is set, the thread reading the message owns the text and the result; afterwards
    // the main thread does.
    std::atomic<bool> done{false};

    // Runs on the main thread for small messages and on the blocking pool for big ones, so it
    // touches nothing but this object.
    void take_in() {
        too_deep = nested_too_deep(text);
        if (!too_deep) read = parse_ordered_json(text);
        // Swapping with an empty string frees the text's memory at once, where clear() could keep
        // it; a big message would otherwise stay in memory beside its parsed form.
        std::string().swap(text);
        // Must come last: the release here pairs with the acquire in take_messages, which makes
        // the result visible to the main thread once it sees the flag.
        done.store(true, std::memory_order_release);
    }
};

// The messages still waiting, oldest first. Background reads hold it weakly, so one that ends
// after the queue is gone does not reach for the application.
struct App::Intake {
    App *app;
    std::deque<std::shared_ptr<Incoming>> queue;
};

// Queues the message before reading it, which fixes its place whatever the reading takes. If a 2
// MiB save is followed by a small query, the query is read first but waits until the save is done;
// then both are dispatched in that order.
void App::handle_message(Window &window, std::string message, std::shared_ptr<Reply> reply) {
    if (!intake_) intake_ = std::make_shared<Intake>(Intake{this, {}});
    auto in = std::make_shared<Incoming>();
    in->label = window.label();
    in->text = std::move(message);
    in->reply = std::move(reply);
    intake_->queue.push_back(in);
    // The size has to be tested here, since take_in empties the text.
    if (in->text.size() >= kOffMainMessage) {
        // The window goes on drawing and taking keys while it is read; later messages wait behind it, so
        // every call is still handled in the order it was sent.
        Runtime::shared().spawn_blocking([in, intake = std::weak_ptr<Intake>(intake_)](const AbortFlag &) {
            in->take_in();
            Runtime::on_main([intake] {
                if (const auto live = intake.lock()) live->app->take_messages();
            });
        });
    } else {
        in->take_in();
    }
    // For a big message this usually finds the front of the queue unfinished and does nothing; the
    // task posted after its reading calls again.
    take_messages();
}

void App::take_messages() {
    auto &queue = intake_->queue;
    // Stops at the first unfinished message, even if later ones are ready, to keep the order of
    // sending.
    while (!queue.empty() && queue.front()->done.load(std::memory_order_acquire)) {
        // Taken off the queue before it is dispatched, so that a handler which leads back into
        // this method finds the next message and not the same one again.
        const auto in = std::move(queue.front());
        queue.pop_front();
        dispatch_message(*in);
    }
}

// Takes one message through its checks to a handler: shape, sender, arguments, then the test hook,
// the shell's services and plugins, or the application's commands. Each refusal answers the page
// and returns, so a later step can rely on the earlier ones.
void App::dispatch_message(Incoming &in) {
    auto &reply = in.reply;
    if (in.too_deep) {
        reply->fail(FailureKind::Malformed, "the message is nested too deeply");
        return;
    }
    // Text that could not be parsed leaves a null value here, which the object check below turns
    // away as malformed.
    nlohmann::ordered_json parsed = in.read.value ? std::move(*in.read.value) : nlohmann::ordered_json();
    if (!parsed.is_object() || !parsed.contains("key") || !parsed["key"].is_string() || !parsed.contains("cmd") ||
        !parsed["cmd"].is_string()) {
        reply->fail(FailureKind::Malformed, "malformed message");
        return;
    }
    // Only pages of our own assets, in our own windows, holding this run's key, reach the core. The window
    // is asked for again: it may have gone while a big message was read.
    Window *sender = this->window(in.label);
    if (parsed["key"].get<std::string>() != run_key_ || sender == nullptr || sender->web_view() == nullptr ||
        !is_local_page(sender->web_view())) {
        reply->fail(FailureKind::Refused, "the caller is not a page of this application");
        return;
    }
    // The reply moves into the call here; from now on in.reply is empty and answers go through
    // call.reply. Without "args" the arguments stay an empty object, so handlers need not test for
    // null.
    Invocation call{parsed["cmd"].get<std::string>(), nlohmann::ordered_json::object(), in.label, std::move(reply)};
    if (parsed.contains("args")) {
        if (!parsed["args"].is_object()) {
            call.reply->fail(FailureKind::BadArgument, "the arguments of " + call.command + " are not an object");
            return;
        }
        call.args = std::move(parsed["args"]);
    }

    // A hook set in the test options sees the call before the permission check and ends it by
    // returning true; false lets it go on as usual.
    if (const auto &own = options_.test.command; own && own(*this, call)) return;
    if (call.command.starts_with("plugin:")) {
        const auto bar = call.command.find('|');
        if (bar == std::string::npos) {
            call.reply->fail(FailureKind::NotFound, "command " + call.command + " not found");
            return;
        }
        // Asked with the full command name before anyone looks for the service, so a command that
        // is not granted is answered as not allowed whether or not it exists.
        if (!permissions_->allowed(call.command, call.window, true)) {
            call.reply->fail(FailureKind::NotAllowed, call.command.substr(7) + " not allowed");
            return;
        }
        // "plugin:" is 7 characters long. In "plugin:app|version" the bar is at 10, so the service
        // is the 3 characters from 7, "app", and the command is "version".
        const std::string service = call.command.substr(7, bar - 7);
        const std::string command = call.command.substr(bar + 1);
        try {
            // The shell's own services come first; a plugin of the same name is offered just what
            // they leave unhandled.
            bool handled = handle_core_service(service, command, call);
            if (!handled) {
                if (Plugin *p = plugin(service)) handled = p->handle(*this, command, call);
            }
            if (!handled) call.reply->fail(FailureKind::NotSupported, call.command.substr(7) + " not supported");
        } catch (const std::exception &e) {
            call.reply->reject(failure_payload(e));
        }
        return;
    }

    bool handled = false;
    try {
        // With no command handler installed this is false, and the call is answered as not found.
        handled = commands_ && commands_(*this, call);
    } catch (const std::exception &e) {
        // A bad argument, or input a handler could not take: the call fails, the process goes on.
        call.reply->reject(e.what());
        return;
    }
    if (!handled) call.reply->fail(FailureKind::NotFound, "command " + call.command + " not found");
}

// Returns true once the call has been answered, failures included, and false with the reply
// untouched, so that the caller can try a plugin. Exceptions from reading arguments are left to
// the caller's catch.
bool App::handle_core_service(const std::string &service, const std::string &command, Invocation &call) {
    const auto &cfg = context_.config;
    if (service == "event") {
        if (command == "listen" || command == "unlisten") {
            // Subscriptions are kept under the calling window's label, so a page can change its
            // own but not another window's.
            const std::string event = arg_text(call, "event");
            if (command == "listen") {
                listeners_[call.window].insert(event);
            } else {
                listeners_[call.window].erase(event);
            }
            call.reply->resolve(nullptr);
            return true;
        }
        if (command == "emit") {
            emit(arg_text(call, "event"), call.args.value("payload", nlohmann::ordered_json()));
            call.reply->resolve(nullptr);
            return true;
        }
        if (command == "emit_to") {
            emit_to(arg_text(call, "target"), arg_text(call, "event"),
                    call.args.value("payload", nlohmann::ordered_json()));
            call.reply->resolve(nullptr);
            return true;
        }
        return false;
    }
    if (service == "app") {
        // The comma runs resolve first and then makes true the returned value; the branches below
        // use the same form.
        if (command == "version") return call.reply->resolve(cfg.version), true;
        if (command == "name") return call.reply->resolve(cfg.package.name), true;
        if (command == "identifier") return call.reply->resolve(cfg.identifier), true;
        if (command == "shell_version") return call.reply->resolve("1.0.0"), true;
        if (command == "supports_multiple_windows") return call.reply->resolve(true), true;
        return false;
    }
    if (service == "window") {
        // Without a "label" argument the call is about the window it came from.
        Window *w = window(call.args.value("label", call.window));
        if (w == nullptr) {
            call.reply->fail(FailureKind::NotFound, "window not found");
            return true;
        }
        if (command == "destroy") return w->destroy(), call.reply->resolve(nullptr), true;
        if (command == "keep_open") return close_answered(w->label()), call.reply->resolve(nullptr), true;
        if (command == "is_visible") return call.reply->resolve(w->is_visible()), true;
        if (command == "title") {
            // GTK owns this string and gives null for a window without a title, which is answered
            // as an empty text.
            const gchar *title = w->gtk_window() ? gtk_window_get_title(GTK_WINDOW(w->gtk_window())) : nullptr;
            return call.reply->resolve(title ? title : ""), true;
        }
        if (command == "set_theme") {
            const auto *theme = call.args.contains("theme") ? &call.args["theme"] : nullptr;
            const bool dark = theme && theme->is_string() && theme->get<std::string>() == "dark";
            const bool light = theme && theme->is_string() && theme->get<std::string>() == "light";
            // These settings belong to the screen, not to one window, so the choice reaches all of
            // the application's windows. "dark" and "light" force the preference on or off;
            // another value, or none, resets it so that the desktop's own setting applies again.
            if (GtkSettings *settings = gtk_settings_get_default()) {
                if (dark || light) {
                    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
                } else {
                    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
                }
            }
            call.reply->resolve(nullptr);
            return true;
        }
        return false;
    }
    return false;
}

// May be called off the main thread: the payload is turned into text at once, and the task carries
// copies. Invalid UTF-8 is replaced instead of throwing. The application must still exist when the
// task runs.
void App::emit(const std::string &event, const nlohmann::ordered_json &payload) {
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    Runtime::on_main([this, event, text = std::move(text)] { deliver_event(nullptr, event, text); });
}

// Works like emit for a single window. The label is copied into the task, so the pointer handed to
// deliver_event stays valid for the length of that call.
void App::emit_to(const std::string &label, const std::string &event, const nlohmann::ordered_json &payload) {
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    Runtime::on_main([this, label, event, text = std::move(text)] { deliver_event(&label, event, text); });
}

// Runs on the main thread; a null label means all windows. The name is written as a JSON string,
// which quotes and escapes it, and the payload already is JSON, so "quick-show" with null ends in
// emit("quick-show",null). The test in front of the call makes the script do nothing in a page
// without the channel's object.
void App::deliver_event(const std::string *only_label, const std::string &event, const std::string &payload) {
    const std::string script =
        "window.__VELLICOR_IPC__&&window.__VELLICOR_IPC__.emit(" + nlohmann::json(event).dump() + "," + payload + ")";
    for (auto &[label, window] : windows_) {
        if (only_label && *only_label != label) continue;
        const auto it = listeners_.find(label);
        // An event goes just to windows listening for it now. It is not kept, so a page that
        // subscribes later does not receive it.
        if (it == listeners_.end() || !it->second.count(event) || !window->web_view()) continue;
        webkit_web_view_evaluate_javascript(window->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
}

// Drops all subscriptions of the window; a page has to send "listen" again to receive events after
// this.
void App::page_reset(const std::string &label) { listeners_.erase(label); }

}  // namespace vellicor::shell
