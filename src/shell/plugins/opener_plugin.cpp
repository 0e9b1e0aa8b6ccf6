// "opener": addresses of the opener scope go to the desktop's default handler; files are shown in the
// file manager.
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>

#include "shell/permissions.h"
#include "shell/plugins/fs_scope.h"
#include "shell/plugins/plugin_set.h"

namespace vellicor::shell {
namespace {

// Holds what the C callback needs once launch_default() has returned; a lambda passed as a plain
// function pointer cannot capture anything.
struct Launch {
    std::shared_ptr<Reply> reply;
    std::string what;
};

// Answers the reply later, from the callback, when the desktop reports the outcome. The text in
// "what" serves the error message alone, so a caller can open one address and name another thing
// in the failure.
void launch_default(const std::string &uri, std::shared_ptr<Reply> reply, std::string what) {
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        +[](GObject *, GAsyncResult *result, gpointer data) {
            // Takes ownership back from the raw pointer, so the Launch is freed on success and on
            // failure alike.
            std::unique_ptr<Launch> launch(static_cast<Launch *>(data));
            GError *error = nullptr;
            if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                launch->reply->resolve(nullptr);
            } else {
                launch->reply->fail(FailureKind::Failed,
                                    "cannot open " + launch->what + ": " + (error ? error->message : "unknown error"));
                if (error) g_error_free(error);
            }
        },
        new Launch{std::move(reply), std::move(what)});
}

// The file manager's ShowItems selects the file in its folder; without one, the folder opens.
void reveal(const std::string &path, std::shared_ptr<Reply> reply) {
    gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    gchar *folder = g_path_get_dirname(path.c_str());
    gchar *folder_uri = g_filename_to_uri(folder, nullptr, nullptr);
    g_free(folder);
    if (uri == nullptr || folder_uri == nullptr) {
        // g_free() accepts null, so it does not matter which of the two conversions failed.
        g_free(uri);
        g_free(folder_uri);
        reply->fail(FailureKind::BadArgument, "cannot reveal " + path + ": the path cannot be written as a URI");
        return;
    }
    // Keeps its own copies of the strings, because reveal() frees the GLib ones before either
    // callback runs.
    struct Pending {
        std::shared_ptr<Reply> reply;
        std::string path;
        std::string folder_uri;
    };
    // Passed as a raw pointer through two callbacks. The first deletes it if there is no proxy;
    // otherwise the second takes it over.
    auto *pending = new Pending{std::move(reply), path, folder_uri};
    g_dbus_proxy_new_for_bus(
        G_BUS_TYPE_SESSION,
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS), nullptr,
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", nullptr,
        +[](GObject *, GAsyncResult *result, gpointer data) {
            auto *p = static_cast<Pending *>(data);
            GDBusProxy *proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
            if (proxy == nullptr) {
                // The folder is what opens, but the path of the file is what a failure names.
                launch_default(p->folder_uri, std::move(p->reply), p->path);
                delete p;
                return;
            }
            // Made again from the path, since Pending carries just the folder's URI.
            gchar *uri = g_filename_to_uri(p->path.c_str(), nullptr, nullptr);
            const gchar *items[] = {uri, nullptr};
            // "^as" builds the string array from the null-terminated items and the last "s" is an
            // empty startup id. After five seconds without an answer the call fails, and the
            // folder is opened instead.
            g_dbus_proxy_call(
                proxy, "ShowItems", g_variant_new("(^ass)", items, ""), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                +[](GObject *source, GAsyncResult *result, gpointer data) {
                    std::unique_ptr<Pending> p(static_cast<Pending *>(data));
                    GVariant *answer = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
                    // Drops the reference from g_dbus_proxy_new_for_bus_finish(); the source of
                    // this call is that same proxy.
                    g_object_unref(source);
                    if (answer != nullptr) {
                        g_variant_unref(answer);
                        p->reply->resolve(nullptr);
                    } else {
                        launch_default(p->folder_uri, std::move(p->reply), p->path);
                    }
                },
                p);
            // The variant took copies of the strings, so the URI can go while the call is still
            // under way.
            g_free(uri);
        },
        pending);
    g_free(uri);
    g_free(folder_uri);
}

class OpenerPlugin : public Plugin {
public:
    std::string name() const override { return "opener"; }
    void init(App &, const nlohmann::json &) override {}

    // Returns true once the command is one of its two, even when it is refused, because the reply
    // then carries the outcome. False means the command is not handled here.
    bool handle(App &app, const std::string &command, Invocation &call) override {
        if (command == "open_url") {
            const std::string url = arg_text(call, "url");
            if (arg_optional_text(call, "with")) {
                call.reply->fail(FailureKind::NotSupported, "opening with a named program is not supported");
                return true;
            }
            // With no scope configured for the command, an empty one is checked; the check itself
            // is not skipped.
            const auto scope = app.permissions().scope_for("plugin:opener|open_url").value_or(config::UrlScope{});
            if (!url_in_scope(scope, url)) {
                call.reply->fail(FailureKind::OutOfScope, "the address " + url + " is not allowed by the opener scope");
                return true;
            }
            // What was checked is what opens; the fragment, which no scope looks at, comes along.
            const std::string target = url_to_open(url);
            // The hook comes after the scope check, so a test sees refusals as a user would, and
            // otherwise the exact address that would open.
            if (const auto &open = app.test_hooks().open) {
                open({{"command", "open_url"}, {"url", target}});
                call.reply->resolve(nullptr);
                return true;
            }
            launch_default(target, call.reply, target);
            return true;
        }
        if (command == "reveal_item_in_dir") {
            // Only what the user picked: the answer would otherwise tell whether any path exists.
            const std::string real = shared_fs_scope().reachable(arg_text(call, "path")).string();
            // GLib follows symbolic links here, so a link whose target is gone counts as missing.
            if (!g_file_test(real.c_str(), G_FILE_TEST_EXISTS)) {
                call.reply->fail(FailureKind::NotFound, "cannot reveal " + real + ": it does not exist");
                return true;
            }
            if (const auto &open = app.test_hooks().open) {
                open({{"command", "reveal_item_in_dir"}, {"path", real}});
                call.reply->resolve(nullptr);
                return true;
            }
            // Returns before anything is shown; the reply is answered from one of the D-Bus or
            // launch callbacks.
            reveal(real, call.reply);
            return true;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace vellicor::shell
