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
