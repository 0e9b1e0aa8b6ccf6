// What a dialog shows and answers, read from the page's arguments, and the scripted answers of test runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/plugins/dialog_options.h"
#include "shell/plugins/scripted_hooks.h"
#include "support/temp_dir.h"

using nlohmann::json;
using vellicor::shell::Invocation;
using vellicor::shell::MessageRequest;

namespace {

// Adds the text each message dialog needs, so that the cases state only what they vary. A call
// without it is refused, as the end of the next test shows.
MessageRequest req(json args) {
    args["message"] = "text";
    return vellicor::shell::message_request(Invocation{"plugin:dialog|message", args, "main", nullptr});
}

// Keeps the order of the buttons, which the cases below compare as well.
std::vector<std::string> labels(const MessageRequest &s) {
    std::vector<std::string> out;
    for (const auto &b : s.buttons) out.push_back(b.label);
    return out;
}

}  // namespace

TEST(MessageDialog, ButtonsAndTheAnswerWhenClosed) {
    struct Case {
        json args;
        std::vector<std::string> buttons;
        // The answer when the dialog is closed without a button being pressed.
        std::string when_closed;
    };
    // In each case closing answers with the label of the last button, even when it is the only
    // one. A preset fixes the number of buttons, and okLabel or cancelLabel then replaces one
    // label: OkCancel with okLabel "Delete" shows Delete and Cancel. Without a preset, okLabel
    // alone gives one button and both labels give two.
    const std::vector<Case> cases = {
        {json::object(), {"Ok"}, "Ok"},
        {{{"buttons", "Ok"}}, {"Ok"}, "Ok"},
        {{{"buttons", "OkCancel"}}, {"Ok", "Cancel"}, "Cancel"},
        {{{"buttons", "YesNo"}}, {"Yes", "No"}, "No"},
        {{{"buttons", "YesNoCancel"}}, {"Yes", "No", "Cancel"}, "Cancel"},
        {{{"buttons", {{"ok", "Link"}, {"cancel", "Just save"}}}}, {"Link", "Just save"}, "Just save"},
        {{{"buttons", {{"ok", "Search now"}, {"no", "Later"}}}}, {"Search now", "Later"}, "Later"},
        {{{"buttons", {{"ok", "A"}, {"no", "B"}, {"cancel", "C"}}}}, {"A", "B", "C"}, "C"},
        {{{"buttons", {{"ok", "Fine"}}}}, {"Fine"}, "Fine"},
        {{{"okLabel", "Understood"}}, {"Understood"}, "Understood"},
        {{{"okLabel", "Yes"}, {"cancelLabel", "No"}}, {"Yes", "No"}, "No"},
        {{{"buttons", "OkCancel"}, {"okLabel", "Delete"}}, {"Delete", "Cancel"}, "Cancel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto s = req(c.args);
        EXPECT_EQ(labels(s), c.buttons);
        EXPECT_EQ(s.close_answer, c.when_closed);
    }
    // Spelling out json in the first element fixes the type of the list, so the braces after it
    // become json objects too. An unknown kind or preset and a value of the wrong type are refused
    // rather than replaced by a default.
    for (const json bad : {json{{"kind", "question"}},
                           {{"buttons", "OkOk"}},
                           {{"buttons", 3}},
                           {{"buttons", {{"ok", 5}}}},
                           {{"okLabel", ""}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(req(bad), vellicor::shell::ArgumentError);
    }
    EXPECT_THROW(vellicor::shell::message_request(Invocation{"plugin:dialog|message", json::object(), "main", nullptr}),
                 vellicor::shell::ArgumentError);
}

TEST(FileDialog, FiltersMatchExtensionsInAnyCase) {
    const auto s = vellicor::shell::file_dialog_request(
        Invocation{
            "plugin:dialog|open",
            {{"multiple", true},
             {"filters",
              {{{"name", "Prompts"}, {"extensions", {"vldoc", "md"}}}, {{"name", "All"}, {"extensions", {"*"}}}}}},
            "main",
            nullptr},
        false);
    ASSERT_EQ(s.filters.size(), 2u);
    // Each letter becomes a pair of both cases, so "md" also matches "NOTES.MD". The extension "*"
    // stays a bare star without a dot, so it matches names that have no extension.
    EXPECT_EQ(s.filters[0].patterns, (std::vector<std::string>{"*.[vV][lL][dD][oO][cC]", "*.[mM][dD]"}));
    EXPECT_EQ(s.filters[1].patterns, (std::vector<std::string>{"*"}));
    // Because multiple was true, the answer is an array. An empty selection answers null and not
    // an empty array.
    EXPECT_EQ(vellicor::shell::file_dialog_answer(s, {"/a", "/b"}).dump(), R"(["/a","/b"])");
    EXPECT_EQ(vellicor::shell::file_dialog_answer(s, {}).dump(), "null");

    // An extension is a bare word: a slash or a ready-made pattern such as "*.md" is refused. The
    // last two cases have the wrong type for filters and for multiple.
    for (const json bad : {json{{"filters", {{{"name", "x"}, {"extensions", {"a/b"}}}}}},
                           {{"filters", {{{"name", "x"}, {"extensions", {"*.md"}}}}}},
                           {{"filters", "md"}},
                           {{"multiple", "yes"}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(
            vellicor::shell::file_dialog_request(Invocation{"plugin:dialog|open", bad, "main", nullptr}, false),
            vellicor::shell::ArgumentError);
    }
}

TEST(FileDialog, ASavedNameWithoutExtensionAlsoGrantsItWithTheFiltersExtensions) {
    // The last argument tells a save dialog (true) from an open dialog (false), and granted_paths
    // depends on it.
    const auto save = vellicor::shell::file_dialog_request(
        Invocation{"plugin:dialog|save",
                   {{"filters",
                     {{{"name", "Shared"}, {"extensions", {"vlshare"}}}, {{"name", "All"}, {"extensions", {"*"}}}}}},
                   "main",
                   nullptr},
        true);
    const auto open = vellicor::shell::file_dialog_request(
        Invocation{
            "plugin:dialog|open", {{"filters", {{{"name", "Shared"}, {"extensions", {"vlshare"}}}}}}, "main", nullptr},
        false);
    using Paths = std::vector<std::string>;
    // A name without an extension grants two paths: the chosen one and the one with the filter's
    // extension. The "*" filter adds none.
    EXPECT_EQ(vellicor::shell::granted_paths(save, "/d/block"), (Paths{"/d/block", "/d/block.vlshare"}));
    // Only the last part of the path is looked at, so the dot in the folder "d.x" is not taken for
    // an extension. In the next line a trailing dot does not count as one either, and the
    // extension is appended after it, which gives two dots.
    EXPECT_EQ(vellicor::shell::granted_paths(save, "/d.x/block"), (Paths{"/d.x/block", "/d.x/block.vlshare"}));
    EXPECT_EQ(vellicor::shell::granted_paths(save, "/d/block."), (Paths{"/d/block.", "/d/block..vlshare"}));
    EXPECT_EQ(vellicor::shell::granted_paths(save, "/d/block.txt"), (Paths{"/d/block.txt"}));
    // An open dialog grants exactly the path that was picked, even with the same filter and no
    // extension.
    EXPECT_EQ(vellicor::shell::granted_paths(open, "/d/block"), (Paths{"/d/block"}));
}

TEST(ScriptedDialogs, AnswersAreTakenInOrderAndMustFitTheDialog) {
    TempDir dir;
    const auto file = dir / "answers.json";
    write_text(file, R"([{"dialog": "open", "answer": "/tmp/a.vldoc"}, {"dialog": "message", "answer": "Yes"},
                         {"dialog": "save", "answer": null}])");
    EXPECT_EQ(vellicor::shell::take_scripted_answer(file.string(), "open"), json("/tmp/a.vldoc"));
    // The refused call still uses up the answer it met: it takes the message's "Yes" and throws,
    // which is why the same question in the next call gets the save's null.
    EXPECT_THROW(vellicor::shell::take_scripted_answer(file.string(), "save"),
                 std::runtime_error);  // the next is a message's
    EXPECT_EQ(vellicor::shell::take_scripted_answer(file.string(), "save"), json(nullptr));
    EXPECT_THROW(vellicor::shell::take_scripted_answer(file.string(), "open"), std::runtime_error);  // none left
    // nullopt means that no scripted answer was taken. It differs from json(nullptr) above, which
    // is an answer in itself.
    EXPECT_EQ(vellicor::shell::take_scripted_answer("", "open"), std::nullopt);
}
