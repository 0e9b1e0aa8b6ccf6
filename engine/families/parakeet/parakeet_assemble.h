// A parakeet decode's token records as the session's result: tokens with
// their pieces and times, words split at the SentencePiece word mark, one
// segment, the text and the raw text, trimmed to the granularity asked for.
#pragma once

#include <cstdint>
#include <vector>

#include "auralith.h"
#include "decode/ctc_greedy.h"
#include "runtime/session.h"
#include "text/tokenizer.h"

struct auralith_session;

namespace auralith::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// The token granularity a parakeet model delivers by default.
constexpr int32_t kDefaultGranularity = AURALITH_TIMESTAMPS_TOKEN;

struct AssembleInput {
    const Tokenizer *tok = nullptr;
    const std::vector<DecodedToken> *records = nullptr;
    double frame_ms = 80.0;
    int32_t default_granularity = kDefaultGranularity;
};

// A finished utterance into a result the caller has emptied; always 0.
// Without a kept record the session reports no result.
auralith_status assemble_result(auralith_session &session, const AssembleInput &in, const auralith_run_params &params);
// The session's emitted records with the model's tokenizer and frame length.
auralith_status assemble_result(ParakeetSession &session, const ParakeetModel &model,
                                const auralith_run_params &params);

// A stream's partial or final result from every record since it began:
// tokens (no words, no segment), text and raw text, code 4, filtered as the
// stream's run parameters ask. received_ms >= 0 (buffered streaming) clamps
// every token to the audio received so far.
auralith_status assemble_stream_result(auralith_session &session, const AssembleInput &in,
                                       const auralith_run_params &params, int64_t received_ms = -1);
auralith_status assemble_stream_result(ParakeetSession &session, const ParakeetModel &model,
                                       const auralith_run_params &params, int64_t received_ms = -1);

// Drops what granularity g (0, 2, 3 or 4) does not deliver.
void trim_to_granularity(std::vector<TokenItem> &tokens, std::vector<WordItem> &words,
                         std::vector<SegmentItem> &segments, int32_t g);

// x rounded to the nearest integer, halves away from zero.
int64_t round_half_away(double x);

}  // namespace auralith::parakeet
