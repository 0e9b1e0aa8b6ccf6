// The parakeet family's stream hooks and their records. The interface has no
// streaming entry point: callers (tests, benchmarks) reach the hooks through
// the family's architecture record or through this header.
//
// Calling order: stream_begin, any number of stream_feed, stream_finish;
// stream_begin may come at any time and starts afresh. Audio is 16 kHz mono.
// Cache-aware models ("chunked_limited") go chunk by chunk through the
// streaming encoder on the session's caches; "chunked_limited_with_rc" models
// in overlapping windows through the whole-utterance encoder; "regular"
// models answer 2. Only RNN-T heads decode: another head answers 2 at its
// first chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "auralith.h"
#include "parakeet_stream.h"
#include "runtime/stream.h"

struct auralith_session;

// Chained from auralith_stream_params.ext on a cache-aware model.
struct auralith_parakeet_stream_ext {
    uint64_t struct_size;
    uint32_t tag;  // "PKST"
    uint32_t reserved;
    int32_t att_context_right;  // -1: the model's default; else an entry of its training menu
    int32_t reserved2;
};
// Chained from auralith_stream_params.ext on a buffered model.
struct auralith_parakeet_buffered_ext {
    uint64_t struct_size;
    uint32_t tag;  // "PKBS"
    uint32_t reserved;
    int32_t left_ms, chunk_ms, right_ms;  // -1 on any: the model's default
    int32_t reserved2;
};
static_assert(offsetof(auralith_parakeet_stream_ext, att_context_right) == 16 &&
                  sizeof(auralith_parakeet_stream_ext) == 24,
              "PKST layout");
static_assert(offsetof(auralith_parakeet_buffered_ext, left_ms) == 16 &&
                  offsetof(auralith_parakeet_buffered_ext, chunk_ms) == 20 &&
                  offsetof(auralith_parakeet_buffered_ext, right_ms) == 24 &&
                  sizeof(auralith_parakeet_buffered_ext) == 32,
              "PKBS layout");

namespace auralith::parakeet {

constexpr uint64_t kStreamExtMinSize = 24;
constexpr uint64_t kBufferedExtMinSize = 32;

// Records of their full size, tagged, every value -1.
void parakeet_stream_ext_init(auralith_parakeet_stream_ext *ext);
void parakeet_buffered_ext_init(auralith_parakeet_buffered_ext *ext);

struct ParakeetHParams;

// The (left, right) attention context a cache-aware stream runs with, in
// encoder frames; ext null or of right -1: the model's own. 1 after a line
// for a value below -1 or one missing from the training menu.
auralith_status resolve_cache_aware_context(const ParakeetHParams &hp, const auralith_parakeet_stream_ext *ext,
                                            int32_t &left, int32_t &right);
// L, C and R of a buffered stream in encoder frames; ext null or -1 fields:
// the largest menu entries. 1 (after a line, none for C = 0) for a value
// that is not a whole number of frames or not in the menu.
auralith_status resolve_buffered_context(const ParakeetHParams &hp, const auralith_parakeet_buffered_ext *ext,
                                         int32_t &left, int32_t &chunk, int32_t &right);
// The chunk geometry in mel frames for right context R.
ChunkGeometry cache_aware_chunk_geometry(const ParakeetHParams &hp, int32_t right);

// The five hooks of the architecture record. The session counts as
// streaming from a successful begin to the finish (auralith_run refuses it).
// Feed and finish fill the update (when given) and answer 0, 13 when the
// session's abort callback stops them between or inside chunks (a later feed
// or the finish goes on from there), 1 without an open stream or for bad
// samples, or the failing chunk's status, which leaves the stream where it
// was. A feed that answers 0, 13 or a chunk's failure has taken its samples
// (feed only new audio after it); one that answers 1 has taken nothing.
// Reset drops the audio and the result of an open stream and starts it afresh
// with its parameters and geometry; on a finished stream it only empties the
// pending audio and the received count.
auralith_status stream_info(auralith_session *session, const void *reserved, const auralith_stream_params *stream);
auralith_status stream_begin(auralith_session *session, const auralith_run_params *params,
                             const auralith_stream_params *stream);
auralith_status stream_feed(auralith_session *session, const float *samples, int n, auralith_stream_update *update);
auralith_status stream_finish(auralith_session *session, auralith_stream_update *update);
void stream_reset(auralith_session *session);

}  // namespace auralith::parakeet
