// Quick access in a real application object on the test's X display: the configure sequences against
// real key grabs (another program's grabs held by a helper), key presses sent with xdotool, the tray
// registry, and the windows' hiding.
#include "quick/quick_access.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "quick/quick_state.h"
#include "quick/quick_window.h"
#include "shell/global_shortcut.h"
#include "shell/plugins.h"
#include "shell/shell.h"
#include "support/temp_dir.h"
#include "vellicor_config_data.h"

// Drives one application object, built once for the suite, through the quick_configure command,
// and checks the answer, the key grabs, the tray and the windows. configure() runs the command and
// reads its reply; held_by_another() then tries the same grab from a second process, which shows
// what the X server really holds. Tests that send keys or move the focus turn the GLib main loop
// with pump_until until the effect appears. The fixture's tests share g_app, so TearDown undoes
// the configuration after each. The GlobalShortcutService tests make their own service objects
// instead.
extern const vellicor::shell::AssetCollection fixture_assets;

using nlohmann::json;
using namespace vellicor;
using namespace std::chrono_literals;

namespace {

// Keeps the outcome of one command. got stays empty until deliver runs, so a command that never
// answered can be told from one that was rejected.
class CapturedReply : public shell::Reply {
public:
    std::optional<std::pair<bool, std::string>> got;

protected:
    void deliver(bool ok, std::string text) override { got = {ok, std::move(text)}; }
};

// Turns the default main context on the calling thread without blocking, and sleeps 1 ms when
// nothing was ready so that it does not spin. The condition is tested before the deadline, so one
// that already holds succeeds whatever the limit. The limit is checked only between iterations.
bool pump_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Another program holding grabs of one key, each with the given modifier masks.
class GrabHolder {
public:
    // Forks the helper with its input and output on pipes, then blocks until it prints or exits,
    // so the grabs are settled when the constructor returns. An empty answer means the helper
    // ended without printing one.
    GrabHolder(const std::string &keysym, std::initializer_list<int> masks) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must drop its copy of the write end: while it held one, its own standard
            // input would never reach the end and the destructor would wait forever.
            close(in[1]);
            close(out[0]);
            std::vector<std::string> args = {GRAB_HOLDER, keysym};
            for (int m : masks) args.push_back(std::to_string(m));
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(GRAB_HOLDER, argv.data());
            // Reached only when execv failed. _exit skips the exit handlers and stdio buffers
            // copied from the test process; the parent then reads an empty answer.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy of the write end closed, read returns 0 if the helper dies
        // silently instead of blocking.
        close(out[1]);
        // A helper forked later inherits a copy of this descriptor, so it has to end before this
        // one can see its input close. Nested scopes give that order.
        stdin_ = in[1];
        char buf[32] = {};
        const auto n = read(out[0], buf, sizeof buf - 1);
        close(out[0]);
        answer_ = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
        while (!answer_.empty() && answer_.back() == '\n') answer_.pop_back();
    }
    // Closing the pipe ends the helper's reading loop. waitpid then returns once the helper has
    // disconnected, which ends its grabs, and leaves no zombie behind.
    ~GrabHolder() {
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    const std::string &answer() const { return answer_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string answer_;
};

// X modifier masks as the helper grabs them, and the keysym of P.
constexpr int kShift = 1, kLock = 2, kCtrl = 4, kMod1 = 8, kMod2 = 16;
// 4 + 8 + 1 = 13, passed to the helper as decimal text; with kMod2 added it is 29, and with kLock
// as well 31.
constexpr int kCtrlAltShift = kCtrl | kMod1 | kShift;
// The helper reads this as hexadecimal: 0x70 is the lowercase p.
const std::string kP = "70";

// Returns the helper's own answer: "held" means the combination was free, "refused" that another
// client, here usually the application, has it. The temporary is destroyed on return, so the
// probe's grab does not linger.
std::string held_by_another(int masks) { return GrabHolder(kP, {masks}).answer(); }

// A failed ASSERT leaves only this function, and the calling test goes on. The call waits for
// xdotool to finish, not for the application to handle the events, so callers pump afterwards.
void xdotool(const std::string &args) {
    const std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

shell::App *g_app = nullptr;
TempDir *g_home = nullptr;

}  // namespace

class QuickAccess : public ::testing::Test {
protected:
    // Runs once before the first test. Without a display g_app stays null, which SetUp takes as
    // the sign to skip. The environment is set before the application is built, so data and cache
    // paths read from then on lie in the temporary directory.
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") == nullptr) return;
        g_home = new TempDir;
        ::setenv("XDG_DATA_HOME", (g_home->path() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (g_home->path() / "cache").c_str(), 1);
        shell::AppContext context;
        context.config = config_data::app_config();
        context.assets = std::make_unique<shell::AssetResolver>(fixture_assets, "");
        context.permissions = config_data::permission_tables();
        // A copy, because context is moved into build() before the window is created from it.
        auto main_cfg = context.config.windows.at(0);
        shell::Builder builder;
        for (const auto &name : shell::kPluginOrder) builder.plugin(shell::make_plugin(name));
        builder.manage(std::make_shared<quick::QuickState>());
        builder.on_window_event(quick::on_window_event);
        builder.invoke_handler(dispatch_command);
        g_app = builder.build(std::move(context)).release();  // lives until the process ends, as in the program
        g_app->create_window(main_cfg);
        if (auto error = quick::create_quick_window(*g_app)) throw std::runtime_error(*error);
    }
    static void TearDownTestSuite() {
        delete g_home;
        g_home = nullptr;
    }
    void SetUp() override {
        if (g_app == nullptr) GTEST_SKIP() << "needs a display";
        if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    }
    void TearDown() override {
        // No shortcut and no background: this gives back the grab and removes the tray, so the
        // next test starts with nothing registered.
        if (g_app) configure(nullptr, false);
        if (auto *w = quick()) w->hide();
    }

    static quick::QuickState &state() { return g_app->state<quick::QuickState>(); }
    // Shares its name with the namespace. quick:: still finds the namespace inside the class,
    // since lookup before :: ignores functions.
    static shell::Window *quick() { return g_app->window("quick"); }
    static shell::Window *main() { return g_app->window("main"); }

    struct Answer {
        bool ok;
        json value;
    };
    // Sends quick_configure as the main window would and returns the parsed reply; autopaste
    // simply follows background. Nothing is pumped here, so the handler has to answer within the
    // call.
    static Answer configure(json shortcut, bool background,
                            json labels = {{"open", "Open"}, {"quick", "Quick"}, {"quit", "Quit"}}) {
        auto reply = std::make_shared<CapturedReply>();
        shell::Invocation call{
            "quick_configure",
            {{"shortcut", shortcut}, {"background", background}, {"autopaste", background}, {"labels", labels}},
            "main",
            reply};
        try {
            EXPECT_TRUE(dispatch_command(*g_app, call));
        } catch (const std::exception &e) {
            // A handler that throws counts as a rejection, so a bad argument reaches the test as
            // ok == false.
            reply->reject(e.what());
        }
        EXPECT_TRUE(reply->got.has_value()) << "quick_configure answers at once";
        // EXPECT does not stop the function, so this return keeps the empty optional from being
        // read below.
        if (!reply->got) return {false, "no answer"};
        return {reply->got->first, json::parse(reply->got->second)};
    }
    static std::size_t registered() { return shell::global_shortcuts(*g_app).registered(); }
};

// The failure the page tells apart by its kind; the message is the text it always was.
const json kInvalidShortcut = {{"kind", "invalid"}, {"message", "invalid"}};

TEST_F(QuickAccess, ConfigureAnswersByTheShortcutText) {
    struct Case {
        json shortcut;
        bool ok;
        json value;
    };
    const Case cases[] = {
        {nullptr, true, {{"active", false}}},           {"   ", true, {{"active", false}}},
        {"Ctrl+Alt+Shift+P", true, {{"active", true}}}, {"Super+F12", true, {{"active", true}}},
        {"Ctrl+Frobnicate", false, kInvalidShortcut},   {"Ctrl+Alt+", false, kInvalidShortcut},
    };
    for (const auto &c : cases) {
        const auto got = configure(c.shortcut, false);
        EXPECT_EQ(got.ok, c.ok) << c.shortcut;
        EXPECT_EQ(got.value, c.value) << c.shortcut;
        const bool active = c.value == json({{"active", true}});
        // The cases run in order on one application, so this also shows that a failure drops the
        // earlier shortcut: Super+F12 leaves 1 registered, and the unparsable text after it leaves
        // 0.
        EXPECT_EQ(registered(), active ? 1u : 0u) << c.shortcut;
    }
}

TEST_F(QuickAccess, EachConfigureReplacesTheEarlierGrab) {
    ASSERT_EQ(configure("Ctrl+Alt+Shift+P", false).value, json({{"active", true}}));
    EXPECT_EQ(held_by_another(kCtrlAltShift), "refused");
    // The same twice: registered again, still one.
    EXPECT_EQ(configure("Ctrl+Alt+Shift+P", false).value, json({{"active", true}}));
    EXPECT_EQ(registered(), 1u);
    // An X grab matches the exact modifier state, and NumLock adds its own bit to it. The
    // application therefore has to hold mask 29 besides 13, or the shortcut would stop working
    // with NumLock on.
    EXPECT_EQ(held_by_another(kCtrlAltShift | kMod2), "refused");

    EXPECT_EQ(configure(" \t", false).value, json({{"active", false}}));
    EXPECT_EQ(held_by_another(kCtrlAltShift), "held");

    ASSERT_EQ(configure("Ctrl+Alt+Shift+P", false).value, json({{"active", true}}));
    // Text that does not parse still gives up the working grab; both the plain mask and the one
    // with both locks are free afterwards.
    EXPECT_EQ(configure("Ctrl+Frobnicate", false).value, kInvalidShortcut);
    EXPECT_EQ(registered(), 0u);
    EXPECT_FALSE(state().shortcut.shortcut.has_value());
    EXPECT_EQ(held_by_another(kCtrlAltShift), "held");
    EXPECT_EQ(held_by_another(kCtrlAltShift | kLock | kMod2), "held");
}

TEST_F(QuickAccess, ACombinationHeldElsewhereIsTakenAndLeavesNothingGrabbed) {
    ASSERT_EQ(configure("Ctrl+Alt+Shift+K", false).value, json({{"active", true}}));
    {
        // Only the NumLock variant is held: the plain grab succeeds first and must be given back.
        GrabHolder other(kP, {kCtrlAltShift | kMod2});
        ASSERT_EQ(other.answer(), "held");
        EXPECT_EQ(configure("Ctrl+Alt+Shift+P", false).value, json({{"kind", "taken"}, {"message", "taken"}}));
        EXPECT_EQ(registered(), 0u);
        EXPECT_FALSE(state().shortcut.shortcut.has_value());
        // The helper above holds only mask 29, so a free mask 13 shows that the application
        // released the grab it had already won.
        EXPECT_EQ(held_by_another(kCtrlAltShift), "held");
    }
    // The block has ended and with it the other helper, so the same combination can now be
    // registered.
    EXPECT_EQ(configure("Ctrl+Alt+Shift+P", false).value, json({{"active", true}}));
}

TEST_F(QuickAccess, TheTrayFollowsBackgroundWithTheNewestLabels) {
    ASSERT_TRUE(configure(nullptr, true, {{"open", "Öffnen"}, {"quick", "Schnell"}, {"quit", "Beenden"}}).ok);
    // Labels may also come as an array, in the order open, quick, quit. The second call must leave
    // one tray with the new texts, not add another.
    ASSERT_TRUE(configure(nullptr, true, json::array({"Open", "Quick access", "Quit"})).ok);
    auto &trays = g_app->trays();
    EXPECT_EQ(trays.count(), 1u);
    const auto tray = trays.find(quick::kTrayId);
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray, state().tray.icon);
    EXPECT_EQ(tray->menu().texts(), (std::vector<std::string>{"Open", "Quick access", "Quit"}));
    EXPECT_TRUE(state().keep_running_in_background());

    ASSERT_TRUE(configure(nullptr, false).ok);
    EXPECT_EQ(trays.count(), 0u);
    EXPECT_FALSE(state().tray.icon);
    EXPECT_FALSE(state().keep_running_in_background());
}

TEST_F(QuickAccess, MalformedLabelsChangeNothing) {
    for (const json &labels :
         {json{{"open", "Open"}, {"quick", "Quick"}}, json{{"open", 1}, {"quick", "Q"}, {"quit", "X"}},
          json::array({"Open", "Quick"}), json("Open")}) {
        // The shortcut and the background flag are valid on purpose: had the command applied
        // either before checking the labels, the expectations below would see it.
        const auto got = configure("Ctrl+Alt+Shift+P", true, labels);
        EXPECT_FALSE(got.ok) << labels;
        EXPECT_NE(got.value.get<std::string>().find("labels"), std::string::npos) << got.value;
        EXPECT_FALSE(state().keep_running_in_background());
        EXPECT_EQ(registered(), 0u);
    }
}

TEST_F(QuickAccess, WithoutATrayLibraryTheFlagsStayAndTheShortcutIsUntouched) {
    ASSERT_EQ(configure("Ctrl+Alt+Shift+P", false).value, json({{"active", true}}));
    const auto before = state().shortcut.shortcut;
    // No library of this name can be loaded, so creating a tray fails. real keeps the
    // application's own registry, which goes back at the end because later tests share g_app.
    auto real = g_app->replace_trays_for_test(std::make_unique<shell::Trays>(
        std::vector<std::string>{"libvellicor-no-such-indicator.so.1"}, g_home->path() / "icons"));

    const auto got = configure("Ctrl+Alt+Shift+K", true);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value["kind"], "unavailable") << got.value;
    EXPECT_NE(got.value["message"].get<std::string>().find("AppIndicator"), std::string::npos) << got.value;
    // The order shows here: the flags are stored first, then the tray fails, and the shortcut step
    // is not reached, so P keeps its old id and its grab while K is never registered.
    EXPECT_TRUE(state().keep_running_in_background());
    EXPECT_TRUE(state().autopaste.on);
    EXPECT_FALSE(state().tray.icon);
    ASSERT_TRUE(state().shortcut.shortcut.has_value());
    EXPECT_EQ(state().shortcut.shortcut->id, before->id);
    EXPECT_EQ(held_by_another(kCtrlAltShift), "refused");

