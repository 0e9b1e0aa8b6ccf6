// Tokenizers built from fixture files, as a family's loader would build them.
#pragma once

#include <gtest/gtest.h>

#include "gguf_fixture.h"
#include "text/tokenizer.h"
#include "text/unicode.h"
#include "tokenizer_builders.h"

namespace tokfix {

namespace fx = vellicor::fixtures;

inline auralith::Tokenizer load(const fx::TokenizerKeys &keys) {
    fx::GgufFixture file;
    fx::add_tokenizer(file, keys);
    auralith::Tokenizer tok;
    const fx::GgufPtr ctx = file.read_back();
    EXPECT_TRUE(ctx);
    EXPECT_EQ(auralith::tokenizer_load(tok, ctx.get()), AURALITH_STATUS_OK);
    return tok;
}

// The 256 byte-table pieces, in byte order, so any text can be encoded (the
// kit's table, written apart from the engine's).
inline std::vector<std::string> byte_pieces() { return fx::byte_level_pieces(); }

// Byte-level BPE: the byte pieces plus the merged pieces of the merges given.
inline auralith::Tokenizer byte_level(const std::vector<std::string> &merges, const std::string &pre = "gpt2") {
    std::vector<std::string> pieces = byte_pieces();
    for (const auto &m : merges) {
        const size_t space = m.find(' ', 1);
        pieces.push_back(m.substr(0, space) + m.substr(space + 1));
    }
    fx::TokenizerKeys keys{"gpt2", pre, pieces, {}, {}, merges};
    return load(keys);
}

}  // namespace tokfix
