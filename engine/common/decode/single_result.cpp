/*
 * Writes a finished transcript into the session, either as one timed segment or as a list of timed
 * tokens that leaves the segment list alone. Both routes keep the raw text and derive the shown
 * text from it through segment_text.
 */
#include "decode/single_result.h"

#include <algorithm>
#include <utility>

#include "runtime/session.h"
#include "text/prompt_text.h"
#include "text/tokenizer.h"

namespace auralith {

std::string segment_text(const std::string &raw, SegmentText form) {
    switch (form) {
        case SegmentText::drop_leading_space:
            return !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
        case SegmentText::trim:
            return trim_copy(raw);
        case SegmentText::collapse_space: {
            std::string out;
            // A gap is remembered rather than written at once, so white space at the end never
            // reaches out, and it counts only when out already has text: "  a \t b " gives "a b".
            bool gap = false;
            for (const char c : raw) {
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                    gap = !out.empty();
                    continue;
                }
                if (gap) out += ' ';
                gap = false;
                out += c;
            }
            return out;
        }
        case SegmentText::verbatim:
            break;
    }
    return raw;
}

void set_one_segment_result(auralith_session &s, std::string raw_text, const OneSegment &how) {
    if (how.skip_empty && raw_text.empty()) return;
    s.raw_text = std::move(raw_text);
    // Reads s.raw_text because raw_text has been moved from by now.
    s.text = segment_text(s.raw_text, how.form);
    SegmentItem seg;
    seg.text = s.text;
    seg.t0_ms = how.t0_ms;
    seg.t1_ms = how.t1_ms;
    s.segments.assign(1, std::move(seg));
    s.code = 0;
    s.has_result = true;
}

void set_one_segment_result(auralith_session &s, std::string raw_text, int64_t t0_ms, int64_t t1_ms) {
    set_one_segment_result(s, std::move(raw_text), {SegmentText::drop_leading_space, t0_ms, t1_ms, true});
}

void set_token_result(auralith_session &s, const Tokenizer &tok, const std::vector<DecodedToken> &tokens,
                      int64_t ms_per_frame) {
    std::vector<int32_t> ids;
    for (const DecodedToken &t : tokens) ids.push_back(t.id);
    s.raw_text = tokenizer_decode(tok, ids.data(), int32_t(ids.size()));
    s.text = segment_text(s.raw_text, SegmentText::drop_leading_space);
    s.has_result = true;
    s.code = 4;
    s.tokens.clear();
    for (const DecodedToken &t : tokens) {
        TokenItem item;
        item.id = t.id;
        item.piece = tokenizer_piece(tok, t.id);
        // At 80 ms per frame a token on frame 5 spans 400 to 480 ms, whatever its duration field
        // says.
        item.t0_ms = ms_per_frame * t.frame;
        item.t1_ms = item.t0_ms + ms_per_frame;
        s.tokens.push_back(std::move(item));
    }
}

int64_t samples_to_ms(int64_t n, int32_t sample_rate) {
    // Dividing first keeps n x 1000 from overflowing for any n.
    const int64_t rate = std::max<int32_t>(sample_rate, 1);
    // 40001 samples at 16000 per second give 2 x 1000 + 8001 x 1000 / 16000 = 2500 ms.
    return n / rate * 1000 + n % rate * 1000 / rate;
}

}  // namespace auralith
