// The plugins as the shell registers them, in a real application object (no window is shown): a pick in a
// dialog reaches the file plugin and is kept for the next start, a fetch is cancelled by its rid, the
// opener keeps to its scope, and the store writes into the data folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "captured_reply.h"
#include "loopback_server.h"
#include "shell/plugins.h"
#include "shell/plugins/atomic_file.h"
#include "shell/plugins/fs_scope.h"
#include "shell/plugins/scripted_hooks.h"
#include "shell/shell.h"
#include "support/temp_dir.h"
#include "vellicor_config_data.h"

extern const vellicor::shell::AssetCollection fixture_assets;

using nlohmann::json;
using namespace vellicor::shell;

namespace {

// What a plugin replied: ok is false for a rejected call, and value is then the failure object.
// When no reply came in time, value is the plain string "no answer".
struct Answer {
    bool ok;
    json value;
};

// The kernel separates the arguments with NUL bytes. They are kept in the string, so comparing two
// results also compares where each argument ends.
std::string own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The program a restart starts anew writes down its arguments and open descriptors, then ends before any
// test runs.
const bool g_restarted = [] {
    // This initializer runs before main. The variable is set only in the child forked by the
    // restart test and reaches the restarted program through its environment; a normal run returns
    // false here.
    const char *marker = std::getenv("VELLICOR_TEST_RESTART_MARKER");
    if (marker == nullptr) return false;
    std::string fds;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(dir)) {
            const std::string name = e->d_name;
            // The descriptor that reads this directory shows up in its own listing and is left
            // out. The dot entries are tested first because std::stoi would throw on them.
            if (name != "." && name != ".." && std::stoi(name) != ::dirfd(dir)) fds += name + " ";
        }
        ::closedir(dir);
    }
    // The temporary stream is flushed and closed at the end of this statement, which has to happen
    // before _Exit, as that runs no destructors. The file holds the arguments, a newline, then the
    // descriptors, such as "0 1 2 ".
    std::ofstream(marker) << own_arguments() << "\n" << fds;
    std::_Exit(0);
}();

// Both are shared by all tests of the suite and stay null when there is no display.
TempDir *g_home = nullptr;
App *g_app = nullptr;

// The child's exit status, or -1 when it had not ended after ten seconds (it is killed then).
int wait_for_child(pid_t child) {
    // waitpid leaves status alone while the child runs. The starting -1 does not count as a normal
    // exit for WIFEXITED, so a timeout falls through to the kill.
    int status = -1;
    // 1000 turns of 10 ms make the ten seconds; WNOHANG returns 0 as long as the child is running.
    for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

}  // namespace

// One application serves the whole suite, so hooks, grants and allowed addresses set by one test
// are still there in the next unless the test takes them back.
class PluginsInAnApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") == nullptr) return;
        // The data home is pointed into the temporary folder before the application is built, so
        // that its data folder lies there and not in the user's home.
        g_home = new TempDir;
        ::setenv("XDG_DATA_HOME", (g_home->path() / "data").c_str(), 1);
        AppContext context;
        context.config = vellicor::config_data::app_config();
        context.assets = std::make_unique<AssetResolver>(fixture_assets, "");
        context.permissions = vellicor::config_data::permission_tables();
        Builder builder;
        for (const auto &name : kPluginOrder) builder.plugin(make_plugin(name));
        g_app = builder.build(std::move(context)).release();  // lives until the process ends, as in the program
    }
    // The application stays (as in the program), its data folder does not.
    static void TearDownTestSuite() {
        // Without a display g_home is null here, and deleting null does nothing.
        delete g_home;
        g_home = nullptr;
    }
    void SetUp() override {
        if (g_app == nullptr) GTEST_SKIP() << "needs a display";
    }

    // Calls the plugin directly and waits up to ten seconds for its reply. It does not turn the
    // GTK main loop, so the tests with real dialogs use pump_until_answered instead.
    static Answer call(const std::string &plugin, const std::string &command, json args) {
        // Shared ownership lets a plugin keep the reply and answer after handle has returned. The
        // future is taken before the call, so an answer given inside handle is found as well.
        auto reply = std::make_shared<CapturedReply>();
        auto answer = reply->answer();
        Invocation inv{"plugin:" + plugin + "|" + command, std::move(args), "main", reply};
        // As the channel answers a plugin's call.
        try {
            // A call can end in three ways: the plugin answers through the reply, handle returns
            // false and the call fails as not supported, or it throws and the exception becomes
            // the failure object.
            if (!g_app->plugin(plugin)->handle(*g_app, command, inv))
                reply->fail(FailureKind::NotSupported, "not supported");
        } catch (const std::exception &e) {
            reply->reject(failure_payload(e));
        }
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
        const auto [ok, text] = answer.get();
        return {ok, json::parse(text)};
    }

    static std::filesystem::path data_dir() { return g_app->data_dir(); }
};

