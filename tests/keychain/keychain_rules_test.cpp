/*
 * Pins the rules for ids and secrets and the order in which a call checks them, without needing a
 * stored entry.
 */
#include <gtest/gtest.h>

#include "keychain/keychain.h"

namespace vellicor::keychain {
namespace {

TEST(KeychainRules, Ids) {
    // Length may run from 1 to 64. The explicit length of 3 in the last case keeps the zero byte,
    // which would otherwise end the string at "a".
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, 'Z'), true},
        {"ai-key-openai", true},
        {"a_B-9", true},
        {"", false},
        {std::string(65, 'a'), false},
        {"a.b", false},
        {"a b", false},
        {"\xC3\xBC", false},
        {"key\n", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_secret_id(id), ok) << id;
}

TEST(KeychainRules, Secrets) {
    // 1000 characters of two bytes make 2000 bytes, which still pass; one more "x" is refused.
    std::string two_byte_chars;
    for (int i = 0; i < 1000; ++i) two_byte_chars += "\xC3\xA4";
    EXPECT_TRUE(is_valid_secret("x"));
    EXPECT_TRUE(is_valid_secret(two_byte_chars));
    EXPECT_FALSE(is_valid_secret(two_byte_chars + "x"));
    EXPECT_FALSE(is_valid_secret(""));
}

// These fail before the store is asked, so they hold with or without a Secret Service.
TEST(KeychainRules, RuleFailuresComeFirst) {
    // Both arguments break a rule here and the secret's failure is the one reported, so the secret
    // is checked before the id.
    EXPECT_EQ(keychain_set("bad id", ""), DoneResult(KeychainFailure{"ungültiger Inhalt"}));
    EXPECT_EQ(keychain_set("ok", std::string(2001, 's')), DoneResult(KeychainFailure{"ungültiger Inhalt"}));
    EXPECT_EQ(keychain_set("bad id", "secret"), DoneResult(KeychainFailure{"ungültige Kennung"}));
    EXPECT_EQ(keychain_get(std::string(65, 'a')), GetResult(KeychainFailure{"ungültige Kennung"}));
    EXPECT_EQ(keychain_delete("a.b"), DoneResult(KeychainFailure{"ungültige Kennung"}));
}

}  // namespace
}  // namespace vellicor::keychain
