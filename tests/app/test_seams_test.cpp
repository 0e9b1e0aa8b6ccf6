// The test record as start-up fills it from the environment, and what it changes in the parts it is handed.
#include "app/test_seams.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable; no header has to.
extern char **environ;

namespace vellicor {
namespace {

// Starts each case from an environment without any test variable.
void clear_test_variables() {
    // Names are collected first and removed afterwards, because unsetenv shifts the entries of
    // environ and a loop over it would step over some.
    std::vector<std::string> names;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        // Cuts at the first '=': "VELLICOR_TEST_FAULT=context" becomes "VELLICOR_TEST_FAULT".
        if (entry.starts_with("VELLICOR_TEST_")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto &n : names) ::unsetenv(n.c_str());
}

TEST(TestSeams, TrayLibrariesAreSplitAtColonsAndAnEmptyListMeansNone) {
    using List = std::vector<std::string>;
    // Empty pieces are dropped wherever they stand: ":libA.so::" has four pieces, three of them
    // empty, and one name is left.
    const std::vector<std::pair<std::string, List>> cases = {
        {"", {}}, {"libA.so", {"libA.so"}}, {"libA.so:libB.so", {"libA.so", "libB.so"}}, {":libA.so::", {"libA.so"}}};
    for (const auto &[value, expected] : cases) {
        clear_test_variables();
        ::setenv("VELLICOR_TEST_TRAY_LIBRARIES", value.c_str(), 1);
        const auto seams = test_seams_from_environment();
        ASSERT_TRUE(seams.shell.tray_libraries) << value;
        EXPECT_EQ(*seams.shell.tray_libraries, expected) << value;
    }
    clear_test_variables();
    // An unset variable gives no list at all, whereas each row above gave one, even the row with
    // zero names.
    EXPECT_FALSE(test_seams_from_environment().shell.tray_libraries);
}

TEST(TestSeams, NothingSetLeavesEveryPartAsBuilt) {
    clear_test_variables();
    shell::ShellOptions options;
    google::GoogleAuth google;
    speech::SpeechState speech;
    shell::SetupHook setup = [](shell::App &) { return std::optional<std::string>(); };
    std::function<void(shell::AppContext &)> finish;
    // The parts are handed over as the caller's own objects, so the checks below read the locals
    // that apply_test_seams worked on.
    apply_test_seams(test_seams_from_environment(), {options, google, speech, setup, finish});
    EXPECT_FALSE(options.test.dialog);
    EXPECT_FALSE(options.test.open);
    EXPECT_FALSE(options.test.restart);
    EXPECT_TRUE(options.test.update_pubkey.empty());
    // Compared with what the built-in functions return instead of copied literals, so a new
    // default does not break the test. Only start_wait is pinned to a number.
    EXPECT_EQ(google.settings.auth_endpoint, google::current_settings().auth_endpoint);
    EXPECT_EQ(speech.model.url, speech::built_in_model().url);
    EXPECT_EQ(speech.model.sha256, speech::built_in_model().sha256);
    EXPECT_EQ(speech.start_wait, std::chrono::milliseconds(10000));
    shell::AppContext context;
    context.permissions.command_scopes[0].allow = {"https://example.org/*"};
    // finish starts empty but is filled even when no variable is set, so it can be called without
    // a check. The call must then leave the scopes as they were.
    ASSERT_TRUE(finish);
    finish(context);
    EXPECT_EQ(context.permissions.command_scopes[0].allow, std::vector<std::string>{"https://example.org/*"});
}

TEST(TestSeams, SetVariablesReachTheShellTheStatesAndTheContext) {
    clear_test_variables();
    TempDir dir;
    write_text(dir / "answers.json", R"([{"dialog": "open", "answer": "/t/picked.vldoc"}])");
    ::setenv("VELLICOR_TEST_DIALOG_ANSWERS", (dir / "answers.json").c_str(), 1);
    ::setenv("VELLICOR_TEST_OPENER_LOG", (dir / "opened.log").c_str(), 1);
    ::setenv("VELLICOR_TEST_UPDATE_TARGET", "/t/program", 1);
    ::setenv("VELLICOR_TEST_GOOGLE_BASE", "https://127.0.0.1:9", 1);
    ::setenv("VELLICOR_TEST_GOOGLE_CLIENT_ID", "id", 1);
    ::setenv("VELLICOR_TEST_SPEECH_BYTES", "4096", 1);
    ::setenv("VELLICOR_TEST_SPEECH_SHA256", "", 1);  // set but empty: a build without a digest
    ::setenv("VELLICOR_TEST_SPEECH_URL", "https://127.0.0.1:9/model", 1);
    ::setenv("VELLICOR_TEST_MIC_START_WAIT_MS", "250", 1);
    ::setenv("VELLICOR_TEST_HTTP_SCOPE", "https://127.0.0.1:9/*", 1);
    shell::ShellOptions options;
    google::GoogleAuth google;
    speech::SpeechState speech;
    shell::SetupHook setup;
    std::function<void(shell::AppContext &)> finish;
    apply_test_seams(test_seams_from_environment(), {options, google, speech, setup, finish});
    // The record was read before this line, so the hooks below must work from it and not from the
    // environment. It also keeps these values out of the next test.
    clear_test_variables();

    // The hooks answer from and write to the files the variables name.
    ASSERT_TRUE(options.test.dialog);
    EXPECT_EQ(options.test.dialog("open", nlohmann::json::object()), nlohmann::json("/t/picked.vldoc"));
    ASSERT_TRUE(options.test.open);
    options.test.open({{"command", "open_url"}, {"url", "https://example.org/"}});
    // One compact JSON object per line with a newline after it; the keys come out sorted, as
    // nlohmann::json keeps them.
    EXPECT_EQ(read_text(dir / "opened.log"), R"({"command":"open_url","url":"https://example.org/"})"
                                             "\n");
    EXPECT_EQ(options.test.update_target, "/t/program");
    // None of the variables set above concerns restarting, so this hook stays empty.
    EXPECT_FALSE(options.test.restart);
    EXPECT_EQ(google.settings.client_id, "id");
    EXPECT_EQ(google.settings.client_secret, "");
    // The endpoint is derived from the base variable by adding "/token".
    EXPECT_EQ(google.settings.token_endpoint, "https://127.0.0.1:9/token");
    EXPECT_EQ(speech.model.file_name, speech::built_in_model().file_name);  // not set: the built-in part stays
    EXPECT_EQ(speech.model.bytes, 4096u);
    EXPECT_EQ(speech.model.sha256, "");
    EXPECT_EQ(speech.model.url, "https://127.0.0.1:9/model");
    EXPECT_EQ(speech.start_wait, std::chrono::milliseconds(250));

    shell::AppContext context;
    context.permissions.command_scopes[0].allow = {"https://example.org/*"};
    finish(context);
    // The scope from the variable is appended; the entries the context already had stay in front.
    EXPECT_EQ(context.permissions.command_scopes[0].allow,
              (std::vector<std::string>{"https://example.org/*", "https://127.0.0.1:9/*"}));
}

TEST(TestSeams, TheContextFaultFailsTheContextsBuilding) {
    clear_test_variables();
    ::setenv("VELLICOR_TEST_FAULT", "context", 1);
    shell::ShellOptions options;
    google::GoogleAuth google;
    speech::SpeechState speech;
    shell::SetupHook setup;
    std::function<void(shell::AppContext &)> finish;
    // A throw here would fail the test: the fault has to wait inside finish until that is called
    // with a context.
    apply_test_seams(test_seams_from_environment(), {options, google, speech, setup, finish});
    clear_test_variables();
    shell::AppContext context;
    EXPECT_THROW(finish(context), std::logic_error);
}

}  // namespace
}  // namespace vellicor
