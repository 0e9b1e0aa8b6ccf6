// What a failure caught in the shell answers: its kind beside its unchanged message, for every kind of
// exception a plugin's work may throw.
#include "shell/failure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "shell/invoke.h"

using namespace vellicor::shell;

namespace {

template <typename E>
nlohmann::ordered_json caught(const E &thrown) {
    try {
        throw thrown;
    } catch (const std::exception &e) {
        return failure_payload(e);
    }
}

}  // namespace

TEST(ChannelFailure, EachExceptionAnswersItsKindAndKeepsItsMessage) {
    const std::filesystem::filesystem_error missing("cannot open",
                                                    std::make_error_code(std::errc::no_such_file_or_directory));
    const struct {
        nlohmann::ordered_json got;
        std::string kind;
        std::string message;
    } cases[] = {
        {caught(Failure(FailureKind::OutOfScope, "the path /x may not be reached")), "out_of_scope",
         "the path /x may not be reached"},
        {caught(ArgumentError("invalid args `path` for command `load`")), "bad_argument",
         "invalid args `path` for command `load`"},
        {caught(std::invalid_argument("the store path is empty")), "bad_argument", "the store path is empty"},
        {caught(missing), "io", missing.what()},
        {caught(std::system_error(std::make_error_code(std::errc::no_space_on_device), "write")), "io",
         std::system_error(std::make_error_code(std::errc::no_space_on_device), "write").what()},
        {caught(std::runtime_error("something else")), "failed", "something else"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got.dump(), nlohmann::ordered_json({{"kind", c.kind}, {"message", c.message}}).dump());
    }
}

TEST(ChannelFailure, EveryKindHasItsOwnCode) {
    // The kinds run from 0 to Failed, the last; each is in the table once, under a code of its own.
    std::set<std::string> codes;
    std::set<FailureKind> kinds;
    for (const auto &[kind, code] : kFailureCodes) {
        EXPECT_FALSE(code.empty());
        EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << code;
        EXPECT_TRUE(codes.insert(std::string(code)).second) << code;
        EXPECT_TRUE(kinds.insert(kind).second) << code;
    }
    EXPECT_EQ(kinds.size(), static_cast<std::size_t>(FailureKind::Failed) + 1);
}
