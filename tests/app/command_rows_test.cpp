// The command rows against what uses them: the page calls exactly the rows' commands with the arguments
// they read, the page's shell commands are granted while the rows need no grant, and each command's body
// runs where its row says and fails in its row's form (checked in a real application object, on the thread
// that delivers the answer).
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "ai/ai_state.h"
#include "app/dispatcher.h"
#include "google/google_auth.h"
#include "quick/quick_state.h"
#include "shell/permissions.h"
#include "shell/runtime.h"
#include "speech/speech_state.h"
#include "support/temp_dir.h"
#include "vellicor_config_data.h"

// Has to stay at global scope: inside the unnamed namespace below, the name would get internal
// linkage and no definition elsewhere could match it.
extern const vellicor::shell::AssetCollection fixture_assets;

using namespace vellicor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One literal `invoke("name", { … })` in the page's sources.
struct PageCall {
    std::string where;  // file:offset
    std::string name;
    std::optional<std::set<std::string>> keys;  // none: the arguments are not an object literal of plain keys
};

std::string trim(const std::string &s) {
    const auto a = s.find_first_not_of(" \t\r\n");
    // With this return, find_last_not_of below is sure to find a character. A string of blanks
    // only gives an empty one.
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// The keys of an object literal's text between its braces: `a, b: f(x), "c": 1`.
std::optional<std::set<std::string>> literal_keys(const std::string &body) {
    std::set<std::string> keys;
    // Splits at top-level commas first and cuts each part at its first colon afterwards. `a, b:
    // f(x, y), "c": 1` gives the parts `a`, `b: f(x, y)` and `"c": 1`, and so the keys a, b and c;
    // the comma inside f(x, y) sits at depth 1 and does not split.
    std::vector<std::string> parts(1);
    int depth = 0;
    for (const char c : body) {
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    for (const auto &part : parts) {
        const std::string p = trim(part);
        // A trailing comma, or an empty literal, leaves a blank part that is no key.
        if (p.empty()) continue;
        // A spread adds keys that cannot be read from the text, so the whole literal counts as
        // unknown and not as a shorter list.
        if (p.starts_with("...")) return std::nullopt;
        // Shorthand such as `id` has no colon: find returns npos and substr then takes the whole
        // part.
        std::string key = trim(p.substr(0, p.find(':')));
        if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'')) key = key.substr(1, key.size() - 2);
        // Computed keys such as `[k]` fail this pattern and make the whole literal unknown.
        if (!std::regex_match(key, std::regex("[A-Za-z_$][A-Za-z0-9_$]*"))) return std::nullopt;
        keys.insert(key);
    }
    return keys;
}

bool is_test_source(const fs::path &path) {
    for (const auto &part : path) {
        const std::string p = part.string();
        if (p == "test" || p == "tests" || p == "__tests__") return true;
    }
    const std::string name = path.filename().string();
    // Declaration files are left out along with the tests, as they hold types and no calls that
    // run.
    return name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos ||
           name.ends_with(".d.ts");
}

