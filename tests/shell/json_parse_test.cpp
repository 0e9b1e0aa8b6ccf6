// The linear ordered parser answers as nlohmann's own: the same value with the same key order, the same
// last-wins rule for repeated keys, the same depth, and a refusal where nlohmann refuses.
#include "shell/json_parse.h"

#include <gtest/gtest.h>

#include <string>

using vellicor::shell::parse_ordered_json;
using Json = nlohmann::ordered_json;

namespace {

int callback_depth(const std::string &text) {
    int deepest = 0;
    (void)Json::parse(text, [&](int depth, Json::parse_event_t, Json &) {
        deepest = std::max(deepest, depth);
        return true;
    });
    return deepest;
}

}  // namespace

TEST(OrderedJsonParse, AnswersAsNlohmannsParser) {
    const char *texts[] = {
        "{}",
        "[]",
        "0",
        "\"text\"",
        "null",
        R"({"b":1,"a":2,"c":{"z":[1,2,{"y":null}],"x":true}})",
        R"({"a":1,"b":2,"a":3})",  // a repeated key keeps its first place and its last value
        R"({"a":{"x":1},"a":{"y":2}})",
        R"([[[]],{},[{}],{"k":[]}])",
        R"({"s":"\u00e9\ud83d\ude00\n","n":-12,"u":18446744073709551615,"f":1.5e-3,"e":-0.0})",
        R"({"empty":{},"deep":{"a":{"b":{"c":{}}}}})",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const auto got = parse_ordered_json(text);
        ASSERT_TRUE(got.value);
        const Json want = Json::parse(text);
        EXPECT_EQ(got.value->dump(), want.dump());
        EXPECT_EQ(got.depth, callback_depth(text));
    }
}

TEST(OrderedJsonParse, RefusesWhatNlohmannRefusesAtTheSameByte) {
    const char *texts[] = {"", "{", R"({"a":})", R"({"a":1,})", "[1 2]", "{\"a\":1}x", "nul", "\"\\x\"", "{1:2}"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const auto got = parse_ordered_json(text);
        EXPECT_FALSE(got.value);
        try {
            (void)Json::parse(text);
            ADD_FAILURE() << "nlohmann accepted it";
        } catch (const Json::parse_error &e) {
            EXPECT_EQ(got.error_byte, e.byte);
        }
    }
}

TEST(OrderedJsonParse, ManyKeysKeepTheirOrder) {
    // Large enough that nlohmann's own ordered parser would take seconds; the order is what the page wrote.
    std::string text = "{";
    for (int i = 100000; i > 0; --i)
        text += (i == 100000 ? "" : ",") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
    text += "}";
    const auto got = parse_ordered_json(text);
    ASSERT_TRUE(got.value);
    ASSERT_EQ(got.value->size(), 100000u);
    int expect = 100000;
    for (const auto &[k, v] : got.value->items()) {
        ASSERT_EQ(k, "k" + std::to_string(expect));
        ASSERT_EQ(v.get<int>(), expect);
        --expect;
    }
}