TEST_F(PluginsInAnApp, PickedFileBecomesReachableAndStaysSoForTheNextStart) {
    TempDir files;
    write_text(files / "prompt.vldoc", "{\"content\": \"hi\"}");
    write_text(files / "other.txt", "not picked");
    // One scripted answer for each dialog call this test makes, listed in the order of the calls:
    // open, save, message.
    write_text(files / "answers.json", json::array({{{"dialog", "open"}, {"answer", (files / "prompt.vldoc").string()}},
                                                    {{"dialog", "save"}, {"answer", (files / "export.md").string()}},
                                                    {{"dialog", "message"}, {"answer", "Later"}}})
                                           .dump());
    g_app->test_hooks().dialog = scripted_dialogs((files / "answers.json").string(), "");

    const std::string picked = (files / "prompt.vldoc").string();
    // Refused before the pick, which shows that the same read succeeds further down because of the
    // pick and not because the folder was reachable anyway.
    EXPECT_FALSE(call("fs", "read_text_file", {{"path", picked}}).ok);
    EXPECT_EQ(call("dialog", "open", {{"filters", {{{"name", "Prompts"}, {"extensions", {"vldoc"}}}}}}).value, picked);
    EXPECT_EQ(call("fs", "read_text_file", {{"path", picked}}).value, "{\"content\": \"hi\"}");
    // A file next to the picked one stays out of reach: picking a file grants that file, not its
    // folder.
    const auto refused = call("fs", "read_text_file", {{"path", (files / "other.txt").string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["kind"], "out_of_scope");
    EXPECT_NE(refused.value["message"].get<std::string>().find("not chosen in a file dialog"), std::string::npos);

    const std::string exported = (files / "export.md").string();
    // The file does not exist yet when it is picked for saving; the write that follows creates it.
    // The answer comes from the script, not from defaultPath.
    EXPECT_EQ(call("dialog", "save", {{"defaultPath", "Prompt.vldoc"}}).value, exported);
    EXPECT_EQ(call("fs", "write_text_file", {{"path", exported}, {"text", "# Title"}}).value, nullptr);
    EXPECT_EQ(read_text(files / "export.md"), "# Title");

    EXPECT_EQ(
        call("dialog", "message", {{"message", "Search now?"}, {"buttons", {{"ok", "Search now"}, {"no", "Later"}}}})
            .value,
        "Later");
    // The application outlives this test, and the tests with real dialogs need the hook to be
    // empty.
    g_app->test_hooks().dialog = nullptr;

    // The next start restores the grants from the data folder.
    FsScope next_start;
    next_start.persist_to(data_dir() / kScopeFileName);
    EXPECT_NO_THROW(next_start.reachable(picked));
    EXPECT_NO_THROW(next_start.reachable(exported));
    EXPECT_THROW(next_start.reachable((files / "other.txt").string()), std::runtime_error);
}

TEST_F(PluginsInAnApp, FetchAnswersAndIsCancelledByItsRid) {
    LoopbackServer server([](const SeenRequest &req, LoopbackServer &s, int fd) {
        if (req.target == "/missing") {
            LoopbackServer::send_all(fd, LoopbackServer::answer(404, "Not Found", "gone"));
            return;
        }
        // The head promises 1000 bytes but the loop sends at most 200, one every 25 ms for about
        // five seconds. The client therefore cannot complete this fetch, and the cancel arrives
        // while the body is still coming.
        LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
        // Checking stopping() keeps the server's destructor from waiting for the remaining turns;
        // a failed send means the client has hung up.
        for (int i = 0; i < 200 && !s.stopping(); ++i) {
            if (!LoopbackServer::send_all(fd, "x")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    // The port is only known once the server runs, so the address is allowed here.
    g_app->permissions().add_http_allow(server.base() + "/*");

    const auto missing = call("http", "fetch", {{"url", server.base() + "/missing"}, {"headers", {{"Accept", "*/*"}}}});
    // An HTTP error status is still a successful fetch: the call resolves and carries 404 as data.
    ASSERT_TRUE(missing.ok) << missing.value.dump();
    EXPECT_EQ(missing.value["status"], 404);
    EXPECT_EQ(missing.value["statusText"], "Not Found");
    EXPECT_EQ(missing.value["body"], "gone");
    EXPECT_EQ(missing.value["url"], server.base() + "/missing");

    // call blocks until the answer is there, so the slow fetch runs on another thread while this
    // one cancels it. The fetch of /missing was the first request, which is why the wait below
    // asks for 2.
    auto slow = std::async(std::launch::async, [&] {
        return call("http", "fetch", {{"url", server.base() + "/slow"}, {"rid", "r1"}});
    });
    // The rid is registered before the request goes out, so the server having it means it can be cancelled.
    ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(5)));
    EXPECT_EQ(call("http", "fetch_cancel", {{"rid", "r1"}}).value, nullptr);
    ASSERT_EQ(slow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto cancelled = slow.get();
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.value, json({{"kind", "cancelled"}, {"message", "cancelled"}}));

    // This address matches no allowed pattern, so the call is refused.
    EXPECT_FALSE(call("http", "fetch", {{"url", "https://example.org/"}}).ok);
    EXPECT_EQ(call("http", "fetch_send", json::object()).value["kind"], "not_supported");
}

TEST_F(PluginsInAnApp, OpenerOpensOnlyItsSchemesAndKeepsTheFragment) {
    TempDir dir;
    // The hook takes the place of the desktop's opener and writes one JSON line to the log for
    // each opening.
    g_app->test_hooks().open = logged_opener((dir / "opened.log").string());
    // Each pair is the address given and the address expected in the log. In the second one the
    // host "Example.org" becomes lower case, while path, query and fragment stay as they were.
    const std::vector<std::pair<std::string, std::string>> opened = {
        {"https://example.org/download", "https://example.org/download"},
        {"https://Example.org/docs/guide?lang=de#section-2", "https://example.org/docs/guide?lang=de#section-2"},
        {"https://example.org/#/settings/ai", "https://example.org/#/settings/ai"},
        {"mailto:team@example.org", "mailto:team@example.org"},
        {"tel:+49301234", "tel:+49301234"},
    };
    std::string expected_log;
    for (const auto &[url, target] : opened) {
        EXPECT_TRUE(call("opener", "open_url", {{"url", url}}).ok) << url;
        expected_log += json({{"command", "open_url"}, {"url", target}}).dump() + "\n";
    }
    // The last entry carries an allowed address after the '#'; the scheme in front decides, so it
    // is refused like a plain file address.
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/", "vellicor://x",
                                  "file:///etc/passwd#https://example.org/"}) {
        const auto refused = call("opener", "open_url", {{"url", url}});
        EXPECT_FALSE(refused.ok) << url;
    }
    write_text(dir / "saved.vldoc", "{}");
    write_text(dir / "unpicked.txt", "");
    // Granted directly in place of a dialog pick, so one of the two files can be revealed and the
    // other cannot.
    shared_fs_scope().grant(dir / "saved.vldoc", false);
    EXPECT_TRUE(call("opener", "reveal_item_in_dir", {{"path", (dir / "saved.vldoc").string()}}).ok);
    EXPECT_FALSE(call("opener", "reveal_item_in_dir", {{"path", (dir / "unpicked.txt").string()}}).ok);
    g_app->test_hooks().open = nullptr;
    expected_log += json({{"command", "reveal_item_in_dir"}, {"path", (dir / "saved.vldoc").string()}}).dump() + "\n";
    // The whole log is compared, so a refused call that had opened something would show up as an
    // extra line.
    EXPECT_EQ(read_text(dir / "opened.log"), expected_log);
}

TEST_F(PluginsInAnApp, StoreWritesIntoTheDataFolder) {
    // state.json has not been written yet, and loading a missing file gives an empty object rather
    // than a failure.
    EXPECT_EQ(call("store", "load", {{"path", "state.json"}}).value, json::object());
    EXPECT_TRUE(
        call("store", "set", {{"path", "state.json"}, {"key", "state"}, {"value", {{"tabs", json::array()}}}}).ok);
    EXPECT_TRUE(call("store", "save", {{"path", "state.json"}}).ok);
    // The exact text is compared: two spaces of indent and no newline at the end.
    EXPECT_EQ(read_text(data_dir() / "state.json"), "{\n  \"state\": {\n    \"tabs\": []\n  }\n}");
    EXPECT_FALSE(call("store", "load", {{"path", "../escape.json"}}).ok);
}

TEST_F(PluginsInAnApp, EachPluginFailureComesWithItsKind) {
    TempDir dir;
    write_text(dir / "unpicked.txt", "x");
    // Valid JSON, but an array where the store expects an object, so both load and save of it fail
    // as "unreadable".
    write_text(data_dir() / "list.json", "[1, 2]");
    struct Case {
        std::string plugin, command;
        json args;
        std::string kind;
    };
    const std::string unpicked = (dir / "unpicked.txt").string();
    const Case cases[] = {
        {"fs", "read_text_file", {{"path", unpicked}}, "out_of_scope"},
        {"fs", "read_text_file", {{"path", "relative.txt"}}, "bad_argument"},
        {"fs", "read_text_file", json::object(), "bad_argument"},
        {"fs", "no_such_command", json::object(), "not_supported"},
        {"store", "load", {{"path", "list.json"}}, "unreadable"},
        {"store", "load", {{"path", ".hidden.json"}}, "bad_argument"},
        {"store", "save", {{"path", "list.json"}}, "unreadable"},
        {"store", "copy_aside", {{"path", "nothing-here.json"}}, "not_found"},
        {"http", "fetch", {{"url", "https://example.org/"}}, "out_of_scope"},
        {"http", "fetch", {{"url", 7}}, "bad_argument"},
        {"opener", "open_url", {{"url", "file:///etc/passwd"}}, "out_of_scope"},
        {"opener", "open_url", {{"url", "https://example.org/"}, {"with", "firefox"}}, "not_supported"},
        {"opener", "reveal_item_in_dir", {{"path", unpicked}}, "out_of_scope"},
        {"updater", "download", {{"rid", "no-such-offer"}}, "not_found"},
    };
    // Collected from the shell's own table, so a kind that a plugin makes up without listing it
    // there fails the test.
    std::set<std::string> codes;
    for (const auto &entry : kFailureCodes) codes.insert(std::string(entry.code));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin + "|" + c.command + " " + c.args.dump());
        const auto got = call(c.plugin, c.command, c.args);
        EXPECT_FALSE(got.ok);
        // ASSERT ends the test here because the lines below index into an object. The "no answer"
        // string of a timeout is caught here too.
        ASSERT_TRUE(got.value.is_object()) << got.value;
        ASSERT_EQ(got.value.size(), 2u) << got.value;
        // json keeps its keys sorted, so of the two keys "kind" and "message" the first has to be
        // "kind".
        EXPECT_EQ(got.value.begin().key(), "kind");
        EXPECT_EQ(got.value["kind"], c.kind) << got.value;
        EXPECT_TRUE(codes.count(got.value["kind"].get<std::string>()));
        EXPECT_FALSE(got.value["message"].get<std::string>().empty());
    }
}

