/*
 * Turns decoded token records into the text, tokens, words and segment of a session. The overloads
 * for a ParakeetSession wrap its emitted records, the model's tokenizer and the frame length in an
 * AssembleInput and call the general ones. Both roads filter and time the records in kept_tokens;
 * the finished one then groups words, builds one segment and trims to the granularity, while the
 * stream one rebuilds tokens and text from all records at each call. AssembleInput only borrows
 * its pointers, so the records must stay unchanged until the call returns.
 */
#include "parakeet_assemble.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "parakeet.h"
#include "runtime/session.h"

namespace auralith::parakeet {
namespace {

constexpr char kWordMark[] = "\xE2\x96\x81";  // U+2581, SentencePiece's word start

// The range test comes first because the tests after it look the id up in the vocabulary.
bool dropped(const Tokenizer &tok, int32_t id) {
    if (id < 0 || size_t(id) >= tok.pieces.size()) return true;
    if (tokenizer_is_unk_or_control(tok, id)) return true;
    const std::string &piece = tokenizer_piece(tok, id);
    return is_locale_tag(piece.data(), piece.size());
}

// The two lists run in parallel: ids[i] belongs to tokens[i], and the word grouping relies on
// that.
struct Kept {
    std::vector<TokenItem> tokens;
    std::vector<int32_t> ids;
};

Kept kept_tokens(const AssembleInput &in, bool keep_special) {
    Kept k;
    const Tokenizer &tok = *in.tok;
    for (const DecodedToken &r : *in.records) {
        if (!keep_special && dropped(tok, r.id)) continue;
        TokenItem t;
        t.id = r.id;
        t.score = r.score;
        t.piece = tokenizer_decode(tok, &r.id, 1);
        t.t0_ms = round_half_away(double(r.frame) * in.frame_ms);
        // The end is rounded from the end frame, not from a rounded start plus a rounded length,
        // so a token ending at frame 5 and one starting there share the same time. Frame 3 with
        // duration 2 at 80 ms gives 240 to 400.
        t.t1_ms = round_half_away((double(r.frame) + double(r.duration)) * in.frame_ms);
        t.segment = 0;
        k.tokens.push_back(std::move(t));
        k.ids.push_back(r.id);
    }
    return k;
}

// Takes every record, special tokens included, and leaves the spacing as decoded; this is the raw
// text.
std::string decode_all(const Tokenizer &tok, const std::vector<DecodedToken> &records) {
    std::vector<int32_t> ids;
    ids.reserve(records.size());
    for (const DecodedToken &r : records) ids.push_back(r.id);
    return tokenizer_decode(tok, ids.data(), int32_t(ids.size()));
}

std::string decode_text(const Tokenizer &tok, const std::vector<int32_t> &ids) {
    std::string text = tokenizer_decode(tok, ids.data(), int32_t(ids.size()));
    collapse_spaces(text);
    return text;
}

// The vocabulary piece (not its decoding, where the mark has become a blank).
bool starts_word(const Tokenizer &tok, int32_t id) {
    const std::string &piece = tokenizer_piece(tok, id);
    // The 3 is the byte length of the mark in UTF-8.
    return piece.size() >= 3 && piece.compare(0, 3, kWordMark) == 0;
}

AssembleInput model_input(const ParakeetSession &session, const ParakeetModel &model) {
    AssembleInput in;
    in.tok = &model.tok;
    in.records = &session.emitted;
    in.frame_ms = parakeet_frame_ms(model.hp);
    in.default_granularity = kDefaultGranularity;
    return in;
}

}  // namespace

int64_t round_half_away(double x) { return int64_t(std::round(x)); }

auralith_status assemble_result(auralith_session &s, const AssembleInput &in, const auralith_run_params &params) {
    if (!in.tok || !in.records) return AURALITH_STATUS_OK;
    const Tokenizer &tok = *in.tok;
    Kept k = kept_tokens(in, params.keep_special_tokens != 0);
    if (k.tokens.empty()) return AURALITH_STATUS_OK;

    std::vector<WordItem> words;
    for (size_t i = 0; i < k.tokens.size(); ++i) {
        // The first token opens a word even without the mark, so words.back() below always exists.
        // Three tokens of which the first and third carry the mark give two words, of two tokens
        // and one.
        if (i == 0 || starts_word(tok, k.ids[i])) {
            WordItem w;
            w.first_token = int32_t(i);
            w.t0_ms = k.tokens[i].t0_ms;
            words.push_back(w);
        }
        WordItem &w = words.back();
        ++w.n_tokens;
        w.t1_ms = k.tokens[i].t1_ms;
        k.tokens[i].word = int32_t(words.size() - 1);
    }
    for (WordItem &w : words) {
        // The word is decoded from its ids in one go, and the blank left by the word mark is
        // removed.
        w.text = tokenizer_decode(tok, k.ids.data() + w.first_token, w.n_tokens);
        if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
        w.segment = 0;
    }

    SegmentItem seg;
    seg.text = decode_text(tok, k.ids);
    seg.t0_ms = k.tokens.front().t0_ms;
    seg.t1_ms = k.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = int32_t(words.size());
    seg.first_token = 0;
    seg.n_tokens = int32_t(k.tokens.size());
    seg.speaker = 0;

    int32_t g = params.timestamps;
    if (g == AURALITH_TIMESTAMPS_AUTO) g = in.default_granularity;
    // The text is copied before seg is moved into the session further down.
    s.text = seg.text;
    s.raw_text = decode_all(tok, *in.records);
    s.tokens = std::move(k.tokens);
    s.words = std::move(words);
    s.segments.assign(1, std::move(seg));
    trim_to_granularity(s.tokens, s.words, s.segments, g);
    s.code = g;
    s.has_result = true;
    return AURALITH_STATUS_OK;
}

auralith_status assemble_result(ParakeetSession &session, const ParakeetModel &model,
                                const auralith_run_params &params) {
    return assemble_result(session, model_input(session, model), params);
}

auralith_status assemble_stream_result(auralith_session &s, const AssembleInput &in, const auralith_run_params &params,
                                       int64_t received_ms) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    // Only an empty record list means no result. If records exist but the filter drops them all,
    // the session still reports a result with empty text, unlike assemble_result.
    if (!in.tok || !in.records || in.records->empty()) {
        s.has_result = false;
        s.code = 0;
        return AURALITH_STATUS_OK;
    }
    Kept k = kept_tokens(in, params.keep_special_tokens != 0);
    if (received_ms >= 0) {
        for (TokenItem &t : k.tokens) {
            // The end is clamped first and the start then follows it, so a token never ends before
            // it starts. With 1000 ms received, 960 to 1040 becomes 960 to 1000, and 1040 to 1120
            // becomes 1000 to 1000.
            t.t1_ms = std::min(t.t1_ms, received_ms);
            t.t0_ms = std::min(t.t0_ms, t.t1_ms);
        }
    }
    s.text = decode_text(*in.tok, k.ids);
    s.raw_text = decode_all(*in.tok, *in.records);
    s.tokens = std::move(k.tokens);
    s.code = AURALITH_TIMESTAMPS_TOKEN;
    s.has_result = true;
    return AURALITH_STATUS_OK;
}

