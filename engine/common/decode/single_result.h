// The result of a recogniser that gives its whole transcript as one segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/ctc_greedy.h"

struct auralith_session;

namespace auralith {

struct Tokenizer;

// How the text comes from the decoder's raw text.
enum class SegmentText : uint8_t {
    verbatim,            // the raw text as it is
    drop_leading_space,  // without its first character when that is a space
    trim,                // without white space at either end
    // Every run of spaces, tabs, line feeds and carriage returns one space,
    // none at either end.
    collapse_space,
};

// The text of raw_text in the given form.
std::string segment_text(const std::string &raw_text, SegmentText form);

struct OneSegment {
    SegmentText form = SegmentText::verbatim;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    bool skip_empty = false;  // an empty raw text leaves the cleared result: no segment, no result
};

// The raw text is stored as given, the text in the form asked for; one
// segment holds the text over [t0_ms, t1_ms], its other fields zero; result
// code 0 and has-result set. The segment list is replaced, not appended to.
void set_one_segment_result(auralith_session &session, std::string raw_text, const OneSegment &how);

// The same with one leading space dropped and nothing written for an empty
// raw text.
void set_one_segment_result(auralith_session &session, std::string raw_text, int64_t t0_ms = 0, int64_t t1_ms = 0);

// A frame-synchronous transcript without segments: the tokens' decoded text
// (the raw text as decoded, the text without one leading space), one token
// item per decoded token with its piece over [frame, frame + 1) x
// ms_per_frame, result code 4 and has-result set.
void set_token_result(auralith_session &session, const Tokenizer &tok, const std::vector<DecodedToken> &tokens,
                      int64_t ms_per_frame);

// n samples in milliseconds, n x 1000 / rate rounded down; a rate below 1
// counts as 1.
int64_t samples_to_ms(int64_t n, int32_t sample_rate);

}  // namespace auralith