namespace {

// Pumps the main loop until the answer is there, as the running program would.
Answer pump_until_answered(std::future<std::pair<bool, std::string>> &answer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A zero wait only looks at the future. The dialog's response is handled on this thread, so
    // blocking here would keep the answer from ever coming.
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) return {false, "no answer"};
        // FALSE makes the call return at once when no event is pending, so the deadline is still
        // checked; the short sleep keeps the loop from spinning.
        gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto [ok, text] = answer.get();
    return {ok, json::parse(text)};
}

// The first shown toplevel of the given type, letting the main loop run until it shows (bounded by time,
// not by a count of turns, so that a loaded machine gets as long as an idle one).
GtkWidget *find_toplevel(GType type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        gtk_main_iteration_do(FALSE);
        GList *all = gtk_window_list_toplevels();
        GtkWidget *found = nullptr;
        for (GList *it = all; it; it = it->next) {
            // The list also holds toplevels that are not shown, so type alone is not enough.
            if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
                found = GTK_WIDGET(it->data);
            }
        }
        // Only the list itself belongs to the caller. The widget is returned without a reference
        // and must not be used once the dialog is destroyed.
        g_list_free(all);
        if (found) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

}  // namespace

TEST_F(PluginsInAnApp, RealMessageDialogAnswersTheChosenButtonWithoutBlocking) {
    struct Case {
        json args;
        GtkResponseType response;
        std::string answer;
    };
    // Each case gives the arguments, the response to send and the expected answer. With custom
    // buttons the answer is the label, so NO gives "Later"; closing a YesNoCancel dialog counts as
    // "Cancel"; without buttons there is a single "Ok".
    const std::vector<Case> cases = {
        {{{"buttons", {{"ok", "Search now"}, {"no", "Later"}}}}, GTK_RESPONSE_NO, "Later"},
        {{{"buttons", {{"ok", "Search now"}, {"no", "Later"}}}}, GTK_RESPONSE_OK, "Search now"},
        {{{"buttons", "YesNoCancel"}, {"kind", "warning"}}, GTK_RESPONSE_DELETE_EVENT, "Cancel"},
        {{{"title", "Vellicor"}, {"kind", "error"}}, GTK_RESPONSE_OK, "Ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = std::make_shared<CapturedReply>();
        auto answer = reply->answer();
        json args = c.args;
        args["message"] = "The file could not be saved.";
        Invocation inv{"plugin:dialog|message", args, "main", reply};
        // handle returns at once: the dialog is up and the main loop goes on.
        ASSERT_TRUE(g_app->plugin("dialog")->handle(*g_app, "message", inv));
        // Still unanswered: the reply must wait for a button and not come from handle itself.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        GtkWidget *dialog = find_toplevel(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_NE(dialog, nullptr);
        // Emits the response signal as a click on that button would.
        gtk_dialog_response(GTK_DIALOG(dialog), c.response);
        const auto got = pump_until_answered(answer);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.value, c.answer);
    }
}

