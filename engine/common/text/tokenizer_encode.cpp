// Text to token ids: byte-level BPE, raw-byte BPE and SentencePiece.
#include <queue>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "text/tokenizer.h"
#include "text/unicode.h"

namespace auralith {
namespace {

// A slice of the piece and a node of a doubly linked list kept in a vector. A merged symbol is not
// erased, so indices held by queued candidates stay valid; -1 ends the list on either side.
struct Symbol {
    size_t pos;
    size_t len;  // 0 once merged into its left neighbour
    int32_t prev;
    int32_t next;
};

// A snapshot of a pair at the time it was queued. It is not withdrawn when a neighbour changes;
// text and len let merge recognise it as stale.
struct Candidate {
    int32_t left;
    int32_t right;
    std::string text;
    int32_t rank;
    size_t len;
};

// Smallest rank on top; among equal ranks the leftmost pair.
struct CandidateAfter {
    // priority_queue serves its greatest element first, so true here means that a comes out after
    // b.
    bool operator()(const Candidate &a, const Candidate &b) const {
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.left > b.left;
    }
};

// Merges one piece at a time and can be reused for the next. In raw mode it starts from single
// bytes and ranks a pair by the id of the joined piece; otherwise it starts from UTF-8 characters
// and uses the merge table. It refers to the tokenizer and to the current piece without owning
// them.
class PieceMerger {
public:
    PieceMerger(const Tokenizer &tok, bool raw) : tok_(tok), raw_(raw) {}

    // Appends to out and does not clear it. On failure the ids written so far stay there, so the
    // caller has to go by the status.
    auralith_status merge(const std::string &piece, std::vector<int32_t> &out) {
        piece_ = &piece;
        symbols_.clear();
        for (size_t i = 0; i < piece.size();) {
            const size_t len = raw_ ? 1 : std::min(unicode::utf8_len(uint8_t(piece[i])), piece.size() - i);
            const int32_t index = static_cast<int32_t>(symbols_.size());
            symbols_.push_back({i, len, index - 1, index + 1});
            i += len;
        }
        if (symbols_.empty()) return AURALITH_STATUS_OK;
        // Each symbol was linked to index + 1, which for the last one is past the end. The return
        // above keeps back() from meeting an empty list.
        symbols_.back().next = -1;

        queue_ = {};
        // Seeds the queue with the adjacent pairs; later pairs arise only from merges.
        for (size_t i = 0; i + 1 < symbols_.size(); ++i) push(int32_t(i), int32_t(i + 1));
        while (!queue_.empty()) {
            const Candidate c = queue_.top();
            queue_.pop();
            Symbol &l = symbols_[size_t(c.left)];
            Symbol &r = symbols_[size_t(c.right)];
            // Drops stale pairs. With "b c" at rank 0 and "a b" at rank 1, "abc" first becomes
            // "a", "bc"; when the pair for "ab" comes up, the lengths are 1 + 2 against a stored
            // 2, so it is skipped. The text test covers lengths that happen to agree.
            if (l.len == 0 || r.len == 0 || l.len + r.len != c.len || text(l) + text(r) != c.text) continue;
            // The symbols are adjacent slices of the piece, so adding the lengths joins their text
            // without a copy.
            l.len += r.len;
            r.len = 0;
            l.next = r.next;
            if (l.next >= 0) symbols_[size_t(l.next)].prev = c.left;
            // The grown symbol can pair with either neighbour. push ignores the -1 found at the
            // ends.
            push(l.prev, c.left);
            push(c.left, l.next);
        }

        // Symbol 0 has no left neighbour to be merged into, so it remains the head of the list.
        for (int32_t i = 0; i >= 0; i = symbols_[size_t(i)].next) {
            const Symbol &s = symbols_[size_t(i)];
            if (s.len == 0) continue;
            if (const auralith_status st = emit(text(s), out); st != AURALITH_STATUS_OK) return st;
        }
        return AURALITH_STATUS_OK;
    }

private:
    std::string text(const Symbol &s) const { return piece_->substr(s.pos, s.len); }

    int32_t rank(const std::string &left, const std::string &right) const {
        if (raw_) {
            // Raw vocabularies need no merge list: a pair may merge when its joined text is a
            // piece, and the lower id goes first.
            const auto it = tok_.piece_to_id.find(left + right);
            return it == tok_.piece_to_id.end() ? -1 : it->second;
        }
        std::string key = left;
        key += kMergeSeparator;
        key += right;
        const auto it = tok_.merge_ranks.find(key);
        return it == tok_.merge_ranks.end() ? -1 : it->second;
    }

    void push(int32_t left, int32_t right) {
        if (left < 0 || right < 0) return;
        const Symbol &l = symbols_[size_t(left)];
        const Symbol &r = symbols_[size_t(right)];
        const std::string lt = text(l), rt = text(r);
        const int32_t rk = rank(lt, rt);
        // A negative rank means that the pair may not merge, so it does not enter the queue.
        if (rk < 0) return;
        queue_.push({left, right, lt + rt, rk, l.len + r.len});
    }

