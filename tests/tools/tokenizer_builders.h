// Vocabularies for test model files: SentencePiece (unigram) and byte-level
// BPE (GPT-2's byte table, merges that build each word), written as the
// tokenizer.ggml.* keys into any file's key set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "gguf_fixture.h"

namespace vellicor::fixtures {

// The token_type values of tokenizer.ggml.token_type.
enum : int32_t { kTokenNormal = 1, kTokenUnknown = 2, kTokenControl = 3, kTokenUserDefined = 4, kTokenByte = 6 };

// SentencePiece's word-start mark, U+2581.
inline const std::string kWordStart = "\xE2\x96\x81";

// The keys of a vocabulary, in the order the loader reads them; empty lists
// and negative ids are left out.
inline void set_tokenizer(gguf_context *k, const TokenizerKeys &t) {
    auto strings = [&](const char *key, const std::vector<std::string> &list) {
        std::vector<const char *> p;
        for (const std::string &s : list) p.push_back(s.c_str());
        gguf_set_arr_str(k, key, p.data(), p.size());
    };
    gguf_set_val_str(k, "tokenizer.ggml.model", t.model.c_str());
    if (!t.pre.empty()) gguf_set_val_str(k, "tokenizer.ggml.pre", t.pre.c_str());
    if (!t.tokens.empty()) strings("tokenizer.ggml.tokens", t.tokens);
    if (!t.scores.empty())
        gguf_set_arr_data(k, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, t.scores.data(), t.scores.size());
    if (!t.token_types.empty())
        gguf_set_arr_data(k, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, t.token_types.data(), t.token_types.size());
    if (!t.merges.empty()) strings("tokenizer.ggml.merges", t.merges);
    const std::pair<const char *, int32_t> ids[] = {{"tokenizer.ggml.unknown_token_id", t.unknown_id},
                                                    {"tokenizer.ggml.bos_token_id", t.bos_id},
                                                    {"tokenizer.ggml.eos_token_id", t.eos_id},
                                                    {"tokenizer.ggml.blank_token_id", t.blank_id}};
    for (const auto &[key, id] : ids)
        if (id >= 0) gguf_set_val_u32(k, key, uint32_t(id));
}

// Pieces appended with one type (and, when the vocabulary has scores, score).
inline void append_pieces(TokenizerKeys &t, const std::vector<std::string> &pieces, int32_t type, float score = 0.0f) {
    for (const std::string &p : pieces) {
        t.tokens.push_back(p);
        t.token_types.push_back(type);
        if (!t.scores.empty()) t.scores.push_back(score);
    }
}

// A unigram vocabulary of the pieces as given (word pieces start with
// kWordStart); the ids in `control` are control pieces. Scores, when given,
// are one per piece.
inline TokenizerKeys sentencepiece(const std::vector<std::string> &pieces, const std::vector<int32_t> &control,
                                   int32_t unknown_id, int32_t eos_id, const std::vector<float> &scores = {}) {
    TokenizerKeys t;
    t.model = "unigram";
    t.tokens = pieces;
    t.scores = scores;
    t.token_types.assign(pieces.size(), kTokenNormal);
    for (int32_t id : control)
        if (id >= 0 && size_t(id) < pieces.size()) t.token_types[size_t(id)] = kTokenControl;
    t.unknown_id = unknown_id;
    t.eos_id = eos_id;
    return t;
}

// GPT-2's byte-to-character table, in byte order: printable Latin-1 bytes
// stand for themselves, the others map to U+0100 onwards.
inline std::vector<std::string> byte_level_pieces() {
    std::vector<int> code(256, -1);
    for (int b = '!'; b <= '~'; ++b) code[size_t(b)] = b;
    for (int b = 0xA1; b <= 0xAC; ++b) code[size_t(b)] = b;
    for (int b = 0xAE; b <= 0xFF; ++b) code[size_t(b)] = b;
    int next = 256;
    for (int b = 0; b < 256; ++b)
        if (code[size_t(b)] < 0) code[size_t(b)] = next++;
    std::vector<std::string> out(256);
    for (int b = 0; b < 256; ++b) {
        const int c = code[size_t(b)];
        std::string s;
        if (c < 0x80) {
            s.push_back(char(c));
        } else {
            s.push_back(char(0xC0 | (c >> 6)));
            s.push_back(char(0x80 | (c & 0x3F)));
        }
        out[size_t(b)] = s;
    }
    return out;
}

// Raw text in the byte table's characters ("Ġ" for a space).
inline std::string byte_level_text(const std::string &raw) {
    static const std::vector<std::string> table = byte_level_pieces();
    std::string out;
    for (unsigned char c : raw) out += table[c];
    return out;
}

// Merges that build each word (in the table's characters) from its
// characters, left to right, each merge once.
inline std::vector<std::string> bpe_merges(const std::vector<std::string> &words) {
    std::vector<std::string> out;
    for (const std::string &w : words) {
        std::vector<std::string> parts;
        for (size_t i = 0; i < w.size();) {
            const unsigned char lead = static_cast<unsigned char>(w[i]);
            const size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
            parts.push_back(w.substr(i, n));
            i += n;
        }
        if (parts.empty()) continue;
        std::string left = parts[0];
        for (size_t i = 1; i < parts.size(); ++i) {
            const std::string m = left + " " + parts[i];
            bool seen = false;
            for (const std::string &e : out) seen = seen || e == m;
            if (!seen) out.push_back(m);
            left += parts[i];
        }
    }
    return out;
}

// A byte-level BPE vocabulary: the 256 byte pieces, then the words (in the
// table's characters), with the merges that build them; further pieces go
// after with append_pieces.
inline TokenizerKeys byte_level_bpe(const std::vector<std::string> &words, const std::string &pre = "gpt2") {
    TokenizerKeys t;
    t.model = "gpt2";
    t.pre = pre;
    append_pieces(t, byte_level_pieces(), kTokenNormal);
    append_pieces(t, words, kTokenNormal);
    t.merges = bpe_merges(words);
    return t;
}

// n plain pieces ("w0", "w1", ...) that widen a vocabulary to a real
// model's size; no merge makes them.
inline std::vector<std::string> filler_pieces(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("w" + std::to_string(i));
    return out;
}

}  // namespace vellicor::fixtures
