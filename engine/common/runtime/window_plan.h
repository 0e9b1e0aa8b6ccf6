// Long inputs encoded a window at a time: each window keeps a centre span of
// the output and computes context frames around it that are thrown away, and
// the kept spans, laid end to end, cover the whole input once.
#pragma once

#include <cstdint>
#include <vector>

namespace auralith {

// Frames in output units: [begin, end) is computed, [keep_begin, keep_end)
// of it is kept.
struct WindowSpan {
    int64_t begin = 0, end = 0;
    int64_t keep_begin = 0, keep_end = 0;
};

struct WindowRules {
    int64_t whole_limit = 0;  // inputs of at most this many frames are not windowed
    int64_t max_keep = 0;     // the longest kept span (at least 1)
    int64_t context = 0;      // frames computed on each side of a kept span
};

// No windows when total is within the whole limit (or the rules are unusable);
// otherwise W = ceil(total / max_keep) windows that keep the spans between
// floor(k x total / W), each computed with its context, clipped to [0, total).
std::vector<WindowSpan> plan_windows(int64_t total, const WindowRules &rules);

// Copies the kept rows (width floats each) of a window's output of `frames`
// rows into out, which holds the whole output; false when the window did not
// produce its computed span or out is too short.
bool stitch(const WindowSpan &w, const float *window_out, int64_t frames, int64_t width, std::vector<float> &out);

}  // namespace auralith