// Every literal command call in the page's own sources.
std::vector<PageCall> scan_page_calls() {
    const fs::path ui = fs::path(VELLICOR_SOURCE_DIR) / "ui";
    // Group 2 is the command name; group 1 allows for a type argument, as in invoke<T>("name").
    // Names held in variables or written in single quotes do not match. The raw string needs its
    // own delimiter because the pattern itself contains )" and would otherwise end there.
    const std::regex head(R"re(\binvoke\s*(<[^()]*>)?\(\s*"([^"]+)")re");
    std::vector<PageCall> calls;
    for (const auto &entry : fs::recursive_directory_iterator(ui)) {
        const fs::path &path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".ts" && path.extension() != ".tsx")) continue;
        // Judged relative to the ui folder, so that a checkout below a directory called "test"
        // does not drop every source.
        if (is_test_source(fs::relative(path, ui))) continue;
        std::ifstream in(path, std::ios::binary);
        // Must stay alive and unchanged through the loop below, since the regex iterator and its
        // matches point into this string.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it) {
            // One-based line number: the line breaks before the match, plus one.
            const auto line = 1 + std::count(text.begin(), text.begin() + it->position(), '\n');
            PageCall call{fs::relative(path, VELLICOR_SOURCE_DIR).string() + ":" + std::to_string(line), (*it)[2].str(),
                          std::nullopt};
            // The match ends with the closing quote of the name, so scanning goes on at whatever
            // follows it.
            std::size_t pos = static_cast<std::size_t>(it->position() + it->length());
            auto skip = [&] {
                while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
            };
            skip();
            if (pos < text.size() && text[pos] == ')') {
                // A call without arguments gets an empty set, which the argument test can check
                // against the row. Anything but a literal, such as a variable, leaves keys unset,
                // and that test reports it.
                call.keys = std::set<std::string>{};
            } else if (pos < text.size() && text[pos] == ',') {
                ++pos;
                skip();
                if (pos < text.size() && text[pos] == '{') {
                    const std::size_t start = ++pos;
                    // Leaves pos one past the matching brace. For `{ id }` with its opening brace
                    // at 10, start is 11 and pos ends at 16, so the body is the 4 characters " id
                    // " from 11 on.
                    for (int depth = 1; pos < text.size() && depth > 0; ++pos) {
                        if (text[pos] == '{') ++depth;
                        if (text[pos] == '}') --depth;
                    }
                    if (pos <= text.size()) call.keys = literal_keys(text.substr(start, pos - 1 - start));
                }
            }
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

// Scans the source tree once, on first use; the tests below share the result.
const std::vector<PageCall> &page_calls() {
    static const std::vector<PageCall> calls = scan_page_calls();
    return calls;
}

bool is_shell_command(const std::string &name) { return name.starts_with("plugin:"); }

// A set drops duplicates, which is what lets the test below find a name listed twice by comparing
// sizes.
std::set<std::string> row_names() {
    std::set<std::string> names;
    for (const auto &row : command_rows()) names.emplace(row.name);
    return names;
}

std::string listed(const std::set<std::string> &names) {
    std::string out;
    for (const auto &n : names) out += " " + n;
    return out;
}

TEST(CommandList, RowsAreExactlyTheCommandsThePageCalls) {
    const std::set<std::string> rows = row_names();
    EXPECT_EQ(rows.size(), command_rows().size()) << "a name is listed twice";
    std::set<std::string> page;
    for (const auto &call : page_calls()) {
        if (!is_shell_command(call.name)) page.insert(call.name);
    }
    // set_difference needs sorted input, which std::set provides. Taking the difference both ways
    // tells a row nobody calls from a call nobody answers.
    std::set<std::string> unused, unknown;
    std::ranges::set_difference(rows, page, std::inserter(unused, unused.end()));
    std::ranges::set_difference(page, rows, std::inserter(unknown, unknown.end()));
    EXPECT_TRUE(unused.empty()) << "rows the page never calls:" << listed(unused);
    EXPECT_TRUE(unknown.empty()) << "page calls without a row:" << listed(unknown);
}

TEST(CommandList, ThePagePassesTheArgumentsEachRowReads) {
    int checked = 0;
    for (const auto &call : page_calls()) {
        const CommandRow *row = find_command(call.name);
        // Shell commands have no row and are passed over; an unknown name is already reported by
        // the test above.
        if (row == nullptr) continue;
        SCOPED_TRACE(call.where + " " + call.name);
        ASSERT_TRUE(call.keys.has_value()) << "the arguments are not written as a plain object literal";
        std::set<std::string> read;
        for (const auto &arg : row->arguments) {
            read.insert(arg.key);
            // Optional arguments may be left out by the page, but the loop after this one still
            // rejects any key the row does not read, such as a misspelt optional one.
            if (!arg.kind.starts_with("optional")) EXPECT_TRUE(call.keys->contains(arg.key)) << "missing " << arg.key;
        }
        for (const auto &key : *call.keys) EXPECT_TRUE(read.contains(key)) << "the row reads no " << key;
        ++checked;
    }
    // Guards against passing with nothing checked, say when the scan finds no sources. Every row
    // is called at least once and each call site counts, so the number cannot be below that of the
    // rows.
    EXPECT_GE(checked, static_cast<int>(command_rows().size()));
}

TEST(CommandList, ThePagesShellCommandsAreGrantedAndTheRowsNeedNoGrant) {
    const shell::PermissionChecker checker(config_data::permission_tables());
    int shell_calls = 0;
    for (const auto &call : page_calls()) {
        if (!is_shell_command(call.name)) continue;
        ++shell_calls;
        EXPECT_TRUE(checker.allowed(call.name, "main", true)) << call.where << " " << call.name;
    }
    // Without at least one shell call the loop above would have proved nothing.
    EXPECT_GT(shell_calls, 0);
    for (const auto &row : command_rows()) {
        // The shell hands "plugin:" names to its plugins, so a row of that form would never be reached.
        EXPECT_FALSE(is_shell_command(std::string(row.name))) << row.name;
        EXPECT_FALSE(checker.tables().commands.contains(std::string(row.name))) << row.name;
    }
}

// Where an answer was delivered from.
enum class Place { Caller, Main, Blocking, Stream, Other };

// Places are compared by these names so that a failure prints words and not enum numbers.
const char *place_name(Place p) {
    switch (p) {
        case Place::Caller:
            return "the calling thread";
        case Place::Main:
            return "the main thread";
        case Place::Blocking:
            return "the blocking pool";
        case Place::Stream:
            return "the stream pool";
        case Place::Other:
            return "another thread";
    }
    return "";
}

Place expected_place(RunsOn runs) {
    switch (runs) {
        case RunsOn::Inline:
            return Place::Caller;
        case RunsOn::MainThread:
            return Place::Main;
        case RunsOn::BlockingPool:
            return Place::Blocking;
        case RunsOn::StreamPool:
            return Place::Stream;
    }
    return Place::Other;
}

// When ok is false, text holds the error as JSON, which the test parses to check its form.
struct Placed {
    Place place;
    bool ok;
    std::string text;
};

// Records which thread delivers the answer and hands it to the test through a future. The thread
// id given must be that of the thread making the call. Both answer() and deliver() may run only
// once per object, as a promise throws on a second get_future or set_value.
class PlacedReply : public shell::Reply {
public:
    explicit PlacedReply(std::thread::id caller) : caller_(caller) {}
    std::future<Placed> answer() { return promise_.get_future(); }

protected:
    void deliver(bool ok, std::string text) override {
        Place place = Place::Other;
        // The calling thread is asked about first; the remaining tests then tell apart the threads
        // an answer can have been passed on to.
        if (std::this_thread::get_id() == caller_) {
            place = Place::Caller;
        } else if (shell::on_main_thread()) {
            place = Place::Main;
        } else if (shell::Runtime::current_pool() == shell::Pool::Blocking) {
            place = Place::Blocking;
        } else if (shell::Runtime::current_pool() == shell::Pool::Stream) {
            place = Place::Stream;
        }
        promise_.set_value({place, ok, std::move(text)});
    }

private:
    std::thread::id caller_;
    std::promise<Placed> promise_;
};

// Both stay null when no display is set. SetUp reads g_app to decide whether the suite can run.
TempDir *g_home = nullptr;
shell::App *g_app = nullptr;

}  // namespace

// Builds one real application for the whole suite, with its data folder in a temporary directory.
// The test hands its calls straight to dispatch_command, so the shell's own routing takes no part
// in them.
class CommandPlaces : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") == nullptr) return;
        // The folder and both environment variables come before build(), so that nothing started
        // there can pick up the user's own values first.
        g_home = new TempDir;
        ::setenv("XDG_DATA_HOME", (g_home->path() / "data").c_str(), 1);
        // A session bus that is not there: the secret-store calls fail at once and never reach the user's.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (g_home->path() / "no-bus").string()).c_str(), 1);
        shell::AppContext context;
        context.config = config_data::app_config();
        context.assets = std::make_unique<shell::AssetResolver>(fixture_assets, "");
        context.permissions = config_data::permission_tables();
        shell::Builder builder;
        builder.manage(std::make_shared<google::GoogleAuth>());
        builder.manage(std::make_shared<ai::AiState>());
        builder.manage(std::make_shared<speech::SpeechState>());
        builder.manage(std::make_shared<quick::QuickState>());
        builder.invoke_handler(dispatch_command);
        g_app = builder.build(std::move(context)).release();  // lives until the process ends, as in the program
    }
    // The application stays (as in the program), its data folder does not.
    static void TearDownTestSuite() {
        delete g_home;
        g_home = nullptr;
    }
    void SetUp() override {
        // Skipping here also keeps the test body from running, which would otherwise dereference
        // the null g_home and g_app.
        if (g_app == nullptr) GTEST_SKIP() << "needs a display";
    }
};

