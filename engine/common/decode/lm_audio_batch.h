// The audio side of a batched run of a family whose language-model decoder
// takes audio frames in its prompt: each utterance's features in parallel,
// the encoder per utterance (or one pass over all), the prompts, the token
// budget from the longest audio, a batched cache kept while the batch's
// count and capacity hold, then lm_decode_batch and one result per
// utterance. The family gives its encoder, its prompt and its budget.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/mel_frontend.h"
#include "auralith.h"
#include "blocks/lm_decoder.h"
#include "decode/kv_cache.h"
#include "decode/lm_decode.h"
#include "decode/single_result.h"
#include "model/family_model.h"
#include "runtime/backend_set.h"
#include "runtime/session.h"
#include "text/tokenizer.h"

namespace auralith {

// What a batched run did, for the families' timing lines (the decode's
// figures go to decode.times).
struct LmBatchFigures {
    int64_t features_us = 0, encoder_us = 0;
    int32_t valid = 0;     // utterances decoded together
    int32_t capacity = 0;  // cache rows per sequence
};

struct LmAudioBatchFamily {
    const char *owner = "";  // "<owner> run_batch: ..."
    const BackendSet *backends = nullptr;
    const MelFrontend *frontend = nullptr;
    // Instead of frontend: one utterance's samples into frame-major
    // features, giving the frame count (below 1: none).
    std::function<int32_t(const float *samples, int count, std::vector<float> &features)> features;
    const Tokenizer *tok = nullptr;
    const LmDecoder *dec = nullptr;
    size_t graph_nodes = 0;   // the scheduler's room: the largest graph the run builds
    bool trim_frames = true;  // the features cut to the audio's whole hops
    int32_t context = 0;      // decoder positions, already lowered to the session's
    int32_t reserve = 256;    // positions a prompt must leave for the output
    int32_t sample_rate = 0;  // for the segment's end
    SegmentText form = SegmentText::verbatim;
    LmRunOptions decode;  // eos, component, flash; max_new is the run's
    // One utterance's features [frames, mels] into its frames [hidden, n]
    // (n = audio.size() / hidden); 7, 8 or 13 end the batch, another failure
    // leaves the utterance out with it.
    std::function<auralith_status(int32_t utterance, const float *feats, int32_t frames, std::vector<float> &audio,
                                  int64_t &encoder_us)>
        encode;
    // Optional, instead of encode: every utterance in one pass (feats null
    // for one left out); audio[i] empty for one that failed; a failure ends
    // the batch.
    std::function<auralith_status(const std::vector<const float *> &feats, const std::vector<int32_t> &frames,
                                  std::vector<std::vector<float>> &audio, int64_t &encoder_us)>
        encode_all;
    // The prompt of an utterance of n_audio frames (ids, audio_first,
    // n_audio; the frames are the run's).
    std::function<auralith_status(int32_t utterance, int32_t n_audio, LmPrompt &prompt)> prompt;
    // Tokens the batch may produce, from the most audio frames of one utterance.
    std::function<int32_t(int32_t longest_audio)> budget;
    // A single run may go on past the budget to the context's end: its cache
    // is made for the budget and grows as the steps reach its end.
    bool to_context_end = false;
    // Optional: the result of a decoded text over duration_ms (utterance -1
    // in a single run) instead of one segment of the text in form.
    std::function<void(int32_t utterance, const std::string &text, int64_t duration_ms, UtteranceResult &r)> finish;
    LmBatchFigures *figures = nullptr;  // filled when given
    // The family's own wording, when it has one, of the line of a run too
    // long (utterance -1 in a single run; T prompt tokens of which n_audio
    // are audio) and of a cache that could not be made (count 0: the single
    // run's); the kit's lines otherwise.
    std::function<void(int32_t utterance, int32_t n_audio, int32_t T)> too_long_line;
    std::function<void(int32_t rows, int32_t count)> cache_line;
};

// A family's decode options: greedy to the tokenizer's end token, audio by
// concatenation, on the given attention path, its lines under component.
LmRunOptions lm_run_options(const TokenizedModel &m, bool flash, const char *component);

struct LmAudioBatchFamily;
// The decoder's side of a family's runs: the session's context when below
// the decoder's positions, the tokenizer, twelve tokens a second of audio
// (the model's ms_per_audio_token) and the decode options.
LmAudioBatchFamily lm_audio_family(const char *owner, const auralith_session &s, const TokenizedModel &m,
                                   const LmDecoder &dec, int32_t sample_rate, const LmRunOptions &decode);

// Twelve tokens per second of audio at ms_per_frame milliseconds per frame,
// at least 256 and at most INT32_MAX; max(frames, 256) without a duration.
int32_t lm_audio_token_budget(double ms_per_frame, int32_t frames);

// The batch decodes together: flash attention in the decoder, more than one
// utterance, no tensor dump, and whatever the family adds (family_ok).
bool lm_batch_together(bool decoder_flash, int n, bool family_ok = true);

// A batch of the family's run hook: run_batch_entry's rules, 1 for missing
// arguments or a model without backends or front end, then the utterances
// one by one through run unless together(session) holds, when batched runs.
auralith_status lm_audio_run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                                   const auralith_run_params *params,
                                   auralith_status (*run)(auralith_session *, const float *, int,
                                                          const auralith_run_params *),
                                   const std::function<bool(auralith_session &)> &together,
                                   const std::function<auralith_status(auralith_session &)> &batched);

