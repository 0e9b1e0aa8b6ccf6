// Streaming on an RNN-T head: each slice of encoder frames is decoded
// greedily from the prediction state and last token the previous slice left,
// so a stream decodes as one utterance would.
#pragma once

#include <cstdint>
#include <vector>

#include "parakeet_decoder.h"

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

// The chunk's attention mask, KT key columns by Tq query rows (row-major):
// query q is key position KT - Tq + q; it sees the keys of its own chunk of
// R + 1 frames and of floor(L / (R + 1)) chunks before it, except cache
// columns that hold no history yet (the first cache_frames - valid).
void fill_stream_chunk_mask(std::vector<float> &out, int32_t KT, int32_t Tq, int32_t L, int32_t R, int32_t cache_frames,
                            int32_t valid);

}  // namespace auralith::parakeet