    g_app->replace_trays_for_test(std::move(real));
}

TEST_F(QuickAccess, ShortcutPressesToggleTheQuickWindowWithNumLockOnToo) {
    ASSERT_EQ(configure("Ctrl+Alt+Shift+P", false).value, json({{"active", true}}));
    ASSERT_FALSE(quick()->is_visible());
    for (const bool numlock : {false, true}) {
        if (numlock) xdotool("key Num_Lock");
        xdotool("key ctrl+alt+shift+p");
        EXPECT_TRUE(pump_until([] { return quick()->is_visible(); })) << "numlock " << numlock;
        xdotool("key ctrl+alt+shift+p");
        EXPECT_TRUE(pump_until([] { return !quick()->is_visible(); })) << "numlock " << numlock;
        // NumLock is a state of the X server, not of this test, so it is switched back off for
        // whatever runs next.
        if (numlock) xdotool("key Num_Lock");
    }
    // Without the shortcut registered, a press does nothing.
    ASSERT_TRUE(configure(nullptr, false).ok);
    xdotool("key ctrl+alt+shift+p");
    EXPECT_EQ(held_by_another(kCtrlAltShift), "held");
    EXPECT_FALSE(quick()->is_visible());
}

TEST_F(QuickAccess, TheQuickWindowHidesWhenItLosesTheFocus) {
    main()->show();
    quick::show_quick_window(*g_app);
    // Wait for the focus as well as for visibility: a window that never had the focus cannot lose
    // it, and the hiding under test would not be triggered.
    ASSERT_TRUE(pump_until(
        [] { return quick()->is_visible() && gtk_window_has_toplevel_focus(GTK_WINDOW(quick()->gtk_window())); }));
    main()->focus();
    EXPECT_TRUE(pump_until([] { return !quick()->is_visible(); }));
}

