/*
 * Fills a Tokenizer from GGUF metadata or from a plain piece list, then answers look-ups and
 * decodes ids against it. Loading settles the kind first and the pieces next, because the score
 * and type arrays are checked against the piece count. Fields are written in place as they are
 * read, so a load that fails partway leaves the tokenizer partly changed. Both ways of filling it
 * rebuild the piece index and drop the added tokens, which therefore have to be registered
 * afterwards.
 */
#include "text/tokenizer.h"

#include <cstring>

#include "gguf.h"
#include "model/metadata.h"
#include "text/unicode.h"

namespace auralith {
namespace {

void build_piece_index(Tokenizer &tok) {
    tok.piece_to_id.clear();
    tok.added_tokens.clear();
    tok.piece_to_id.reserve(tok.pieces.size() * 2);
    for (size_t i = 0; i < tok.pieces.size(); ++i) {
        // emplace keeps the first entry, so when two ids share a spelling the lower id wins the
        // reverse look-up; pieces still gives the text for both.
        tok.piece_to_id.emplace(tok.pieces[i], static_cast<int32_t>(i));
    }
}

// A typed array of exactly n elements; false for anything else.
template <class T>
bool read_numeric_array(const gguf_context *ctx, const char *key, gguf_type type, size_t n, std::vector<T> &out,
                        bool &present) {
    const int64_t id = gguf_find_key(ctx, key);
    present = id >= 0;
    if (!present) {
        // Clears what an earlier load may have left, so that scores or types of another vocabulary
        // do not survive. An absent array counts as success.
        out.clear();
        return true;
    }
    // The copy below takes raw bytes, so the element type in the file has to match T: the caller
    // pairs float with FLOAT32 and int32_t with INT32.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != type) return false;
    // sentencepiece_encode indexes token_types by piece id after checking only that it is not
    // empty; a shorter array would be read past its end.
    if (gguf_get_arr_n(ctx, id) != n) return false;
    const void *data = gguf_get_arr_data(ctx, id);
    if (!data) return false;
    out.resize(n);
    std::memcpy(out.data(), data, n * sizeof(T));
    return true;
}

auralith_status refuse(const char *why) {
    auralith_log(AURALITH_LOG_ERROR, "tokenizer.load: %s", why);
    return AURALITH_STATUS_GGUF_LOAD_ERROR;
}

// Takes both letter cases: 'b' gives 98 - 97 + 10 = 11. On any other character v keeps its value.
bool hex_digit(char c, int &v) {
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else
        return false;
    return true;
}

}  // namespace

auralith_status tokenizer_load(Tokenizer &tok, const gguf_context *ctx) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;

    if (kv_opt_string(ctx, "tokenizer.ggml.model", tok.model_type) != KV_READ)
        return refuse("tokenizer.ggml.model missing or not a string");
    // The kind steers decoding. The model_type string is kept beside it because the encoders test
    // the name itself.
    if (tok.model_type == "gpt2") {
        tok.kind = TokenizerKind::byte_level;
    } else if (tok.model_type == "char") {
        tok.kind = TokenizerKind::raw_bytes;
    } else if (tok.model_type == "unigram" || tok.model_type == "bpe") {
        tok.kind = TokenizerKind::sentencepiece;
    } else {
        auralith_log(AURALITH_LOG_ERROR,
                     "tokenizer.load: unsupported tokenizer.ggml.model \"%s\" (only unigram, bpe, gpt2 and char)",
                     tok.model_type.c_str());
        // A status of its own lets the caller tell an unsupported tokenizer family from damaged
        // metadata.
        return AURALITH_STATUS_NOT_IMPLEMENTED;
    }

    switch (kv_opt_string(ctx, "tokenizer.ggml.pre", tok.pre_tokenizer)) {
        case KV_ABSENT:
            // The same splitter that byte-level encoding falls back to for a name it does not
            // know.
            tok.pre_tokenizer = "qwen2";
            break;
        case KV_WRONG_TYPE:
            return refuse("tokenizer.ggml.pre is not a string");
        default:
            break;
    }

    std::vector<std::string> pieces;
    if (kv_opt_string_array(ctx, "tokenizer.ggml.tokens", pieces) != KV_READ || pieces.empty()) {
        return refuse("tokenizer.ggml.tokens missing, empty or not a string array");
    }
    // The list was read into a local, so tok.pieces is replaced only once it is known to be a
    // non-empty string array.
    tok.pieces = std::move(pieces);
    build_piece_index(tok);
    const size_t n = tok.pieces.size();

