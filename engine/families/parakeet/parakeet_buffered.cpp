// Buffered streaming's window arithmetic and the masks of a window's encoder.
#include <algorithm>
#include <limits>

#include "parakeet_stream.h"

namespace auralith::parakeet {

BufferedWindow plan_buffered_window(BufferedCursor &cur, const BufferedGeometry &g, int64_t fresh, bool final,
                                    int64_t padding) {
    BufferedWindow w;
    w.chunk = std::max<int64_t>(fresh, 0) + cur.pending_right;
    if (!final) {
        // A chunk that is not final is never longer than C: the rest waits as right context.
        w.right = std::max<int64_t>(w.chunk - g.chunk, 0);
        w.chunk = std::min(w.chunk, g.chunk);
    }
    cur.pending_right = w.right;
    const int64_t room = g.left + g.chunk + g.right - w.chunk - w.right;
    w.left = std::clamp<int64_t>(cur.prev_left + cur.prev_chunk, 0, std::max<int64_t>(room, 0));
    const int64_t pad = std::max<int64_t>(padding, 0);
    w.recorded_chunk = pad + w.chunk;
    w.end = cur.consumed + std::max<int64_t>(fresh, 0) + pad;
    w.start = w.end - (w.left + w.chunk + pad + w.right);
    cur.prev_left = w.left;
    cur.prev_chunk = w.recorded_chunk;
    return w;
}

DecodeSpan buffered_decode_span(const BufferedWindow &w, int64_t samples_per_frame, int32_t frames, bool final) {
    DecodeSpan d;
    if (samples_per_frame < 1 || frames < 1) return d;
    const int64_t skip = w.left / samples_per_frame;
    if (skip >= frames) return d;
    d.skip = int32_t(skip);
    const int64_t remaining = frames - skip;
    int64_t n = w.recorded_chunk / samples_per_frame;
    if (final || n > remaining) n = remaining;
    d.n = int32_t(std::max<int64_t>(n, 0));
    return d;
}

void fill_buffered_chunk_mask(std::vector<float> &out, int32_t T, int32_t C, int32_t L, int32_t R, int32_t valid) {
    constexpr float kHidden = -std::numeric_limits<float>::infinity();
    out.assign(size_t(std::max(T, 0)) * size_t(std::max(T, 0)), kHidden);
    if (T <= 0 || C <= 0) return;
    const int32_t v = std::clamp(valid, 0, T);
    for (int32_t i = 0; i < v; ++i) {
        const int32_t c = i / C;
        const int32_t lo = std::max(C * c - std::max(L, 0), 0);
        const int32_t hi = std::min(C * (c + 1) + std::max(R, 0) - 1, T - 1);
        float *row = out.data() + size_t(i) * size_t(T);
        for (int32_t j = lo; j <= hi && j < v; ++j) row[j] = 0.0f;
    }
}

void fill_buffered_pad_mask(std::vector<float> &out, int32_t T, int32_t valid) {
    out.assign(size_t(std::max(T, 0)), 0.0f);
    std::fill(out.begin(), out.begin() + std::clamp(valid, 0, std::max(T, 0)), 1.0f);
}

}  // namespace auralith::parakeet
