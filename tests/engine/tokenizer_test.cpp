/*
 * Loads tokenizers from GGUF fixtures and checks the resulting record, its lookups and its
 * decoding. The load tests start from one valid set of keys, change it, and compare the returned
 * status. The others build a Tokenizer through tokfix::load or tokenizer_set_pieces and then query
 * it, with ids outside the vocabulary among the inputs. The decode tests cover the byte-level,
 * SentencePiece and raw-byte kinds, since the same piece bytes can stand for different text in
 * each.
 */
#include <gtest/gtest.h>

#include <functional>

#include "log_capture.h"
#include "tokenizer_fixtures.h"

namespace fx = vellicor::fixtures;
using namespace auralith;

namespace {

// The valid starting point for the status table. Scores and types have one entry per piece, which
// is the length rule that several cases break.
const fx::TokenizerKeys kBase{"gpt2", "gpt2", {"a", "b", "ab"}, {0.f, 0.f, 0.f}, {1, 1, 1}, {"a b"}};

TEST(TokenizerLoad, StatusTable) {
    struct Case {
        const char *what;
        // Runs after the valid keys are added and before the file is read back, so each case
        // differs from kBase just by its own edit.
        std::function<void(fx::GgufFixture &)> edit;
        auralith_status expected;
    } cases[] = {
        {"valid", [](fx::GgufFixture &) {}, AURALITH_STATUS_OK},
        {"model absent", [](fx::GgufFixture &f) { f.remove("tokenizer.ggml.model"); }, AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"model not a string", [](fx::GgufFixture &f) { f.u32("tokenizer.ggml.model", 1); },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"model unknown", [](fx::GgufFixture &f) { f.str("tokenizer.ggml.model", "wordpiece"); },
         AURALITH_STATUS_NOT_IMPLEMENTED},
        {"pre not a string", [](fx::GgufFixture &f) { f.boolean("tokenizer.ggml.pre", true); },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"tokens absent", [](fx::GgufFixture &f) { f.remove("tokenizer.ggml.tokens"); },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"tokens empty", [](fx::GgufFixture &f) { f.str_array("tokenizer.ggml.tokens", {}); },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"tokens not strings",
         [](fx::GgufFixture &f) {
             // Three integers, as many as there are pieces, so the element type alone is wrong.
             f.i32_array("tokenizer.ggml.tokens", {1, 2, 3});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"scores one short",
         [](fx::GgufFixture &f) {
             // Two scores for three pieces: the type is right and the length alone is wrong.
             f.f32_array("tokenizer.ggml.scores", {0.f, 0.f});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"scores not float",
         [](fx::GgufFixture &f) {
             f.i32_array("tokenizer.ggml.scores", {0, 0, 0});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"scores scalar", [](fx::GgufFixture &f) { f.f32("tokenizer.ggml.scores", 0.f); },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"types too long",
         [](fx::GgufFixture &f) {
             f.i32_array("tokenizer.ggml.token_type", {1, 1, 1, 1});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"types unsigned",
         [](fx::GgufFixture &f) {
             // The right count, but unsigned: the types must be stored as signed 32-bit integers.
             // A scalar eos id is less strict and may be signed.
             f.u32_array("tokenizer.ggml.token_type", {1, 1, 1});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"merges not strings", [](fx::GgufFixture &f) { f.i32_array("tokenizer.ggml.merges", {1}); },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"merge without separator",
         [](fx::GgufFixture &f) {
             // The only space in " x" is its first character, which counts as part of the left
             // piece and not as a separator. The bad entry is at index 1, the number the log line
             // at the end of the test must name.
             f.str_array("tokenizer.ggml.merges", {"a b", " x"});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"eos as float", [](fx::GgufFixture &f) { f.f32("tokenizer.ggml.eos_token_id", 1.f); },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"eos as int32", [](fx::GgufFixture &f) { f.i32("tokenizer.ggml.eos_token_id", 2); }, AURALITH_STATUS_OK},
        {"no scores, types or merges",
         [](fx::GgufFixture &f) {
             // These three arrays are optional at load time; without merges a "gpt2" tokenizer
             // still loads but cannot encode.
             f.remove("tokenizer.ggml.scores").remove("tokenizer.ggml.token_type").remove("tokenizer.ggml.merges");
         },
         AURALITH_STATUS_OK},
    };
    // Collects lines over the whole table, so the merge message can be checked once after the
    // loop.
    LogCapture capture;
    for (const Case &c : cases) {
        fx::GgufFixture file;
        fx::add_tokenizer(file, kBase);
        c.edit(file);
        Tokenizer tok;
        const fx::GgufPtr ctx = file.read_back();
        ASSERT_TRUE(ctx) << c.what;
        EXPECT_EQ(tokenizer_load(tok, ctx.get()), c.expected) << c.what;
    }
    Tokenizer tok;
    EXPECT_EQ(tokenizer_load(tok, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(capture.contains(3, "tokenizer.load: merge 1 has no space separator: \" x\""));
}

TEST(TokenizerLoad, RecordContents) {
    fx::TokenizerKeys keys{"gpt2", "", {"x", "y", "z", "w", "v", "dup", "q", "r", "s", "dup"}, {}, {}, {}};
    // "x y" stands at 3 and again at 7. The first position is kept as its rank, but the repeat
    // still uses up a number, so the last merge has rank 8, not 7.
    keys.merges = {"a b", "c d", "e f", "x y", "g h", "i j", "k l", "x y", "\xC4\xA0 t"};
    keys.eos_id = 9;
    Tokenizer tok = tokfix::load(keys);
    EXPECT_EQ(tok.kind, TokenizerKind::byte_level);
    // The keys name no pre-tokenizer, and loading fills in this default.
    EXPECT_EQ(tok.pre_tokenizer, "qwen2");
    EXPECT_EQ(tok.piece_to_id.at("dup"), 5);
    // A rank is looked up by both halves joined with the byte 0x1F, not with the space used in the
    // file.
    EXPECT_EQ(tok.merge_ranks.at(std::string("x\x1Fy")), 3);
    EXPECT_EQ(tok.merge_ranks.at(std::string("\xC4\xA0\x1Ft")), 8);
    EXPECT_EQ(tok.eos_id, 9);
    EXPECT_EQ(tok.bos_id, -1);
    EXPECT_EQ(tok.unknown_id, -1);

    Tokenizer unigram = tokfix::load({"unigram", "", {"<unk>", "a"}, {0.f, -1.f}, {2, 1}, {}});
    EXPECT_EQ(unigram.kind, TokenizerKind::sentencepiece);
    EXPECT_EQ(unigram.scores.size(), 2u);
    Tokenizer chars = tokfix::load({"char", "", {"a"}, {}, {}, {}});
    EXPECT_EQ(chars.kind, TokenizerKind::raw_bytes);
}

TEST(Tokenizer, LookupsAndPredicates) {
    fx::TokenizerKeys keys{"unigram",          "", {"<unk>", "<s>", "hello", "</s>", "odd", "<unk>"}, {},
                           {2, 3, 1, 3, 1, 1}, {}};
    // Points at "odd", a piece of normal type, to separate the effect of the unknown id from that
    // of the type and the text.
    keys.unknown_id = 4;
    Tokenizer tok = tokfix::load(keys);
    tokenizer_set_added_token(tok, "<extra>", 100);
    // Setting the same text again replaces its id, so the lookup below gives 101.
    tokenizer_set_added_token(tok, "<extra>", 101);

    EXPECT_EQ(tokenizer_token_id(tok, "hello"), 2);
    EXPECT_EQ(tokenizer_token_id(tok, "<extra>"), 101);
    EXPECT_EQ(tokenizer_token_id(tok, "nope"), -1);
    EXPECT_EQ(tokenizer_piece(tok, 2), "hello");
    EXPECT_EQ(tokenizer_piece(tok, -1), "");
    EXPECT_EQ(tokenizer_piece(tok, 6), "");
    // Compares addresses: any two ids outside the vocabulary must give the same shared empty
    // string, so the returned reference does not point to a temporary.
    EXPECT_EQ(&tokenizer_piece(tok, -1), &tokenizer_piece(tok, 99));

    EXPECT_TRUE(tokenizer_is_control(tok, 1));
    EXPECT_FALSE(tokenizer_is_control(tok, 2));
    EXPECT_FALSE(tokenizer_is_control(tok, 60));
    EXPECT_TRUE(tokenizer_is_unknown_type(tok, 0));
    EXPECT_FALSE(tokenizer_is_unknown_type(tok, -3));
    struct {
        int32_t id;
        // Several grounds lead to true: 0 has the unknown type, 1 has the control type, 4 is the
        // unknown id, and 5 has normal type but the text "<unk>". Added token 101 lies outside the
        // pieces, so it is false.
        bool expected;
    } unk_or_control[] = {{-1, false}, {0, true}, {1, true}, {2, false}, {4, true}, {5, true}, {101, false}};
    for (auto c : unk_or_control) EXPECT_EQ(tokenizer_is_unk_or_control(tok, c.id), c.expected) << c.id;

    EXPECT_FALSE(tokenizer_can_encode(tok));
    EXPECT_TRUE(tokenizer_can_encode(tokfix::byte_level({"a b"})));
    EXPECT_FALSE(tokenizer_can_encode(tokfix::load({"gpt2", "", {"a"}, {}, {}, {}})));
}

TEST(Tokenizer, SetPieces) {
    Tokenizer tok = tokfix::byte_level({"a b"});
    // An empty piece list is refused before anything changes, so the tokenizer keeps its kind.
    EXPECT_EQ(tokenizer_set_pieces(tok, {}, 0, 1, 2, 3), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(tok.kind, TokenizerKind::byte_level);
    tokenizer_set_added_token(tok, "<x>", 7);
    // Success replaces the whole record: model type, pre-tokenizer, merges and added tokens from
    // before are gone. For the repeated "a" the first id, 0, is kept. A raw-byte tokenizer can
    // encode without merges.
    ASSERT_EQ(tokenizer_set_pieces(tok, {"a", "b", "a"}, 0, 1, 2, -1), AURALITH_STATUS_OK);
    EXPECT_EQ(tok.kind, TokenizerKind::raw_bytes);
    EXPECT_TRUE(tok.model_type.empty());
    EXPECT_TRUE(tok.pre_tokenizer.empty());
    EXPECT_TRUE(tok.merge_ranks.empty());
    EXPECT_TRUE(tok.added_tokens.empty());
    EXPECT_EQ(tok.piece_to_id.at("a"), 0);
    EXPECT_EQ(tok.eos_id, 2);
    EXPECT_EQ(tok.blank_id, -1);
    EXPECT_TRUE(tokenizer_can_encode(tok));
}

TEST(TokenizerDecode, SentencePiecePieces) {
    // A byte piece may use either case for its hex digits, but the "x" must be lower case, so
    // "<0X0A>" is plain text, as is "<0xZZ>". The literal with "b" is cut in two because "b" is a
    // hex digit and would be read as part of the escape before it.
    Tokenizer tok = tokfix::load({"unigram",
                                  "",
                                  {"<0x0A>", "<0x0a>", "<0X0A>", "\xE2\x96\x81hello", "<0xZZ>", "</s>", "",
                                   "a\xE2\x96\x81"
                                   "b",
                                   "<0x41>"},
                                  {},
                                  {1, 1, 1, 1, 1, 3, 1, 1, 1},
                                  {}});
    // An empty piece adds nothing, so {6, 8} gives just "A". Ids outside the vocabulary are
    // skipped, so -1 and 99 leave no gap between " hello" and "A".
    struct {
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {{0}, "\n"},     {{1}, "\n"},     {{2}, "<0X0A>"},
        {{3}, " hello"}, {{4}, "<0xZZ>"}, {{5}, "</s>"},  // control pieces decode as their text
        {{6, 8}, "A"},   {{7}, "a b"},    {{3, -1, 99, 8}, " helloA"},
    };
    for (const auto &c : cases) EXPECT_EQ(tokenizer_decode(tok, c.ids.data(), int32_t(c.ids.size())), c.text);
    const int32_t id = 3;
    EXPECT_EQ(tokenizer_decode(tok, &id, 0), "");
    // A null pointer gives empty text even with a count of 5; the count is not trusted to mean
    // there are ids to read.
    EXPECT_EQ(tokenizer_decode(tok, nullptr, 5), "");
    tokenizer_set_added_token(tok, "<extra>", 50);
    const int32_t added = 50;
    // Decoding looks at pieces alone, so an added token whose id lies beyond them gives no text.
    EXPECT_EQ(tokenizer_decode(tok, &added, 1), "");
}

TEST(TokenizerDecode, ByteLevelAndRawPieces) {
    Tokenizer tok =
        tokfix::load({"gpt2", "", {"\xC4\xA0hello", "\xE4\xB8\x96", "\xC4\x8A", "x\xC3", "\x80"}, {}, {}, {}});
    struct {
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {{0}, " hello"},
        {{1}, "\xE4\xB8\x96"},  // outside the byte table: its own bytes
        {{2}, "\n"},
        {{3, 4}, "x\xC3\x80"},  // a cut sequence and a stray continuation pass through
    };
    for (const auto &c : cases) EXPECT_EQ(tokenizer_decode(tok, c.ids.data(), int32_t(c.ids.size())), c.text);

    Tokenizer raw;
    // The same two bytes that begin " hello" in the byte-level case stay as they are here, because
    // raw pieces are not mapped through the byte table.
    ASSERT_EQ(tokenizer_set_pieces(raw, {"\xC4\xA0", "ab"}, -1, -1, -1, -1), AURALITH_STATUS_OK);
    const int32_t ids[] = {0, 1};
    EXPECT_EQ(tokenizer_decode(raw, ids, 2),
              "\xC4\xA0"
              "ab");
}

// A piece that stands for a NUL byte decodes to U+FFFD, so that no text the
// engine hands out as a C string ends early; the rest of the text stays.
TEST(TokenizerDecode, NulBytesBecomeReplacementCharacters) {
    // The count is needed: built from a plain C string, the text would end at the NUL and be
    // empty. Each kind spells the byte its own way: "\xC4\x80" is U+0100, the table character for
    // byte 0, "<0x00>" is a byte piece, and the raw piece holds the NUL itself, also between other
    // letters.
    const std::string nul(1, '\0'), fffd = "\xEF\xBF\xBD";
    Tokenizer raw;
    ASSERT_EQ(tokenizer_set_pieces(raw, {"a", nul, "b" + nul + "c"}, -1, -1, -1, -1), AURALITH_STATUS_OK);
    const struct {
        const char *kind;
        Tokenizer tok;
        std::string text;
    } cases[] = {
        {"byte-level", tokfix::load({"gpt2", "", {"a", "\xC4\x80", "b"}, {}, {}, {}}), "a" + fffd + "b"},
        {"sentencepiece", tokfix::load({"unigram", "", {"a", "<0x00>", "b"}, {}, {1, 1, 1}, {}}), "a" + fffd + "b"},
        {"raw bytes", raw, "a" + fffd + "b" + fffd + "c"},
    };
    const int32_t ids[] = {0, 1, 2};
    for (const auto &c : cases) EXPECT_EQ(tokenizer_decode(c.tok, ids, 3), c.text) << c.kind;
}

}  // namespace