// Each command called from a thread of its own (neither the main thread nor a pool's), with arguments that
// are good and answer soon and change nothing outside the test's folders. The order matters where one call would make
// the next wait: the sign-in wait comes before the listener exists, the recording is cancelled before stop.
TEST_F(CommandPlaces, EachBodyRunsWhereItsRowSaysAndFailsInItsForm) {
    const std::string dir = (g_home->path() / "models").string();
    const std::string root = (g_home->path() / "team").string();
    // Only the team folder is created; the models folder is merely named. a.txt does not exist
    // until the last call, so the read before it asks for a missing file.
    fs::create_directories(root);
    // A vector and not a map, because the calls must run in the order written.
    const std::vector<std::pair<std::string, nlohmann::ordered_json>> calls = {
        {"ai_models", {{"api", "openai"}, {"baseUrl", "not an address"}, {"apiKey", nullptr}}},
        {"ai_chat_start",
         {{"id", "not an id!"},
          {"request", {{"base_url", "http://127.0.0.1:9"}, {"model", "m"}, {"messages", nlohmann::json::array()}}}}},
        {"ai_chat_cancel", {{"id", "c1"}}},
        {"keychain_available", nlohmann::ordered_json::object()},
        {"keychain_get", {{"id", "not an id!"}}},
        {"keychain_set", {{"id", "not an id!"}, {"secret", "s"}}},
        {"keychain_delete", {{"id", "not an id!"}}},
        {"speech_status", {{"dir", dir}}},
        {"speech_devices", nlohmann::ordered_json::object()},
        {"speech_record_start", {{"device", "no such device"}}},
        {"speech_record_cancel", nlohmann::ordered_json::object()},
        {"speech_record_stop", {{"language", "de"}, {"dir", dir}}},
        {"speech_model_download", {{"id", "not an id!"}, {"dir", dir}}},
        {"speech_model_cancel", {{"id", "d1"}}},
        {"speech_model_remove", {{"dir", dir}}},
        {"quick_configure",
         {{"shortcut", nullptr}, {"background", false}, {"autopaste", false}, {"labels", {"a", "b", "c"}}}},
        {"quick_hide", {{"paste", false}}},
        {"quick_open_main", nlohmann::ordered_json::object()},
        {"quick_paste_supported", nlohmann::ordered_json::object()},
        {"google_auth_wait", {{"expectedState", "s"}}},
        {"google_auth_start", nlohmann::ordered_json::object()},
        {"google_auth_config", nlohmann::ordered_json::object()},
        {"team_dir_list", {{"root", root}, {"rel", ""}}},
        {"team_file_read", {{"root", root}, {"rel", "a.txt"}}},
        {"team_file_create", {{"root", root}, {"rel", "a.txt"}, {"text", "t"}}},
    };
    std::set<std::string> called;
    for (const auto &[name, args] : calls) called.insert(name);
    // Ties this table to the rows: a new command fails here until it gets a call, and so does a
    // call whose row is gone.
    ASSERT_EQ(called, row_names()) << "every row needs a call here";

    // Held as the shell's running loop holds it, so that work for the main thread queues for it rather than
    // running on a thread that finds the loop idle.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    std::map<FailureForm, int> failures;

    for (const auto &[name, args] : calls) {
        SCOPED_TRACE(name);
        const CommandRow *row = find_command(name);
        std::future<Placed> answer;
        bool handled = false, answered_on_return = false;
        std::string refused;
        // The thread fills answer, handled, refused and answered_on_return by reference, while
        // name and args are copies of its own.
        std::thread caller([&, name = name, args = args] {
            auto reply = std::make_shared<PlacedReply>(std::this_thread::get_id());
            answer = reply->answer();
            shell::Invocation call{name, args, "main", reply};
            try {
                handled = dispatch_command(*g_app, call);
            } catch (const std::exception &e) {
                refused = e.what();
            }
            // Read on the calling thread right after the dispatcher returns. Checked any later, a
            // quick pool answer could pass for an inline one.
            answered_on_return = reply->answered();
        });
        // Must come before the results are read: the join is what makes the thread's writes
        // visible here.
        caller.join();
        ASSERT_EQ(refused, "");
        ASSERT_TRUE(handled);
        // Main-thread bodies were queued from the caller: the loop runs them while the test waits.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (answer.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
            // Does not block in the loop, because an answer set by a pool thread does not wake it.
            // With nothing to dispatch it waits up to 1 ms on the future and then looks again,
            // until the deadline.
            if (!g_main_context_iteration(nullptr, FALSE)) answer.wait_for(1ms);
        }
        ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "no answer";
        const Placed got = answer.get();
        EXPECT_STREQ(place_name(got.place), place_name(expected_place(row->runs))) << got.text;
        if (row->runs == RunsOn::Inline) EXPECT_TRUE(answered_on_return) << "answered before the dispatcher returned";
        // A success needs no more than the right thread; its content is not checked.
        if (got.ok) continue;
        // The arguments were good, so a failure is the work's own and comes in the row's form.
        const auto error = nlohmann::ordered_json::parse(got.text);
        if (row->failure == FailureForm::CommandError) {
            // ordered_json keeps keys as they were written, so begin() is the first key in the
            // text. Plain json would sort them and hide a wrong order.
            EXPECT_TRUE(error.is_object() && error.size() == 2 && error.begin().key() == "kind" &&
                        error.contains("message"))
                << got.text;
        } else {
            EXPECT_TRUE(error.is_string()) << got.text;
        }
        ++failures[row->failure];
    }
    g_main_context_release(nullptr);
    // Each failure form has to turn up at least once, or the checks on it would pass without ever
    // having run.
    EXPECT_GT(failures[FailureForm::Text], 0);
    EXPECT_GT(failures[FailureForm::CommandError], 0);
}