    bool present = false;
    if (!read_numeric_array(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, n, tok.scores, present)) {
        return refuse("tokenizer.ggml.scores is not a float32 array of one score per token");
    }
    if (!read_numeric_array(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, n, tok.token_types, present)) {
        return refuse("tokenizer.ggml.token_type is not an int32 array of one type per token");
    }

    tok.merge_ranks.clear();
    std::vector<std::string> merges;
    const int m = kv_opt_string_array(ctx, "tokenizer.ggml.merges", merges);
    // Absent merges pass here. A "gpt2" model without them can still decode; tokenizer_encode is
    // what refuses it.
    if (m == KV_WRONG_TYPE) return refuse("tokenizer.ggml.merges is not a string array");
    tok.merge_ranks.reserve(merges.size() * 2);
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string &entry = merges[i];
        // Starting at index 1 keeps the left half from being empty: " a b" splits at index 2 into
        // " a" and "b". An empty entry finds no space and stops the load.
        const size_t space = entry.find(' ', 1);
        if (space == std::string::npos) {
            auralith_log(AURALITH_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", i,
                         entry.c_str());
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        std::string key = entry.substr(0, space);
        // Without a separator "ab" + "c" and "a" + "bc" would share one key. PieceMerger::rank
        // builds its key the same way, so the two must change together.
        key += kMergeSeparator;
        key.append(entry, space + 1, std::string::npos);
        // The position in the list is the rank, and a lower rank merges first. A repeated merge
        // keeps its earlier rank.
        tok.merge_ranks.emplace(std::move(key), static_cast<int32_t>(i));
    }

