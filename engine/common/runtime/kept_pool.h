// A ggml CPU thread pool kept across many graph computations.
#pragma once

#include <cstdint>

struct ggml_threadpool;

namespace auralith {

// ggml numbers a pool's graphs in the upper 16 bits of a signed int, which
// overflows at the 32,768th; a pool is made anew once it has run this many,
// far ahead of the splits any one computation adds.
constexpr int64_t kKeptPoolGraphs = 30000;

struct KeptPool {
    ggml_threadpool *pool = nullptr;
    void (*free_pool)(ggml_threadpool *) = nullptr;
    int32_t threads = 0;
    uint32_t poll = 0;
    int64_t graphs = 0;  // computed on `pool` so far
    // The pools made, the first one included (a renewal counts).
    int64_t made = 0;

    explicit operator bool() const { return pool != nullptr; }
};

}  // namespace auralith