TEST_F(QuickAccess, TheQuickWindowIsASmallUndecoratedWindowOnTop) {
    GtkWindow *w = GTK_WINDOW(quick()->gtk_window());
    EXPECT_FALSE(gtk_window_get_resizable(w));
    EXPECT_FALSE(gtk_window_get_decorated(w));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w));
    int width = 0, height = 0;
    // This is the size asked for in the code, not the size on screen, so the window need not be
    // shown.
    gtk_window_get_default_size(w, &width, &height);
    EXPECT_EQ(width, 600);
    EXPECT_EQ(height, 460);
    EXPECT_EQ(std::string(gtk_window_get_title(w)), "Vellicor");
}

TEST_F(QuickAccess, ClosingTheMainWindowWithBackgroundOnHidesIt) {
    ASSERT_TRUE(configure(nullptr, true).ok);
    main()->show();
    ASSERT_TRUE(pump_until([] { return main()->is_visible(); }));
    main()->close();
    // The window must still be known after close(), hidden and not destroyed; the next line reads
    // through the pointer.
    ASSERT_NE(main(), nullptr);
    EXPECT_FALSE(main()->is_visible());
    // Calls the tray's event handler directly, so no real icon has to be clicked.
    quick::on_tray_icon_event(*g_app, {1, true});
    EXPECT_TRUE(main()->is_visible());
    main()->hide();
    ASSERT_TRUE(state().tray.icon);
    // Items are activated by their id, not by the label, which changes with the configured texts.
    state().tray.icon->menu().activate("open");
    EXPECT_TRUE(main()->is_visible());
    state().tray.icon->menu().activate("quick");
    EXPECT_TRUE(quick()->is_visible());
}

