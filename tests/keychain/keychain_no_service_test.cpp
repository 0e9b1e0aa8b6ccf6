// Runs on a session bus where no Secret Service exists (scripts/with-secret-service.sh --no-service).
#include <gtest/gtest.h>

#include "keychain/keychain.h"

namespace vellicor::keychain {
namespace {

TEST(KeychainWithoutService, EveryCallFailsFromTheFirstOn) {
    EXPECT_FALSE(keychain_available());
    for (int round = 0; round < 2; ++round) {
        const GetResult got = keychain_get("ai-key-openai");
        ASSERT_TRUE(std::holds_alternative<KeychainFailure>(got));
        const std::string text = std::get<KeychainFailure>(got).text;
        EXPECT_NE(text.find("no default credential store"), std::string::npos) << text;

        // The outcome of the first attempt stays for the whole process.
        EXPECT_EQ(keychain_set("ai-key-openai", "s"), DoneResult(KeychainFailure{text}));
        EXPECT_EQ(keychain_delete("ai-key-openai"), DoneResult(KeychainFailure{text}));
        EXPECT_FALSE(keychain_available());
    }
}

}  // namespace
}  // namespace vellicor::keychain
