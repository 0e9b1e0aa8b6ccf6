// The code-point class runs of Unicode 15.1 (generated, see tools/unicode).
#pragma once

#include <cstddef>
#include <cstdint>

namespace auralith::unicode {

struct CodepointRange {
    uint32_t first;  // the run lasts until the next entry's first code point
    uint16_t flags;
};

// Sorted; the last entry is the end marker U+110000 with flags 0.
constexpr size_t kCodepointRangeCount = 2273;
extern const CodepointRange kCodepointRanges[kCodepointRangeCount];

}  // namespace auralith::unicode
