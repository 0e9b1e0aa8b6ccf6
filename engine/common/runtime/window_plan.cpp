/*
 * Splits a long input into windows and copies the rows each one keeps into the whole output. The
 * caller sizes that output beforehand, since stitch checks its length and never grows it.
 */
#include "runtime/window_plan.h"

#include <algorithm>
#include <cstring>

namespace auralith {

std::vector<WindowSpan> plan_windows(int64_t total, const WindowRules &rules) {
    std::vector<WindowSpan> out;
    if (total <= rules.whole_limit || rules.max_keep < 1 || rules.context < 0) return out;
    const int64_t n = (total + rules.max_keep - 1) / rules.max_keep;
    out.reserve(size_t(n));
    for (int64_t k = 0; k < n; ++k) {
        WindowSpan w;
        // Neighbours compute their shared edge with the same formula, so no frame is lost or kept
        // twice: total 10 with max_keep 4 gives n = 3 and keeps 0-3, 3-6 and 6-10.
        w.keep_begin = k * total / n;
        w.keep_end = (k + 1) * total / n;
        w.begin = std::max<int64_t>(w.keep_begin - rules.context, 0);
        w.end = std::min<int64_t>(w.keep_end + rules.context, total);
        out.push_back(w);
    }
    return out;
}

bool stitch(const WindowSpan &w, const float *window_out, int64_t frames, int64_t width, std::vector<float> &out) {
    if (!window_out || width < 1 || frames != w.end - w.begin || w.keep_begin < w.begin || w.keep_end > w.end ||
        size_t(w.keep_end) * size_t(width) > out.size())
        return false;
    const size_t rows = size_t(w.keep_end - w.keep_begin);
    std::memcpy(out.data() + size_t(w.keep_begin) * size_t(width),
                window_out + size_t(w.keep_begin - w.begin) * size_t(width), rows * size_t(width) * sizeof(float));
    return true;
}

}  // namespace auralith
