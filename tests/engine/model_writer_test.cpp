// The test kit's writers: more tensors than one ggml context of headers holds,
// and K-quantised data that the weight loader places exactly as the writer
// kept it.
#include "model_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "placed_weights.h"
#include "temp_dir.h"
#include "text/tokenizer.h"
#include "tokenizer_builders.h"

namespace fx = vellicor::fixtures;

namespace {

// The same count serves the loader test and the header test, and the latter looks up "t.299" by
// name, so that name has to move with this number.
constexpr int kTensors = 300;

TEST(ModelWriter, ManyKQuantisedTensorsRoundTripThroughTheLoader) {
    // The types cycle with i % 4, which gives 75 tensors of each, and the reading loop uses the
    // same index to know which type to expect. Rows are 256 long because K-quantised types pack
    // values in blocks of 256.
    const ggml_type types[] = {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_F32};
    TempDir dir;
    const std::string path = dir.file("many.gguf");
    fx::ModelWriter f;
    gguf_set_val_str(f.keys(), "general.architecture", "test_echo");
    std::mt19937 rng(11);
    for (int i = 0; i < kTensors; ++i) {
        f.add_random("t." + std::to_string(i), {256, 2}, types[i % 4], 1.0f, rng);
    }
    // What the writer keeps is what the type holds, not what was asked for.
    std::mt19937 again(11);
    // "t.0" is the first tensor drawn from rng, so a new generator with the same seed replays its
    // 256 x 2 = 512 values. This holds only while nothing draws from rng before the loop and the
    // range matches the scale of 1.0f.
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> asked(512);
    for (float &x : asked) x = dist(again);
    EXPECT_EQ(f.values("t.0"), fx::round_trip(GGML_TYPE_Q4_K, asked, 256));
    // Guards the line above: were the quantiser to lose nothing, equality with the round trip
    // would prove nothing.
    EXPECT_NE(f.values("t.0"), asked);
    ASSERT_TRUE(f.write(path));

    auralith::load_common::Placed p;
    ASSERT_EQ(p.open(path), AURALITH_STATUS_OK);
    ASSERT_EQ(gguf_get_n_tensors(p.gguf), kTensors);
    ASSERT_EQ(auralith::load_common::load_weights(&p.file, p.gguf, p.ctx, p.set, nullptr, "w", p.storage),
              AURALITH_STATUS_OK);
    for (int i = 0; i < kTensors; ++i) {
        const std::string name = "t." + std::to_string(i);
        SCOPED_TRACE(name);
        const ggml_tensor *t = ggml_get_tensor(p.ctx, name.c_str());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, types[i % 4]);
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        // Read through the backend, because a placed tensor's buffer need not be host memory.
        ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        std::vector<float> got(size_t(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(got.data(), bytes.data(), bytes.size());
        } else {
            // One call can convert both rows together, since each row is a whole number of blocks.
            ggml_get_type_traits(t->type)->to_float(bytes.data(), got.data(), ggml_nelements(t));
        }
        // Exact equality is right here: the writer already holds the dequantised values, so a byte
        // placed wrongly shows up without any tolerance to hide it.
        EXPECT_EQ(got, f.values(name));
    }
}

TEST(ModelWriter, RiggedFillsAreExact) {
    fx::ModelWriter f;
    f.add_zeros("z", {4, 2});
    // One entry for each row of four: index 2 puts the 8 at flat position 2, -1 leaves the second
    // row zero, and index 0 of the third row is flat position 8.
    f.add_one_hot("h", {4, 3}, {2, -1, 0}, 8.0f);
    EXPECT_EQ(f.values("z"), std::vector<float>(8, 0.0f));
    EXPECT_EQ(f.values("h"), (std::vector<float>{0, 0, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0}));
}

// The header writer is not bound to one context of 256 tensors either.
TEST(GgufFixture, HoldsMoreThan256Tensors) {
    fx::GgufFixture f = fx::model_fixture("test_echo");
    for (int i = 0; i < kTensors; ++i) f.tensor_f32("t." + std::to_string(i), {2}, {float(i), -float(i)});
    fx::GgufPtr back = f.read_back();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(back.get()), kTensors);
    // A missing name gives a negative id, so this shows the last tensor was kept by name and not
    // merely counted.
    EXPECT_GE(gguf_find_tensor(back.get(), "t.299"), 0);
}

// The vocabulary builders write what the engine's tokenizer reads: text in,
// the words' own pieces out, and back.
TEST(TokenizerBuilders, VocabulariesEncodeTheirWordsAndDecodeBack) {
    const std::string sp = fx::kWordStart;
    struct Case {
        const char *name;
        fx::TokenizerKeys keys;
        std::string text;
        std::vector<std::string> pieces;
    };
    // The engine's encoder merges pairs by id, so each piece's halves are pieces.
    fx::TokenizerKeys unigram = fx::sentencepiece({"<unk>", "</s>", sp + "a", sp + "ab", "b", "s", sp}, {0, 1}, 0, 1,
                                                  {0.0f, 0.0f, -1.0f, -1.0f, -2.0f, -2.0f, -3.0f});
    fx::TokenizerKeys bpe = fx::byte_level_bpe({fx::byte_level_text(" hello"), fx::byte_level_text(" world")});
    // Appended after the byte-level vocabulary is built, so the control piece takes the last id
    // and shifts no other.
    fx::append_pieces(bpe, {"<|end|>"}, fx::kTokenControl);
    const Case cases[] = {
        {"sentencepiece", unigram, "ab as", {sp + "ab", sp + "a", "s"}},
        {"byte-level", bpe, " hello world!", {"\xC4\xA0hello", "\xC4\xA0world", "!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fx::ModelWriter f;
        fx::set_tokenizer(f.keys(), c.keys);
        auralith::Tokenizer tok;
        ASSERT_EQ(auralith::tokenizer_load(tok, f.keys()), AURALITH_STATUS_OK);
        EXPECT_EQ(tok.pieces, c.keys.tokens);
        std::vector<int32_t> ids;
        // The sentencepiece case calls its own encoder with extra arguments, while the byte-level
        // case goes through the general entry point.
        const auralith_status encoded = tok.kind == auralith::TokenizerKind::sentencepiece
                                            ? auralith::sentencepiece_encode(tok, c.text, ids, 0, -1, false)
                                            : auralith::tokenizer_encode(tok, c.text, ids);
        ASSERT_EQ(encoded, AURALITH_STATUS_OK);
        std::vector<std::string> got;
        for (int32_t id : ids) got.push_back(auralith::tokenizer_piece(tok, id));
        EXPECT_EQ(got, c.pieces);
        // The search accepts extra text around the words, such as a leading space. The expected
        // text is chosen by the first letter of the case's name, so a new or renamed case has to
        // fit that choice.
        const std::string back = auralith::tokenizer_decode(tok, ids.data(), int32_t(ids.size()));
        EXPECT_NE(back.find(c.name[0] == 's' ? "ab as" : " hello world!"), std::string::npos) << back;
    }
    // Byte-level text moves unprintable bytes up by 256: a space, 0x20, becomes U+0120 and a
    // newline, 0x0A, becomes U+010A, written here as UTF-8.
    EXPECT_EQ(fx::byte_level_text(" \n"), "\xC4\xA0\xC4\x8A");
}

}  // namespace
