// Runs against a real Secret Service on a private session bus (scripts/with-secret-service.sh).
#include <gtest/gtest.h>

#include "keychain/keychain.h"

namespace vellicor::keychain {
namespace {

// Results are compared without printing them, so no secret reaches the test's output.
GetResult value(const std::string& secret) { return std::optional<std::string>(secret); }
const GetResult nothing = std::optional<std::string>();
const DoneResult done = std::monostate{};

TEST(KeychainService, RoundTrip) {
    const std::string id = "ai-key-openai";
    EXPECT_TRUE(keychain_get(id) == nothing);
    EXPECT_TRUE(keychain_delete(id) == done);

    EXPECT_TRUE(keychain_set(id, "first") == done);
    EXPECT_TRUE(keychain_set(id, "second") == done);
    EXPECT_TRUE(keychain_get(id) == value("second"));

    // Entries are kept apart by id.
    EXPECT_TRUE(keychain_get("ai-key-anthropic") == nothing);

    EXPECT_TRUE(keychain_delete(id) == done);
    EXPECT_TRUE(keychain_get(id) == nothing);
}

TEST(KeychainService, LongestSecretAndUnusualText) {
    std::string longest;
    for (int i = 0; i < 1000; ++i) longest += "\xC3\xA4";
    const std::string id(64, 'k');
    EXPECT_TRUE(keychain_set(id, longest) == done);
    EXPECT_TRUE(keychain_get(id) == value(longest));
    EXPECT_TRUE(keychain_set(id, " spaced\nline\t") == done);
    EXPECT_TRUE(keychain_get(id) == value(" spaced\nline\t"));
    EXPECT_TRUE(keychain_delete(id) == done);
}

TEST(KeychainService, ProbeLeavesNoEntry) {
    EXPECT_TRUE(keychain_available());
    EXPECT_TRUE(keychain_get("probe") == nothing);
    EXPECT_TRUE(keychain_available());
}

}  // namespace
}  // namespace vellicor::keychain