TEST(GlobalShortcutService, AHeldCombinationActsOnceAndEachPressAfterActsAgain) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "needs xdotool";
    shell::GlobalShortcuts service("");
    std::vector<shell::ShortcutState> seen;
    const auto count = [&](shell::ShortcutState s) { return std::count(seen.begin(), seen.end(), s); };
    ASSERT_TRUE(service.register_shortcut(*shell::parse_accelerator("Ctrl+Alt+Shift+J"),
                                          [&](shell::ShortcutState s) { seen.push_back(s); }));
    xdotool("keydown ctrl+alt+shift+j");
    const bool repeated = pump_until([&] { return count(shell::ShortcutState::Repeated) >= 3; });
    // The keys are let go before the result is asserted, because a failing ASSERT leaves the test
    // and would keep them held down on the server.
    xdotool("keyup j");
    xdotool("keyup ctrl+alt+shift");
    ASSERT_TRUE(repeated) << "the server sent no auto-repeat";
    // X normally reports auto-repeat as pairs of release and press, so exactly one Released shows
    // that those pairs were not taken for real releases.
    ASSERT_TRUE(pump_until([&] { return count(shell::ShortcutState::Released) == 1; }));
    for (int i = 0; i < 3; ++i) xdotool("key ctrl+alt+shift+j");
    ASSERT_TRUE(pump_until([&] { return count(shell::ShortcutState::Released) == 4; }));
    // One held press plus three short ones make 4, with the repeats counted apart.
    EXPECT_EQ(count(shell::ShortcutState::Pressed), 4);
    EXPECT_EQ(seen.front(), shell::ShortcutState::Pressed);
    EXPECT_EQ(seen.back(), shell::ShortcutState::Released);
}

TEST(GlobalShortcutService, ALostConnectionEndsQuietlyAndRefusesLaterRegistrations) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    shell::GlobalShortcuts service("");
    ASSERT_TRUE(service.connected());
    const auto acc = *shell::parse_accelerator("Ctrl+Alt+Shift+J");
    // Something is registered first, so that the count of 0 below shows the loss clearing it.
    ASSERT_TRUE(service.register_shortcut(acc, [](shell::ShortcutState) {}));
    service.break_connection_for_test();
    EXPECT_TRUE(pump_until([&] { return !service.connected(); }));
    EXPECT_EQ(service.registered(), 0u);
    EXPECT_FALSE(service.register_shortcut(acc, [](shell::ShortcutState) {}));

    // With no display name, or one that cannot be reached, the service can still be constructed,
    // and registering returns false.
    shell::GlobalShortcuts nowhere(std::nullopt);
    EXPECT_FALSE(nowhere.register_shortcut(acc, [](shell::ShortcutState) {}));
    shell::GlobalShortcuts bad_display(":9999");
    EXPECT_FALSE(bad_display.register_shortcut(acc, [](shell::ShortcutState) {}));
}