    // Looks up the whole symbol, then falls back to its single characters. The merge table can
    // produce text that has no piece of its own. In raw mode a merged symbol is a known piece by
    // construction, so only a lone missing byte gets past the first look-up.
    auralith_status emit(const std::string &s, std::vector<int32_t> &out) const {
        if (const auto it = tok_.piece_to_id.find(s); it != tok_.piece_to_id.end()) {
            out.push_back(it->second);
            return AURALITH_STATUS_OK;
        }
        for (size_t i = 0; i < s.size();) {
            const size_t len = raw_ ? 1 : std::min(unicode::utf8_len(uint8_t(s[i])), s.size() - i);
            const std::string seq = s.substr(i, len);
            const auto it = tok_.piece_to_id.find(seq);
            if (it == tok_.piece_to_id.end()) {
                if (raw_) {
                    auralith_log(AURALITH_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                                 unsigned(uint8_t(s[i])));
                } else {
                    auralith_log(AURALITH_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                                 seq.c_str());
                }
                // A unit without an id ends the encoding instead of being dropped, so text is not
                // lost silently.
                return AURALITH_STATUS_GGUF_LOAD_ERROR;
            }
            out.push_back(it->second);
            i += len;
        }
        return AURALITH_STATUS_OK;
    }

    const Tokenizer &tok_;
    const bool raw_;
    const std::string *piece_ = nullptr;
    std::vector<Symbol> symbols_;
    std::priority_queue<Candidate, std::vector<Candidate>, CandidateAfter> queue_;
};

auralith_status merge_pieces(const Tokenizer &tok, const std::vector<std::string> &pieces, bool raw,
                             std::vector<int32_t> &out) {
    out.reserve(pieces.size() * 2);
    PieceMerger merger(tok, raw);
    for (const auto &piece : pieces) {
        if (const auralith_status s = merger.merge(piece, out); s != AURALITH_STATUS_OK) return s;
    }
    return AURALITH_STATUS_OK;
}

// Text the pre-tokenizer cannot read (not UTF-8, or a code point past
// U+10FFFF) is the caller's fault: refused with 1, not thrown.
template <class Split>
auralith_status split_and_merge(const Tokenizer &tok, std::string_view text, bool raw, Split split,
                                std::vector<int32_t> &out) {
    std::vector<std::string> pieces;
    // Only the splitting stands inside the try block; a vocabulary fault found while merging keeps
    // its own status.
    try {
        pieces = split(text);
    } catch (const std::invalid_argument &e) {
        auralith_log(AURALITH_LOG_ERROR, "tokenizer.encode: text refused: %s", e.what());
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    return merge_pieces(tok, pieces, raw, out);
}

const std::string kWordStart = "\xE2\x96\x81";  // U+2581

// Works character by character and does not check that the bytes are valid UTF-8. Characters
// without a rule are copied as they are.
std::string sentencepiece_normalise(std::string_view text, bool squeeze) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const uint8_t b = uint8_t(text[i]);
        if (b < 0x80) {
            // Each of these becomes its own space, so "\r\n" gives two unless squeeze is set.
            out += (b == '\t' || b == '\n' || b == '\r') ? ' ' : char(b);
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && (uint8_t(text[j]) & 0xC0) == 0x80) ++j;
        const size_t n_cont = j - i - 1;
        const std::string_view bytes = text.substr(i, j - i);
        i = j;
        // A byte of 0x80 or above with no continuation after it has no code point to compute and
        // is passed on unchanged.
        if (n_cont == 0) {
            out.append(bytes);
            continue;
        }
        // The lead byte keeps 5, 4 or 3 payload bits and each later byte adds 6. E2 80 A6 gives 2,
        // then 0x80, then 0x2026, which is written as three dots.
        uint32_t cp = b & (n_cont == 1 ? 0x1F : n_cont == 2 ? 0x0F : 0x07);
        for (size_t k = 1; k < bytes.size(); ++k) cp = (cp << 6) | (uint8_t(bytes[k]) & 0x3F);
        if (cp == 0x00A0 || cp == 0x3000) {
            out += ' ';
        } else if (cp == 0x2026) {
            out += "...";
        } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
            // Fullwidth forms sit at a fixed distance from ASCII: 0xFF21 - 0xFEE0 = 0x41, the
            // letter A.
            out += char(cp - 0xFEE0);
        } else if (cp >= 0xFB00 && cp <= 0xFB04) {
            static const char *const kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
            out += kLigatures[cp - 0xFB00];
        } else {
            out.append(bytes);
        }
    }
    // Runs on the finished text, so spaces made from tabs or U+00A0 collapse too: " a  b " becomes
    // "a b".
    if (!squeeze) return out;
    std::string squeezed;
    squeezed.reserve(out.size());
    for (char c : out) {
        if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
        squeezed += c;
    }
    while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    return squeezed;
}

}  // namespace

