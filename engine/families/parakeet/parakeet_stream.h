// Streaming on an RNN-T head: each slice of encoder frames is decoded
// greedily from the prediction state and last token the previous slice left,
// so a stream decodes as one utterance would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "parakeet_decoder.h"
#include "parakeet_graphs.h"

namespace auralith::parakeet {

using DecoderState = PredictorState;

// frames: T rows of D floats. Tokens are appended as {id, confidence,
// frame_offset + t, 1}. A state of another shape than the network's is reset
// to zeros (last token -1) first. The state and last token take the slice's
// end only on success; a failing call also takes back the tokens it appended,
// so the caller may retry the slice. 0; 1 for missing frames, T < 1, D < 1 or
// a width that is not the joint's; 2 for a head that is not RNN-T; 8 for a
// graph failure or when 16 x (T + 64) steps do not finish the slice.
// threads < 1: the processor count, at most 8.
auralith_status rnnt_stream_decode(const HostDecoderWeights &w, const float *frames, int32_t T, int32_t D,
                                   DecoderState &state, int32_t &last_token, int32_t frame_offset, int32_t threads,
                                   std::vector<TdtToken> &out);

}  // namespace auralith::parakeet

namespace auralith::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// Slots of one layer's caches in the session's cache_tensors.
enum StreamCacheSlot : int32_t { kCacheChannel = 0, kCacheTime = 1, kCacheKey = 2, kCacheValue = 3, kCacheSlots = 4 };

// Frames of history the channel, key and value caches hold
// (att_context_left), and the time cache's width: conv_context_left when it
// is set, else the kernel's reach back.
int32_t stream_cache_frames(const ParakeetHParams &hp);
int32_t stream_time_cache_width(const ParakeetHParams &hp);

// Every layer's four caches in one buffer of the model's primary backend,
// zeroed; the valid-cache and consumed counters restart. 1 for sizes that
// cannot stream, 7 when the context or buffer cannot be made.
auralith_status init_caches(ParakeetSession &s, const ParakeetModel &m);
// init_caches unless the session has its caches.
auralith_status ensure_stream_caches(ParakeetSession &s, const ParakeetModel &m);
// The session's encoder caches, and its memo of positional projections, freed.
void free_caches(ParakeetSession &s);
void release_memo(ParakeetSession &s);

// The chunk's attention mask, KT key columns by Tq query rows (row-major):
// query q is key position KT - Tq + q; it sees the keys of its own chunk of
// R + 1 frames and of floor(L / (R + 1)) chunks before it, except cache
// columns that hold no history yet (the first cache_frames - valid).
void fill_stream_chunk_mask(std::vector<float> &out, int32_t KT, int32_t Tq, int32_t L, int32_t R, int32_t cache_frames,
                            int32_t valid);

// What a kept chunk graph was built for; a chunk reuses it only when all match.
struct StreamGraphKey {
    int32_t feature_frames = 0;
    int32_t drop = 0;
    int32_t memo_rows = -1;
    int32_t kv_type = 0;
    bool masks = false;
    ggml_tensor *cache_set = nullptr;  // the first cache tensor of the set it reads
    bool operator==(const StreamGraphKey &) const = default;
};

// The session's chunk graph and its description context.
struct StreamChunkGraph {
    StreamChunkGraph() = default;
    ~StreamChunkGraph() { clear(); }
    StreamChunkGraph(const StreamChunkGraph &) = delete;
    StreamChunkGraph &operator=(const StreamChunkGraph &) = delete;
    void clear();

    ggml_context *ctx = nullptr;
    ConformerEncoderGraph graph;
    ParakeetStreamCacheIO io;
    StreamGraphKey key;
    bool kept = false;   // built on the memo, so a later chunk of the same key may reuse it
    int64_t builds = 0;  // graphs built for this session's chunks (clear keeps the count)
};

