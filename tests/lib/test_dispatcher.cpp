/*
 * Checks how a command gets from its name to decoded arguments. match_command finds the table
 * entry for an exact name, the entry gives the command's class and the form of its failures, and
 * decode_arguments checks the JSON of an invocation and throws on the first bad argument. One list
 * of names drives both table tests, so a new command has to be added there and, unless it is Sync,
 * to a class set as well.
 */
#include <gtest/gtest.h>

#include <set>

#include "lib/dispatcher.h"

using namespace vellicor;

namespace {

const std::vector<std::string> kCommands = {
    "ai_models",          "ai_chat_start",       "ai_chat_cancel",       "keychain_available",
    "keychain_get",       "keychain_set",        "keychain_delete",      "speech_status",
    "speech_devices",     "speech_record_start", "speech_record_stop",   "speech_record_cancel",
    "speech_model_download", "speech_model_cancel", "speech_model_remove", "quick_configure",
    "quick_hide",         "quick_open_main",     "quick_paste_supported", "google_auth_start",
    "google_auth_wait",   "google_auth_config",  "team_dir_list",       "team_file_read",
    "team_file_create"};

TEST(Dispatcher, KnowsExactlyItsTwentyFiveNames) {
    ASSERT_EQ(kCommands.size(), 25u);
    for (const auto &name : kCommands) {
        const auto *spec = match_command(name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->name, name);
    }
    // Near misses: one character short or long, another case, or the right length with a different
    // last character, as in keychain_gex. A lookup that compared only length and a prefix would
    // let some of them through.
    for (const char *name : {"", "ai_model", "ai_modelss", "Ai_models", "quick_Hide", "team_dir_lisT",
                             "keychain_gex", "speech_model_downloads", "quick_paste_supporte", "plugin:app|version",
                             "ai_models\n", "ai_models "}) {
        EXPECT_EQ(match_command(name), nullptr) << name;
    }
    // The length of 15 keeps the zero byte and the x after the 13 letters; a comparison that
    // stopped at the zero byte would take this for speech_status.
    EXPECT_EQ(match_command(std::string("speech_status\0x", 15)), nullptr);
    // Lengths with no names: below 9, 11, above 21.
    for (std::size_t len : {1u, 8u, 11u, 22u, 64u}) EXPECT_EQ(match_command(std::string(len, 'a')), nullptr);
}

TEST(Dispatcher, ClassesAndFailureFormsFollowTheCommandTable) {
    // A name in neither this set nor the next must be Sync. With 10 names here and 8 there, that
    // leaves 7 of the 25.
    const std::set<std::string> inline_ = {"quick_hide",        "quick_configure",     "quick_paste_supported",
                                           "team_dir_list",     "team_file_read",      "google_auth_start",     "google_auth_config",
                                           "speech_model_download", "speech_model_cancel", "speech_record_cancel"};
    const std::set<std::string> async = {"ai_models",          "keychain_available",  "keychain_get",
                                         "keychain_set",       "keychain_delete",     "speech_record_start",
                                         "speech_record_stop", "google_auth_wait"};
    const std::set<std::string> record_errors = {"speech_record_start", "speech_record_stop", "speech_model_remove",
                                                 "ai_models"};
    for (const auto &name : kCommands) {
        const auto *spec = match_command(name);
        const CommandClass want = inline_.count(name) ? CommandClass::Inline
                                  : async.count(name) ? CommandClass::Async
                                                      : CommandClass::Sync;
        EXPECT_EQ(spec->cls, want) << name;
        // Comparing two truth values checks both directions: a listed command must have the
        // CommandError form and an unlisted one must not. The form does not follow the class, as
        // speech_model_remove is Sync and the other three are Async.
        EXPECT_EQ(spec->failure == FailureForm::CommandError, record_errors.count(name) == 1) << name;
    }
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
    // Rows with several bad values fix the order: shortcut is named before background, although
    // labels is wrong too. An optional argument may be missing or null, but a wrong type still
    // fails, as with a dir of 3. Labels may be an object or an array of three, not a string of
    // three letters. Unknown keys are ignored.
    const Case cases[] = {
        {"quick_hide", R"({"paste":true})", nullptr},
        {"quick_hide", R"({})", "paste"},
        {"quick_hide", R"({"paste":"true"})", "paste"},
        {"quick_configure", R"({"shortcut":null,"background":false,"autopaste":false,"labels":["a","b","c"]})", nullptr},
        {"quick_configure", R"({"background":true,"autopaste":false,"labels":{"open":"a","quick":"b","quit":"c"}})", nullptr},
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const auto inv = call(c.command, nlohmann::json::parse(c.args));
        if (c.failing_key == nullptr) {
            EXPECT_NO_THROW(decode_arguments(inv));
            continue;
        }
        // Only ArgumentError is caught; an exception of another type leaves the test body and
        // fails the test.
        try {
            decode_arguments(inv);
            ADD_FAILURE() << "accepted";
        } catch (const shell::ArgumentError &e) {
            const std::string text = e.what();
            // The backticks are part of the search, so a short key such as id cannot match inside
            // another word of the message.
            EXPECT_NE(text.find("`" + std::string(c.failing_key) + "`"), std::string::npos) << text;
            EXPECT_NE(text.find(c.command), std::string::npos) << text;
        }
    }
}

TEST(Dispatcher, RecordsReadAsObjectOrArrayInFieldOrder) {
    // The braces build an object with the one key labels, whose value is an array because its
    // three strings are not key and value pairs.
    const auto inv = call("quick_configure", {{"labels", {"Öffnen", "Schnell", "Beenden"}}});
    // Array items take the field names by position, so the first becomes open, and the result is
    // an object even for array input.
    EXPECT_EQ(shell::arg_record(inv, "labels", {"open", "quick", "quit"}),
              nlohmann::json({{"open", "Öffnen"}, {"quick", "Schnell"}, {"quit", "Beenden"}}));
}

}  // namespace