TEST_F(PluginsInAnApp, RealOpenDialogGrantsThePickedFolder) {
    TempDir files;
    write_text(files / "project/notes.md", "notes");
    ::setenv("GTK_USE_PORTAL", "0", 1);
    // With the portal switched off above, the chooser is a GTK window of this process, where
    // find_toplevel can see it.
    auto reply = std::make_shared<CapturedReply>();
    auto answer = reply->answer();
    Invocation inv{"plugin:dialog|open", {{"directory", true}, {"title", "Pick"}}, "main", reply};
    ASSERT_TRUE(g_app->plugin("dialog")->handle(*g_app, "open", inv));
    GtkWidget *chooser = find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(chooser, nullptr);
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), (files / "project").c_str());
    // The chooser loads folders through the main loop, so it gets some turns to take in the
    // selection before it is accepted.
    for (int i = 0; i < 50; ++i) gtk_main_iteration_do(FALSE);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    const auto got = pump_until_answered(answer);
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(got.value, (files / "project").string());
    // Unlike a picked file, a picked folder also makes the files inside it reachable.
    EXPECT_EQ(call("fs", "read_text_file", {{"path", (files / "project/notes.md").string()}}).value, "notes");
}

TEST_F(PluginsInAnApp, RestartStartsTheSameProgramWithItsArgumentsAndNoInheritedFiles) {
    TempDir dir;
    const auto marker = dir / "restarted.txt";
    // A plain exec would hand this descriptor on to the new program, so it shows whether the
    // restart keeps it back.
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // The check at the end accepts descriptors 0 to 2, so the leaked one has to lie above them to
    // be noticed.
    ASSERT_GE(leaked, 3);
    // The restart replaces the process that asks for it, so a child does it and the parent stays
    // to check. The marker variable is set in the child alone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("VELLICOR_TEST_RESTART_MARKER", marker.c_str(), 1);
        Invocation inv{"plugin:process|restart", json::object(), "main", std::make_shared<CapturedReply>()};
        g_app->plugin("process")->handle(*g_app, "restart", inv);
        ::_exit(3);  // only reached when the restart failed
    }
    ::close(leaked);
    // 0 comes from the restarted program, which ends in the initializer of g_restarted; 3 means
    // that the restart returned, and -1 that the child did not exit by itself.
    const int status = wait_for_child(child);
    ASSERT_NE(status, -1) << "the restarted program did not end";
    EXPECT_EQ(status, 0);
    const std::string seen = read_text(marker);
    // The first newline parts the arguments from the descriptors, as the initializer wrote them.
    const auto newline = seen.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(seen.substr(0, newline), own_arguments());
    std::istringstream fds(seen.substr(newline + 1));
    for (int fd; fds >> fd;) EXPECT_LT(fd, 3) << "inherited descriptor " << fd << " (the test had " << leaked << ")";
}

