#include "decode/single_result.h"

#include <utility>

#include "runtime/session.h"

namespace auralith {

void set_one_segment_result(auralith_session &s, std::string raw_text, int64_t t0_ms, int64_t t1_ms) {
    if (raw_text.empty()) return;
    s.raw_text = std::move(raw_text);
    s.text = s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
    SegmentItem seg;
    seg.text = s.text;
    seg.t0_ms = t0_ms;
    seg.t1_ms = t1_ms;
    s.segments.assign(1, std::move(seg));
    s.code = 0;
    s.has_result = true;
}

}  // namespace auralith
