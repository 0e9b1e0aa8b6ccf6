// The vocabulary of a model: loading, id/piece look-ups, decoding and encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auralith.h"

struct gguf_context;

namespace auralith {

enum class TokenizerKind : uint32_t {
    sentencepiece = 0,  // models "unigram" and "bpe"
    byte_level = 1,     // model "gpt2"
    raw_bytes = 2,      // model "char", or a plain piece list
};

enum : int32_t { TOKEN_TYPE_UNKNOWN = 2, TOKEN_TYPE_CONTROL = 3 };

// Separates the two halves of a merge key.
constexpr char kMergeSeparator = '\x1F';

struct Tokenizer {
    std::string model_type;
    std::string pre_tokenizer;
    TokenizerKind kind = TokenizerKind::sentencepiece;
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int32_t> piece_to_id;
    std::unordered_map<std::string, int32_t> added_tokens;
    std::unordered_map<std::string, int32_t> merge_ranks;
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;
};

auralith_status tokenizer_load(Tokenizer &tok, const gguf_context *ctx);
auralith_status tokenizer_set_pieces(Tokenizer &tok, std::vector<std::string> pieces, int32_t unknown_id,
                                     int32_t bos_id, int32_t eos_id, int32_t blank_id);
void tokenizer_set_added_token(Tokenizer &tok, const std::string &piece, int32_t id);

int32_t tokenizer_token_id(const Tokenizer &tok, std::string_view piece);
const std::string &tokenizer_piece(const Tokenizer &tok, int32_t id);
bool tokenizer_is_control(const Tokenizer &tok, int32_t id);
bool tokenizer_is_unknown_type(const Tokenizer &tok, int32_t id);
bool tokenizer_is_unk_or_control(const Tokenizer &tok, int32_t id);
bool tokenizer_can_encode(const Tokenizer &tok);

// Ids outside the piece list are skipped; no id is dropped for its type. A
// NUL byte becomes U+FFFD, so that the text survives as a C string.
std::string tokenizer_decode(const Tokenizer &tok, const int32_t *ids, int32_t count);

// Byte-level BPE and raw-byte vocabularies. Text that is not UTF-8 is
// refused with 1 and a log line.
auralith_status tokenizer_encode(const Tokenizer &tok, std::string_view text, std::vector<int32_t> &out);

// SentencePiece vocabularies; ids from [max(first_id, 0), end) where end is the
// piece count, capped by end_id when end_id >= 0.
auralith_status sentencepiece_encode(const Tokenizer &tok, std::string_view text, std::vector<int32_t> &out,
                                     int32_t first_id, int32_t end_id, bool squeeze_spaces);

}  // namespace auralith