auralith_status tokenizer_encode(const Tokenizer &tok, std::string_view text, std::vector<int32_t> &out) {
    out.clear();
    if (tok.kind == TokenizerKind::raw_bytes) {
        // Vocabulary faults are tested ahead of empty text, so a tokenizer that has no pieces
        // reports it even for an empty string.
        if (tok.pieces.empty()) return AURALITH_STATUS_GGUF_LOAD_ERROR;
        if (text.empty()) return AURALITH_STATUS_OK;
        if (!tok.pre_tokenizer.empty() && tok.pre_tokenizer != "gpt2") {
            auralith_log(AURALITH_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                         tok.pre_tokenizer.c_str());
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
        return split_and_merge(tok, text, true, unicode::split_gpt2_raw, out);
    }
    if (tok.model_type != "gpt2") return AURALITH_STATUS_NOT_IMPLEMENTED;
    if (tok.merge_ranks.empty()) {
        auralith_log(AURALITH_LOG_ERROR,
                     "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    if (text.empty()) return AURALITH_STATUS_OK;
    const std::string &pre = tok.pre_tokenizer;
    // An unknown name only draws a warning, since the splitter below ends in qwen2. An empty name
    // takes the same way without the warning.
    if (!pre.empty() && pre != "gpt2" && pre != "granite" && pre != "tekken" && pre != "qwen2") {
        auralith_log(AURALITH_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                     pre.c_str());
    }
    return split_and_merge(
        tok, text, false,
        [&pre](std::string_view t) {
            if (pre == "gpt2") return unicode::split_gpt2(t);
            if (pre == "granite") return unicode::split_granite(t);
            if (pre == "tekken") return unicode::split_tekken(t);
            return unicode::split_qwen2(t);
        },
        out);
}

// Joins the adjacent pair whose text has the lowest id until no pair is a piece. Each round looks
// at every pair again, so the cost grows with the square of the text length; it suits short text.
auralith_status sentencepiece_encode(const Tokenizer &tok, std::string_view text, std::vector<int32_t> &out,
                                     int32_t first_id, int32_t end_id, bool squeeze_spaces) {
    out.clear();
    if (tok.model_type != "unigram" && tok.model_type != "bpe") return AURALITH_STATUS_NOT_IMPLEMENTED;
    const std::string normal = sentencepiece_normalise(text, squeeze_spaces);
    // Returns ahead of the vocabulary work, so text that normalises to nothing succeeds even
    // without an unknown token.
    if (normal.empty()) return AURALITH_STATUS_OK;

    const size_t n_pieces = tok.pieces.size();
    const size_t begin = static_cast<size_t>(std::max<int32_t>(first_id, 0));
    const size_t end = end_id >= 0 ? std::min(n_pieces, static_cast<size_t>(end_id)) : n_pieces;
    std::unordered_map<std::string, int32_t> vocab;
    // An end at or below begin is an empty range; without the test the unsigned subtraction would
    // wrap to a huge size.
    vocab.reserve(end > begin ? 2 * (end - begin) : 0);
    int32_t unk = -1;
    const bool typed = !tok.token_types.empty();
    for (size_t id = begin; id < end; ++id) {
        const std::string &piece = tok.pieces[id];
        const int32_t type = typed ? tok.token_types[id] : 0;
        if ((typed && type == TOKEN_TYPE_UNKNOWN) || piece == "<unk>") {
            // The first unknown piece inside the range wins over tok.unknown_id, which may lie
            // outside it.
            if (unk < 0) unk = static_cast<int32_t>(id);
            continue;
        }
        // Control pieces stay out of the map, so text that spells one is not turned into its id.
        if ((typed && type == TOKEN_TYPE_CONTROL) || piece.empty()) continue;
        // The ids stay positions in the full piece list and are not counted from begin.
        vocab.emplace(piece, static_cast<int32_t>(id));
    }
    if (unk < 0) unk = tok.unknown_id;
    if (unk < 0) return AURALITH_STATUS_GGUF_LOAD_ERROR;

    std::vector<std::string> symbols;
    symbols.reserve(normal.size() + 1);
    // The text gets a word-start mark even when it begins with a letter: "hi" starts as the mark,
    // "h", "i".
    symbols.push_back(kWordStart);
    for (size_t i = 0; i < normal.size();) {
        size_t j = i + 1;
        while (j < normal.size() && (uint8_t(normal[j]) & 0xC0) == 0x80) ++j;
        symbols.push_back(normal[i] == ' ' ? kWordStart : normal.substr(i, j - i));
        i = j;
    }

    while (symbols.size() >= 2) {
        size_t best = symbols.size();
        int32_t best_id = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = vocab.find(symbols[i] + symbols[i + 1]);
            // The strict comparison keeps the leftmost pair when the same text occurs twice. With
            // "hi" at id 5 and the mark plus "h" at id 7, "hi" is joined first.
            if (it != vocab.end() && (best == symbols.size() || it->second < best_id)) {
                best = i;
                best_id = it->second;
            }
        }
        if (best == symbols.size()) break;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best + 1));
    }

    out.reserve(symbols.size());
    for (const auto &s : symbols) {
        const auto it = vocab.find(s);
        const int32_t id = it == vocab.end() ? unk : it->second;
        // A run of symbols without a piece gives a single unknown id, so three unknown characters
        // in a row count as one token.
        if (id == unk && !out.empty() && out.back() == unk) continue;
        out.push_back(id);
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
