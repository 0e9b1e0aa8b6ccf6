/*
 * Builds small GGUF contexts in memory and checks how the typed key readers treat a key that is
 * absent, of the right type or of another type. One shared fixture feeds the optional, required
 * and defaulting readers, while the capability and language-list tests build their own contexts
 * and read into model structures. Outputs start at sentinel values, so a reader that writes on a
 * refused read is caught by a changed sentinel. Assertions within a test depend on their order,
 * because later ones rely on values that earlier reads left behind.
 */
#include "model/metadata.h"

#include <gtest/gtest.h>

#include "gguf_fixture.h"
#include "log_capture.h"
#include "model/model.h"

namespace fx = vellicor::fixtures;
using namespace auralith;

namespace {

// The value of "u" lies above INT32_MAX, so reading it as signed gives a different number.
// "empty_sa" is present with no elements, which lets the tests tell an empty array from a missing
// key.
fx::GgufPtr typed_keys() {
    return fx::GgufFixture()
        .str("s", "text")
        .u32("u", 0xFFFFFFF0u)
        .i32("i", -5)
        .f32("f", 1.5f)
        .boolean("b", true)
        .i32_array("ia", {1, -2, 3})
        .u32_array("ua", {1, 2})
        .str_array("sa", {"x", "y"})
        .str_array("empty_sa", {})
        .read_back();
}

TEST(Metadata, OptionalReadersTellAbsentReadAndWrongType) {
    const fx::GgufPtr ctx = typed_keys();
    ASSERT_TRUE(ctx);
    // Sentinels that differ from the fixture's values for these types, so an unwanted write cannot
    // pass unnoticed.
    std::string s = "keep";
    uint8_t b = 7;
    uint32_t u = 7;
    float f = 7;
    int32_t i = 7;
    std::vector<int32_t> ia = {9};
    std::vector<std::string> sa = {"keep"};

    EXPECT_EQ(kv_opt_string(ctx.get(), "missing", s), KV_ABSENT);
    EXPECT_EQ(kv_opt_string(ctx.get(), "u", s), KV_WRONG_TYPE);
    // Shape counts as well as element type: an array of strings is not accepted as a string.
    EXPECT_EQ(kv_opt_string(ctx.get(), "sa", s), KV_WRONG_TYPE);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(kv_opt_string(ctx.get(), "s", s), KV_READ);
    EXPECT_EQ(s, "text");

    // A non-zero u32 is not coerced to true. The output is a uint8_t, so 7 works as a sentinel
    // that no boolean read would produce.
    EXPECT_EQ(kv_opt_bool(ctx.get(), "u", b), KV_WRONG_TYPE);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(kv_opt_bool(ctx.get(), "b", b), KV_READ);
    EXPECT_EQ(b, 1);

    // Refusing the signed key keeps -5 from wrapping to 4294967291.
    EXPECT_EQ(kv_opt_u32(ctx.get(), "i", u), KV_WRONG_TYPE);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(kv_opt_u32(ctx.get(), "u", u), KV_READ);
    EXPECT_EQ(u, 0xFFFFFFF0u);

    EXPECT_EQ(kv_opt_f32(ctx.get(), "i", f), KV_WRONG_TYPE);
    EXPECT_EQ(kv_opt_f32(ctx.get(), "f", f), KV_READ);
    EXPECT_FLOAT_EQ(f, 1.5f);

    EXPECT_EQ(kv_opt_int(ctx.get(), "f", i), KV_WRONG_TYPE);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(kv_opt_int(ctx.get(), "i", i), KV_READ);
    EXPECT_EQ(i, -5);
    // This reader also takes u32 and keeps the bits: 0xFFFFFFF0 arrives as -16 with KV_READ, so
    // the status does not reveal the change of sign.
    EXPECT_EQ(kv_opt_int(ctx.get(), "u", i), KV_READ);
    EXPECT_EQ(i, static_cast<int32_t>(0xFFFFFFF0u));

    // The values 1 and 2 would fit in int32_t, yet the element type has to match. The refused
    // reads leave the old contents in place.
    EXPECT_EQ(kv_opt_i32_array(ctx.get(), "ua", ia), KV_WRONG_TYPE);
    EXPECT_EQ(kv_opt_i32_array(ctx.get(), "i", ia), KV_WRONG_TYPE);
    EXPECT_EQ(ia, std::vector<int32_t>{9});
    EXPECT_EQ(kv_opt_i32_array(ctx.get(), "ia", ia), KV_READ);
    EXPECT_EQ(ia, (std::vector<int32_t>{1, -2, 3}));

    EXPECT_EQ(kv_opt_string_array(ctx.get(), "ia", sa), KV_WRONG_TYPE);
    EXPECT_EQ(kv_opt_string_array(ctx.get(), "s", sa), KV_WRONG_TYPE);
    EXPECT_EQ(sa, std::vector<std::string>{"keep"});
    EXPECT_EQ(kv_opt_string_array(ctx.get(), "sa", sa), KV_READ);
    EXPECT_EQ(sa, (std::vector<std::string>{"x", "y"}));
    // A present but empty array counts as read and replaces the earlier {"x", "y"}.
    EXPECT_EQ(kv_opt_string_array(ctx.get(), "empty_sa", sa), KV_READ);
    EXPECT_TRUE(sa.empty());

    EXPECT_EQ(kv_opt_string(nullptr, "s", s), KV_ABSENT);
}

TEST(Metadata, RequiredAndDefaultReadersLog) {
    const fx::GgufPtr ctx = typed_keys();
    LogCapture capture;
    uint32_t u = 1;
    float f = 1;
    std::string s = "keep";
    EXPECT_EQ(kv_req_u32(ctx.get(), "u", "cohere", u), AURALITH_STATUS_OK);
    EXPECT_EQ(kv_req_f32(ctx.get(), "f", "cohere", f), AURALITH_STATUS_OK);
    EXPECT_EQ(kv_req_string(ctx.get(), "s", "cohere", s), AURALITH_STATUS_OK);
    EXPECT_TRUE(capture.lines().empty());
    // Required readers fold absent and mistyped keys into one status and one message: "i" exists
    // as a signed value, "nope" does not exist. The third argument becomes the prefix of the log
    // line.
    EXPECT_EQ(kv_req_u32(ctx.get(), "i", "cohere", u), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(kv_req_f32(ctx.get(), "nope", "cohere", f), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(kv_req_string(ctx.get(), "u", "whisper", s), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(s, "text");
    EXPECT_TRUE(capture.contains(3, "cohere: required KV \"i\" missing or wrong type"));
    EXPECT_TRUE(capture.contains(3, "cohere: required KV \"nope\" missing or wrong type"));
    EXPECT_TRUE(capture.contains(3, "whisper: required KV \"u\" missing or wrong type"));

    capture.clear();
    bool b = false;
    int32_t i = 0;
    // An absent key takes the default, reports success and logs nothing.
    EXPECT_EQ(kv_bool_or(ctx.get(), "nope", "o", true, b), AURALITH_STATUS_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(kv_i32_or(ctx.get(), "nope", "o", 42, i), AURALITH_STATUS_OK);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(kv_string_or(ctx.get(), "nope", "o", "fallback", s), AURALITH_STATUS_OK);
    EXPECT_EQ(s, "fallback");
    EXPECT_EQ(kv_i32_or(ctx.get(), "i", "o", 42, i), AURALITH_STATUS_OK);
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(capture.lines().empty());

    // The default covers absence only. "u" is refused here although kv_opt_int accepts it, and i
    // stays at -5 instead of becoming 42.
    EXPECT_EQ(kv_i32_or(ctx.get(), "u", "cohere", 42, i), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(kv_bool_or(ctx.get(), "u", "cohere", false, b), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(kv_string_or(ctx.get(), "b", "cohere", "d", s), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(s, "fallback");
    EXPECT_TRUE(capture.contains(3, "cohere: optional KV \"u\" has wrong type"));
    EXPECT_TRUE(capture.contains(3, "cohere: optional KV \"b\" has wrong type"));
}

TEST(Metadata, CapabilitiesStopAtTheFirstMistypedSwitch) {
    auralith_capabilities caps;
    caps.lang_detect = true;
    EXPECT_EQ(read_capabilities(nullptr, caps), AURALITH_STATUS_INVALID_ARGUMENT);

    auto ok = fx::GgufFixture().boolean("stt.capability.translate", true).boolean("stt.capability.streaming", true);
    EXPECT_EQ(read_capabilities(ok.read_back().get(), caps), AURALITH_STATUS_OK);
    EXPECT_TRUE(caps.translate);
    EXPECT_TRUE(caps.lang_detect);  // absent: as the family set it
    EXPECT_TRUE(caps.streaming);

    auralith_capabilities fresh;
    // The mistyped translate switch is read first and ends the read, so the two valid switches
    // after it stay false. This pins the reading order.
    auto bad = fx::GgufFixture()
                   .u32("stt.capability.translate", 1)
                   .boolean("stt.capability.lang_detect", true)
                   .boolean("stt.capability.streaming", true);
    EXPECT_EQ(read_capabilities(bad.read_back().get(), fresh), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_FALSE(fresh.lang_detect);
    EXPECT_FALSE(fresh.streaming);
}

TEST(Metadata, LanguageLists) {
    // One model takes all the files in turn, so each step is checked against what the previous one
    // left.
    auralith_model model;
    EXPECT_EQ(read_language_lists(nullptr, model), AURALITH_STATUS_INVALID_ARGUMENT);

    auto file = fx::GgufFixture()
                    .str_array("general.languages", {"en", "de", "fr"})
                    .str_array("stt.translation.target_languages", {"en"})
                    .str_array("stt.translation.pairs", {"de>en", "fr>en"});
    ASSERT_EQ(read_language_lists(file.read_back().get(), model), AURALITH_STATUS_OK);
    ASSERT_EQ(model.caps.n_languages, 3);
    EXPECT_STREQ(model.caps.languages[2], "fr");
    ASSERT_EQ(model.caps.n_target_languages, 1);
    EXPECT_STREQ(model.caps.target_languages[0], "en");
    EXPECT_EQ(model.translation_pairs, (std::vector<std::string>{"de>en", "fr>en"}));

    // An empty list empties the model's list; absent keys leave theirs alone.
    auto empty = fx::GgufFixture().str_array("general.languages", {});
    ASSERT_EQ(read_language_lists(empty.read_back().get(), model), AURALITH_STATUS_OK);
    EXPECT_EQ(model.caps.n_languages, 0);
    // The pointer goes null along with the zero count, so it no longer refers to the old list.
    EXPECT_EQ(model.caps.languages, nullptr);
    EXPECT_EQ(model.caps.n_target_languages, 1);

    // The languages key is a string instead of an array. The read fails there, before the valid
    // target list is applied, so "en" is not replaced by "xx".
    auto mistyped =
        fx::GgufFixture().str("general.languages", "en").str_array("stt.translation.target_languages", {"xx"});
    EXPECT_EQ(read_language_lists(mistyped.read_back().get(), model), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_STREQ(model.caps.target_languages[0], "en");
}

}  // namespace