auralith_status assemble_stream_result(ParakeetSession &session, const ParakeetModel &model,
                                       const auralith_run_params &params, int64_t received_ms) {
    return assemble_stream_result(session, model_input(session, model), params, received_ms);
}

// When a list is cleared, the indices and counts pointing into it are zeroed as well, so no
// segment or word refers to entries that are gone. Token granularity falls to the default case and
// keeps everything.
void trim_to_granularity(std::vector<TokenItem> &tokens, std::vector<WordItem> &words,
                         std::vector<SegmentItem> &segments, int32_t g) {
    switch (g) {
        case AURALITH_TIMESTAMPS_NONE:
            tokens.clear();
            words.clear();
            for (SegmentItem &sg : segments) {
                sg.t0_ms = sg.t1_ms = 0;
                sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
            }
            break;
        case AURALITH_TIMESTAMPS_SEGMENT:
            tokens.clear();
            words.clear();
            for (SegmentItem &sg : segments) sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
            break;
        case AURALITH_TIMESTAMPS_WORD:
            tokens.clear();
            for (WordItem &wd : words) wd.first_token = wd.n_tokens = 0;
            for (SegmentItem &sg : segments) sg.first_token = sg.n_tokens = 0;
            break;
        default:
            break;
    }
}

}  // namespace auralith::parakeet