// One chunk of features (n_mels rows of `frames`) through the streaming
// encoder on the session's caches, then decoded from the carried predictor
// state. drop: leading subsampled frames the graph leaves out; consumed: mel
// frames the chunk advances the stream by. spk and bg (both or neither): per
// subsampled-frame speaker and background activity, mask_len values.
// language: the run's, for a prompted model (null: its default).
// A failed step leaves the consumed count and the frame offset unchanged.
auralith_status stream_encoder_step(ParakeetSession &s, const ParakeetModel &m, const float *features, int32_t frames,
                                    int32_t drop, int64_t consumed, const float *spk, const float *bg, int32_t mask_len,
                                    const char *language = nullptr);

}  // namespace auralith::parakeet

namespace auralith::parakeet {

// Buffered streaming's window arithmetic, in samples. The cursor carries
// what one window leaves for the next.
struct BufferedGeometry {
    int64_t left = 0, chunk = 0, right = 0;  // L, C, R
};
struct BufferedCursor {
    int64_t consumed = 0;       // end of the last chunk plus the right context used
    int64_t prev_left = 0;      // the last window's left context
    int64_t prev_chunk = 0;     // the last window's recorded chunk (padding included)
    int64_t pending_right = 0;  // right context not yet decoded as a chunk
};
struct BufferedWindow {
    int64_t left = 0, chunk = 0, right = 0;
    int64_t recorded_chunk = 0;  // padding + chunk
    int64_t start = 0, end = 0;  // from the stream's first sample; start may be negative (zeros)
    int64_t length() const { return end - start; }
};

// The next window for `fresh` new samples; final pads `padding` zeros after
// the chunk. Moves the cursor's left, chunk and pending right (not consumed,
// which the caller advances by `fresh` once the window decoded).
BufferedWindow plan_buffered_window(BufferedCursor &cur, const BufferedGeometry &g, int64_t fresh, bool final,
                                    int64_t padding);

// The encoder frames of a window to decode: skip the left context's frames,
// then the recorded chunk's frames, or everything left when final. n 0: none.
struct DecodeSpan {
    int32_t skip = 0, n = 0;
};
DecodeSpan buffered_decode_span(const BufferedWindow &w, int64_t samples_per_frame, int32_t frames, bool final);

// The window encoder's chunked mask (T x T, row = query) with chunks of C
// frames, L frames of history and R of look-ahead: keys lo..hi of the query's
// chunk, both query and key among the first `valid` frames.
void fill_buffered_chunk_mask(std::vector<float> &out, int32_t T, int32_t C, int32_t L, int32_t R, int32_t valid);
// 1.0 for the first min(valid, T) frames, 0.0 after.
void fill_buffered_pad_mask(std::vector<float> &out, int32_t T, int32_t valid);

}  // namespace auralith::parakeet

namespace auralith::parakeet {

// Cache-aware streaming's chunk geometry in mel frames.
struct ChunkGeometry {
    int32_t shift = 0;      // new frames of a later chunk
    int32_t pre_cache = 0;  // frames a later chunk repeats from the one before
    int32_t drop = 0;       // pre-encoded frames a later chunk leaves out
    int32_t first = 0;      // new frames of the first chunk (nothing repeated or dropped)
};

// What a stream keeps in its session between feeds; stream_begin resets it.
struct ParakeetStreamState {
    bool open = false;
    bool buffered = false;
    // The run parameters stream_begin was given; language points into `language`.
    auralith_run_params run{};
    std::string language;
    bool has_language = false;
    // Audio not yet dropped: buffered streaming keeps all since stream_begin,
    // cache-aware streaming drops what no later chunk reads.
    std::vector<float> pending;
    int64_t received = 0;
    int64_t dropped = 0;
    // Cache-aware.
    ChunkGeometry chunks;
    std::vector<float> features, chunk;
    // Buffered: L, C and R in frames and in samples, the window cursor.
    BufferedGeometry frames, samples;
    BufferedCursor cursor;
    bool first_window_done = false;
    int32_t windows = 0;
};

// One buffered window of `fresh` new samples through the whole-utterance
// encoder with its chunked masks; only the chunk's frames are decoded. The
// final window pads `padding` zeros after its chunk. A failed window leaves
// the consumed count, frame offset and window counter where they were.
auralith_status buffered_window_step(ParakeetSession &s, const ParakeetModel &m, int64_t fresh, bool final,
                                     int64_t padding);

}  // namespace auralith::parakeet