    // Each row holds a reference into tok, so the loop below writes the ids straight into their
    // fields.
    struct {
        const char *key;
        int32_t &field;
    } specials[] = {
        {"tokenizer.ggml.unknown_token_id", tok.unknown_id},
        {"tokenizer.ggml.bos_token_id", tok.bos_id},
        {"tokenizer.ggml.eos_token_id", tok.eos_id},
        {"tokenizer.ggml.blank_token_id", tok.blank_id},
    };
    for (auto &s : specials) {
        // Only a value of the wrong type stops the load; a model may leave any of these ids out.
        if (kv_opt_int(ctx, s.key, s.field) == KV_WRONG_TYPE) {
            auralith_log(AURALITH_LOG_ERROR, "tokenizer.load: %s is not an integer", s.key);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return AURALITH_STATUS_OK;
}

auralith_status tokenizer_set_pieces(Tokenizer &tok, std::vector<std::string> pieces, int32_t unknown_id,
                                     int32_t bos_id, int32_t eos_id, int32_t blank_id) {
    // Tested before tok is touched, so a refused call leaves the tokenizer as it was.
    if (pieces.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    tok.pieces = std::move(pieces);
    build_piece_index(tok);
    tok.kind = TokenizerKind::raw_bytes;
    tok.model_type.clear();
    // tokenizer_encode accepts an empty name for raw bytes and then splits by the gpt2 rules.
    tok.pre_tokenizer.clear();
    tok.scores.clear();
    tok.token_types.clear();
    tok.merge_ranks.clear();
    tok.unknown_id = unknown_id;
    tok.bos_id = bos_id;
    tok.eos_id = eos_id;
    tok.blank_id = blank_id;
    return AURALITH_STATUS_OK;
}

// A repeated piece takes the newest id, unlike in the piece index. The piece does not join
// tok.pieces, so an id past that list is still skipped in decoding.
void tokenizer_set_added_token(Tokenizer &tok, const std::string &piece, int32_t id) { tok.added_tokens[piece] = id; }

int32_t tokenizer_token_id(const Tokenizer &tok, std::string_view piece) {
    const std::string key(piece);
    // The vocabulary comes first: an added token spelled like an existing piece is hidden by it.
    if (const auto it = tok.piece_to_id.find(key); it != tok.piece_to_id.end()) return it->second;
    if (const auto it = tok.added_tokens.find(key); it != tok.added_tokens.end()) return it->second;
    return -1;
}

const std::string &tokenizer_piece(const Tokenizer &tok, int32_t id) {
    // Static, so the reference returned for an id out of range stays valid. A reference to a real
    // piece lasts only until tok.pieces is replaced.
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= tok.pieces.size()) return empty;
    return tok.pieces[static_cast<size_t>(id)];
}

static bool has_type(const Tokenizer &tok, int32_t id, int32_t type) {
    // With no token types loaded this is false for every id.
    return id >= 0 && static_cast<size_t>(id) < tok.token_types.size() && tok.token_types[size_t(id)] == type;
}

bool tokenizer_is_control(const Tokenizer &tok, int32_t id) { return has_type(tok, id, TOKEN_TYPE_CONTROL); }

bool tokenizer_is_unknown_type(const Tokenizer &tok, int32_t id) { return has_type(tok, id, TOKEN_TYPE_UNKNOWN); }

bool tokenizer_is_unk_or_control(const Tokenizer &tok, int32_t id) {
    // Keeps an id of -1 from matching an unknown_id that is unset and also -1.
    if (id < 0) return false;
    return tokenizer_is_control(tok, id) || tokenizer_is_unknown_type(tok, id) || id == tok.unknown_id ||
           tokenizer_piece(tok, id) == "<unk>";
}

// Speaks for tokenizer_encode only: SentencePiece models get false here although
// sentencepiece_encode takes them.
bool tokenizer_can_encode(const Tokenizer &tok) {
    if (tok.model_type == "gpt2" && !tok.merge_ranks.empty()) return true;
    return tok.kind == TokenizerKind::raw_bytes && !tok.pieces.empty();
}

// Bytes of successive pieces are joined before anything looks at them, so a character split over
// two tokens comes out whole. Decoding the same ids one by one can give broken UTF-8.
std::string tokenizer_decode(const Tokenizer &tok, const int32_t *ids, int32_t count) {
    std::string out;
    if (!ids || count <= 0) return out;
    out.reserve(static_cast<size_t>(count) * (tok.kind == TokenizerKind::sentencepiece ? 4 : 2));
    for (int32_t k = 0; k < count; ++k) {
        const int32_t id = ids[k];
        if (id < 0 || static_cast<size_t>(id) >= tok.pieces.size()) continue;
        const std::string &piece = tok.pieces[static_cast<size_t>(id)];
        switch (tok.kind) {
            case TokenizerKind::byte_level: {
                size_t i = 0;
                while (i < piece.size()) {
                    // The lead byte may promise more bytes than the piece still has; the cap keeps
                    // the view inside it.
                    const size_t len = std::min(unicode::utf8_len(uint8_t(piece[i])), piece.size() - i);
                    const std::string_view seq(piece.data() + i, len);
                    // Undoes the printable spelling of bytes: U+0120 turns back into 0x20, a
                    // space. Characters outside that alphabet are copied unchanged.
                    const int byte = unicode::unicode_char_to_byte(seq);
                    if (byte >= 0)
                        out += static_cast<char>(byte);
                    else
                        out.append(seq);
                    i += len;
                }
                break;
            }
            case TokenizerKind::raw_bytes:
                out += piece;
                break;
            case TokenizerKind::sentencepiece: {
                int hi = 0, lo = 0;
                // A byte piece such as "<0x0A>" has exactly six characters; hi = 0 and lo = 10
                // give byte 10, a newline.
                if (piece.size() == 6 && piece.compare(0, 3, "<0x") == 0 && piece[5] == '>' &&
                    hex_digit(piece[3], hi) && hex_digit(piece[4], lo)) {
                    out += static_cast<char>(hi * 16 + lo);
                    break;
                }
                for (size_t i = 0; i < piece.size();) {
                    // The three bytes of U+2581 mark a word start and become one space, so text
                    // whose first piece carries the mark begins with a space.
                    if (piece.compare(i, 3, "\xE2\x96\x81") == 0) {
                        out += ' ';
                        i += 3;
                    } else {
                        out += piece[i++];
                    }
                }
                break;
            }
        }
    }
    // Texts leave the engine as C strings, where a NUL byte would hide the
    // rest from every caller: it stands as U+FFFD, as other unreadable bytes do.
    if (out.find('\0') != std::string::npos) {
        std::string kept;
        kept.reserve(out.size() + 8);
        for (char c : out) {
            if (c == '\0')
                kept += "\xEF\xBF\xBD";
            else
                kept += c;
        }
        out = std::move(kept);
    }
    return out;
}

}  // namespace auralith
