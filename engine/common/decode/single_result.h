// The result of a recogniser that gives its whole transcript as one segment.
#pragma once

#include <cstdint>
#include <string>

struct auralith_session;

namespace auralith {

// The decoder's text becomes the raw text; the text is the raw text without
// its first character when that is a space; one segment holds the text over
// [t0_ms, t1_ms]. Result code 0 and has-result set. An empty raw text leaves
// the cleared result as it is: no segment and no result.
void set_one_segment_result(auralith_session &session, std::string raw_text, int64_t t0_ms = 0, int64_t t1_ms = 0);

}  // namespace auralith
