/*
 * Checks the pieces that turn a command's JSON arguments into a call. A row built by command()
 * lists its arguments; read() checks an invocation against that list and returns a body, and
 * running the body is a separate step. The other tests pin the JSON form of an error record and
 * the rule for valid ids.
 */
#include "core/command_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_error.h"
#include "core/ids.h"

using namespace vellicor;

namespace {

shell::Invocation call(nlohmann::ordered_json args) {
    return shell::Invocation{"sample", std::move(args), "main", nullptr};
}

TEST(CommandRow, ListsItsArgumentsAndReadsThemInOrderWithoutEffect) {
    std::vector<std::string> seen;
    const CommandRow row = command(
        "sample", args(text("b"), optional_text("a"), flag("c")), RunsOn::Inline, FailureForm::Text,
        [&](shell::App &, shell::Invocation &, const std::string &b, const std::optional<std::string> &a, bool c) {
            seen = {b, a.value_or("none"), c ? "yes" : "no"};
        });
    ASSERT_EQ(row.arguments.size(), 3u);
    EXPECT_EQ(row.arguments[0].key, "b");
    EXPECT_EQ(row.arguments[1].kind, "optional text");
    EXPECT_EQ(row.arguments[2].kind, "flag");

    // The keys come in another order than the row lists them and "a" is missing: arguments are
    // found by name, and an optional one may be absent.
    const CommandBody body = row.read(call({{"c", true}, {"b", "first"}}));
    EXPECT_TRUE(body);
    EXPECT_TRUE(seen.empty()) << "reading has no effect";

    // Both "b" and "c" are wrong: the first in reading order is the one named.
    try {
        row.read(call({{"b", 1}, {"c", "x"}}));
        ADD_FAILURE() << "accepted";
    } catch (const shell::ArgumentError &e) {
        EXPECT_NE(std::string(e.what()).find("`b`"), std::string::npos) << e.what();
    }
}

TEST(CommandRow, ErrorRecordsKeepKindBeforeMessage) {
    EXPECT_EQ(error_payload({ErrorKind::NoSpace, "voll"}).dump(), R"({"kind":"no_space","message":"voll"})");
}

TEST(Ids, OneToSixtyFourAsciiLettersDigitsDashesAndUnderscores) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"a", true},
        {std::string(64, 'z'), true},
        {"A-9_b", true},
        {"", false},
        {std::string(65, 'z'), false},
        {"a b", false},
        {"a.b", false},
        {"ä", false},
        {std::string("a\0b", 3), false},
    };
    // The id with a zero byte is 3 long and must fail although its first character alone is valid,
    // so the check has to go by length.
    for (const auto &c : cases) EXPECT_EQ(is_valid_id(c.id), c.valid) << c.id;
}

}  // namespace
