// The token ids a model file supplies, checked at load against the vocab-row
// table the graphs index, so that no run reads past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "auralith.h"

namespace auralith {

struct Tokenizer;

// Token ids a model file supplies (special ids, prompt pieces) must name a
// row of a vocab-row table; negative ids mean absent. 4 with a message naming
// owner and the id's name otherwise.
struct NamedTokenId {
    const char *what;
    int64_t id;
};
auralith_status check_token_ids(const char *owner, const NamedTokenId *ids, size_t n, int64_t vocab);
// The same for the tokenizer's end and start ids (as the family uses them) and
// its unknown and blank ids.
auralith_status check_tokenizer_ids(const char *owner, const Tokenizer &tok, int64_t eos, int64_t bos, int64_t vocab);

// A piece a chat prompt is spelled with, and where its id goes.
struct ChatPiece {
    const char *text;
    int32_t *id;
};
// Each piece's id; 4 with "<owner>: chat-template piece ..." for the first
// the vocabulary lacks.
auralith_status find_chat_pieces(const char *owner, const Tokenizer &tok, std::initializer_list<ChatPiece> pieces);

// A decoder's tokenizer: one piece per row of its vocab-row table, an
// end-of-stream id, and check_tokenizer_ids; 4 with the line at fault.
auralith_status check_decoder_tokenizer(const char *owner, const Tokenizer &tok, int32_t vocab);

}  // namespace auralith
