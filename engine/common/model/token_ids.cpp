/*
 * Checks at load time that a tokenizer and its model agree, so that token ids stay within the
 * vocabulary. The checks build on one another: the decoder check compares sizes and requires an
 * end token, then hands the special ids to the tokenizer check, which names them for the generic
 * range check. Each stops at the first mismatch, logs it under the owner's name and returns the
 * load error.
 */
#include "model/token_ids.h"

#include "runtime/log.h"
#include "text/tokenizer.h"

namespace auralith {

auralith_status check_token_ids(const char *owner, const NamedTokenId *ids, size_t n, int64_t vocab) {
    for (size_t i = 0; i < n; ++i) {
        // Only the upper bound is tested, because a negative id means the token is absent. With a
        // vocabulary of 100, ids 99 and -1 pass and 100 is refused.
        if (ids[i].id >= vocab) {
            auralith_log(AURALITH_LOG_ERROR, "%s: %s %lld is outside the vocabulary of %lld", owner, ids[i].what,
                         (long long)ids[i].id, (long long)vocab);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_tokenizer_ids(const char *owner, const Tokenizer &tok, int64_t eos, int64_t bos, int64_t vocab) {
    const NamedTokenId ids[] = {{"tokenizer eos_token_id", eos},
                                {"tokenizer bos_token_id", bos},
                                {"tokenizer unknown_token_id", tok.unknown_id},
                                {"tokenizer blank_token_id", tok.blank_id}};
    return check_token_ids(owner, ids, sizeof ids / sizeof ids[0], vocab);
}

auralith_status check_decoder_tokenizer(const char *owner, const Tokenizer &tok, int32_t vocab) {
    if (int64_t(tok.pieces.size()) != vocab) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", owner,
                        int(tok.pieces.size()), vocab);
    }
    // Needed on its own because the range check below lets a negative id through.
    if (tok.eos_id < 0)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: GGUF tokenizer has no eos_token_id", owner);
    return check_tokenizer_ids(owner, tok, tok.eos_id, tok.bos_id, vocab);
}

auralith_status find_chat_pieces(const char *owner, const Tokenizer &tok, std::initializer_list<ChatPiece> pieces) {
    for (const ChatPiece &p : pieces) {
        *p.id = tokenizer_token_id(tok, p.text);
        // The id is stored before it is tested, so after a failure the earlier pieces are filled
        // in and the missing one holds a negative value.
        if (*p.id < 0) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: chat-template piece \"%s\" not in tokenizer", owner,
                            p.text);
        }
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
