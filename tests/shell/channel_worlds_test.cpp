// The command channel in a real web view: only scripts of the channel's own world see its message
// handler; the page's world gets the channel object, and any other world gets neither.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/shell.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vellicor_config_data.h"

extern const vellicor::shell::AssetCollection fixture_assets;

using namespace vellicor::shell;

namespace {

// Runs the main loop until done() holds, for at most 45 seconds (a bound for a stuck view, not a verdict on speed).
template <typename Done>
bool spin_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

// The script's value as text, evaluated in the named world (null: the page's own).
std::optional<std::string> evaluate(WebKitWebView *view, const char *script, const char *world) {
    struct Result {
        bool done = false;
        std::optional<std::string> text;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script, -1, world, nullptr, nullptr,
        +[](GObject *source, GAsyncResult *res, gpointer data) {
            auto *r = static_cast<Result *>(data);
            if (JSCValue *v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
                char *s = jsc_value_to_string(v);
                r->text = s;
                g_free(s);
                g_object_unref(v);
            }
            r->done = true;
        },
        &result);
    if (!spin_until([&] { return result.done; })) return std::nullopt;
    return result.text;
}

}  // namespace

TEST(ChannelWorlds, OnlyTheChannelsOwnWorldReachesTheHandler) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    const TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    // In a child, so that the web view's helper processes have ended before the home folder goes.
    const int code = run_in_child([] {
        AppContext context;
        context.config = vellicor::config_data::app_config();
        context.assets = std::make_unique<AssetResolver>(fixture_assets, "");
        context.permissions = vellicor::config_data::permission_tables();
        // Lives until the process ends, as in the program.
        App *app = Builder().build(std::move(context)).release();

        vellicor::config::WindowConfig cfg;
        cfg.label = "main";
        cfg.url = "index.html";
        cfg.visible = false;
        WebKitWebView *view = app->create_window(cfg).web_view();
        if (!spin_until([&] { return !webkit_web_view_is_loading(view); })) {
            ADD_FAILURE() << "the page did not load";
            return 1;
        }

        const char *probe =
            "typeof window.__VELLICOR_IPC__ + ' ' + typeof (window.webkit && window.webkit.messageHandlers && "
            "window.webkit.messageHandlers.vellicor)";
        EXPECT_EQ(evaluate(view, probe, nullptr), "object undefined");
        EXPECT_EQ(evaluate(view, probe, "vellicor-channel"), "undefined object");
        EXPECT_EQ(evaluate(view, probe, "another-world"), "undefined undefined");
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "the child's failures are listed above";
}