// After an update has renamed a new program over the running one, a restart starts the new file at the
// path the program had at start, not the old image that /proc/self/exe still names.
TEST_F(PluginsInAnApp, RestartAfterAnUpdateRunsTheNewProgram) {
    const std::string test_name = "PluginsInAnApp.RestartAfterAnUpdateRunsTheNewProgram";
    // This test runs twice. The parent finds no marker variable, goes on below and starts a copy
    // of this program with a filter for this test alone; the copy builds its own application and
    // enters this branch.
    if (const char *marker = std::getenv("VELLICOR_TEST_UPDATED_MARKER")) {
        // In the copy the parent started: the update, then the restart.
        const auto self = std::filesystem::canonical("/proc/self/exe");
        // The new program is a shell script that writes its arguments into the marker file. It is
        // renamed into place because Linux refuses to write into a running executable, and mode
        // 0755 lets it be started.
        write_file_atomically(self, std::string("#!/bin/sh\necho \"updated $*\" > '") + marker + "'\n", 0755);
        // The restart replaces this process, so nothing after it would remove the home this copy made.
        delete g_home;
        g_home = nullptr;
        Invocation inv{"plugin:process|restart", json::object(), "main", std::make_shared<CapturedReply>()};
        g_app->plugin("process")->handle(*g_app, "restart", inv);
        ::_exit(3);  // only reached when the restart failed
    }
    TempDir dir;
    // The update overwrites the program it runs from, so it is done to a copy and the test binary
    // stays as it is.
    const auto copy = dir / "vellicor";
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    const auto marker = dir / "updated.txt";
    const std::string filter = "--gtest_filter=" + test_name;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("VELLICOR_TEST_UPDATED_MARKER", marker.c_str(), 1);
        ::execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char *>(nullptr));
        ::_exit(4);
    }
    // 0 is the script's exit status, 3 means the restart returned, and 4 that the copy could not
    // be started.
    ASSERT_EQ(wait_for_child(child), 0) << "the copy did not restart into the new program";
    // $* leaves out the script's own path, so the filter is all that follows "updated". It appears
    // only if the restart ran the new file and passed the arguments on.
    EXPECT_EQ(read_text(marker), "updated " + filter + "\n");
}