// A cache of count sequences and capacity rows: the one held, cleared, when
// both match, else a new one (kv_type 0 F32, 1 F16); false when out of memory.
bool lm_batch_cache(KvCache &cache, const BackendSet &backends, const LmDecoder &dec, int32_t count, int32_t capacity,
                    int32_t kv_type);

// A single run's cache for need positions: the held one, cleared, when it
// has the next power of two from 1024 (at most cap) rows, else a new one
// (kv_type 0 F32, 1 F16); false with "<owner> run: KV cache allocation
// failed ..." when out of memory.
bool lm_single_cache(KvCache &cache, const BackendSet &backends, const LmDecoder &dec, int64_t need, int32_t cap,
                     int32_t kv_type, const char *owner, const std::function<void(int32_t rows)> &line = {});

// 17 with "<owner> run: input too long ..." when n_audio audio tokens and
// n_prompt others leave less than f.reserve of f.context. A family calls it
// before its front end with what the sample count gives at the least, so
// that a clip too long is refused before any work.
auralith_status lm_audio_check_room(const LmAudioBatchFamily &f, int64_t n_audio, int64_t n_prompt);

// A single run from its prompt (the audio in place): 17 with "<owner> run:
// input too long ..." when the prompt leaves less than f.reserve of
// f.context, else f.budget's tokens at most (f.to_context_end: the
// context's), the single cache, lm_decode_one
// (component f.decode's) and the one-segment result over n_samples; 0, 18
// or 19, or the decoder's failure with no result.
auralith_status lm_audio_run_one(auralith_session &s, KvCache &kv, const LmAudioBatchFamily &f, const LmPrompt &prompt,
                                 int n_samples);

// A session's first single cache of rows positions; 7 with "<owner>
// init_context: KV cache allocation failed ..." when out of memory.
auralith_status lm_session_cache(KvCache &kv, const BackendSet &backends, const LmDecoder &dec, int32_t rows,
                                 int32_t kv_type, const char *owner);

// One result per utterance into the session's batch results: 1 for one
// without audio, its encoder's or prompt's own failure, 17 for one whose
// prompt leaves less than the reserve, else its transcript with 0, 18 or 19.
// 0, or the status that stopped the whole batch with no results added: the
// shared encoder pass's failure, 7, 8 or 13 from any stage (a single
// utterance's encoder or prompt included), 7 without cache memory, the
// decoder's.
auralith_status lm_audio_run_batched(auralith_session &s, KvCache &cache, const LmAudioBatchFamily &f,
                                     const float *const *samples, const int *counts, int n);

}  // namespace auralith
