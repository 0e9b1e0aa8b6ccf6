/*
 * Checks the two steps before a command's body runs: finding the row for a name, and decoding the
 * arguments that row reads. The tests call find_command, the row's read and arg_record directly,
 * so no display or application object is needed. call() builds the invocation they decode, with no
 * reply attached because nothing is answered here.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

using namespace vellicor;

namespace {

TEST(Dispatcher, FindsEachRowByItsExactName) {
    // Compares addresses, so the lookup must return the table's own row, and a name listed twice
    // would fail for one of its rows.
    for (const auto &row : command_rows()) EXPECT_EQ(find_command(row.name), &row) << row.name;
    // Near misses: one character short, long or changed, other capitals, and a trailing blank or
    // line break.
    for (const char *name :
         {"", "ai_model", "ai_modelss", "Ai_models", "quick_Hide", "team_dir_lisT", "keychain_gex",
          "speech_model_downloads", "quick_paste_supporte", "plugin:app|version", "ai_models\n", "ai_models "}) {
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
    // The length 15 counts the 13 letters of the name, the zero byte and the x. A lookup that
    // stopped at the zero byte would wrongly find speech_status.
    EXPECT_EQ(find_command(std::string("speech_status\0x", 15)), nullptr);
}

shell::Invocation call(const std::string &command, nlohmann::json args) {
    return shell::Invocation{command, std::move(args), "main", nullptr};
}

TEST(Dispatcher, ArgumentsAreDecodedInOrderAndTheFirstFailureIsNamed) {
    struct Case {
        const char *command;
        const char *args;
        const char *failing_key;  // nullptr: accepted
    };
    // Rows with several bad arguments fix the order. With shortcut 1 and background "x" the error
    // names shortcut; once shortcut is "K" it names background, though labels is bad as well.
    const Case cases[] = {
        {"quick_hide", R"({"paste":true})", nullptr},
        {"quick_hide", R"({})", "paste"},
        {"quick_hide", R"({"paste":"true"})", "paste"},
        {"quick_configure", R"({"shortcut":null,"background":false,"autopaste":false,"labels":["a","b","c"]})",
         nullptr},
        {"quick_configure", R"({"background":true,"autopaste":false,"labels":{"open":"a","quick":"b","quit":"c"}})",
         nullptr},
        {"quick_configure", R"({"shortcut":1,"background":"x","autopaste":false,"labels":[]})", "shortcut"},
        {"quick_configure", R"({"shortcut":"K","background":"x","autopaste":false,"labels":[]})", "background"},
        {"quick_configure", R"({"background":true,"autopaste":false,"labels":["a","b"]})", "labels"},
        {"quick_configure", R"({"background":true,"autopaste":false,"labels":"abc"})", "labels"},
        {"speech_status", R"({})", nullptr},
        {"speech_status", R"({"dir":null})", nullptr},
        {"speech_status", R"({"dir":"/tmp"})", nullptr},
        {"speech_status", R"({"dir":3})", "dir"},
        {"speech_record_stop", R"({"dir":"/x"})", "language"},
        {"team_file_create", R"({"root":"/r","rel":"a","text":null})", "text"},
        {"team_dir_list", R"({"rel":"a"})", "root"},
        {"google_auth_wait", R"({"expectedState":"s"})", nullptr},
        {"speech_model_download", R"({"id":"x"})", nullptr},
        {"speech_model_cancel", R"({"id":false})", "id"},
        {"speech_record_cancel", R"({"anything":1})", nullptr},
        {"ai_models", R"({"api":"nope","baseUrl":1})", "api"},
        {"ai_models", R"({"apiKey":null})", "baseUrl"},
        {"ai_chat_start", R"({"id":"a","request":1})", "request"},
        {"keychain_set", R"({"id":"a"})", "secret"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const auto inv = call(c.command, nlohmann::json::parse(c.args));
        const CommandRow *row = find_command(c.command);
        ASSERT_NE(row, nullptr);
        if (c.failing_key == nullptr) {
            EXPECT_NO_THROW(row->read(inv));
            continue;
        }
        try {
            row->read(inv);
            // Reached only when read() did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const shell::ArgumentError &e) {
            const std::string text = e.what();
            // The backquotes belong to the search, so a key that merely occurs inside another word
            // of the message does not count.
            EXPECT_NE(text.find("`" + std::string(c.failing_key) + "`"), std::string::npos) << text;
            EXPECT_NE(text.find(c.command), std::string::npos) << text;
        }
    }
}

// Array items are matched to field names by position, so "Schnell", the second item, becomes
// quick.
TEST(Dispatcher, RecordsReadAsObjectOrArrayInFieldOrder) {
    const auto inv = call("quick_configure", {{"labels", {"Öffnen", "Schnell", "Beenden"}}});
    EXPECT_EQ(shell::arg_record(inv, "labels", {"open", "quick", "quit"}),
              nlohmann::json({{"open", "Öffnen"}, {"quick", "Schnell"}, {"quit", "Beenden"}}));
}

}  // namespace
