// Greedy decoding of a causal language-model decoder from prompts that hold
// audio frames: one utterance (the prompt whole or in chunks, then one step
// per token) or a batch (one padded prefill, then lm_batched_decode).
#pragma once

#include <cstdint>
#include <vector>

#include "auralith.h"
#include "blocks/lm_decoder.h"
#include "decode/kv_cache.h"
#include "ggml-backend.h"
#include "runtime/session.h"
#include "text/prompt_assembly.h"

namespace auralith {

// Token ids whose tokens audio_first .. audio_first + n_audio - 1 are audio
// placeholders; audio holds their hidden x n_audio frames. A prompt whose
// placeholders stand in several runs (markers between them) lists the runs
// in spans instead, in order, n_audio frames in all; audio_first is then not
// read.
struct LmPrompt {
    std::vector<int32_t> ids;
    const float *audio = nullptr;
    int32_t audio_first = 0;
    int32_t n_audio = 0;
    std::vector<LmAudioSpan> spans;
};

// An assembled prompt whose span holds placeholders only, its frames at audio.
LmPrompt lm_prompt_of(const AssembledPrompt &p, const float *audio = nullptr);
// The runs of placeholders of a prompt: its spans, or the one run.
std::vector<LmAudioSpan> lm_audio_spans(const LmPrompt &p);
// Runs of ascending, placeholder positions (each one a run of its own unless
// it follows the one before).
std::vector<LmAudioSpan> lm_spans_of_positions(const std::vector<int32_t> &positions);

// Where a single decode's time went, for the families' timing lines; every
// figure in microseconds, the prompt's over all its passes.
struct LmRunTimes {
    int64_t prefill_build_us = 0;  // graphs built and placed, inputs set
    int64_t prefill_compute_us = 0;
    int64_t prefill_read_us = 0;  // the last pass's choice (and logits) read
    int32_t steps = 0;
    int64_t step_loop_us = 0;              // the whole loop of steps
    int32_t window = 0;                    // cache rows the last step graph attends to
    int64_t step_ctx_us = 0;               // the step graphs' contexts made
    int64_t step_build_us = 0;             // the step graphs built
    int64_t step_alloc_us = 0;             // and placed on the scheduler
    int64_t step_set_us = 0;               // each step's inputs set
    int64_t step_get_us = 0;               // each step's choice read
    std::vector<int64_t> step_compute_us;  // one per step
    // The first step graph: its nodes, and how many of each operation.
    int32_t step_nodes = 0;
    std::vector<int32_t> step_ops;
};

// The element at trunc((n - 1) * q) of the ascending values, in milliseconds
// (0 without values).
double lm_percentile_ms(const std::vector<int64_t> &sorted_us, double q);

// A family's wording of a decode's lines where it has its own (null: the
// kit's "<component>: ..."). Each format takes the values named, in order,
// and may leave the last ones out.
struct LmLines {
    const char *prefill_alloc = nullptr;    // a whole prompt's graph not placed: T_prompt
    const char *prefill_compute = nullptr;  // its computation failed: the status
    const char *chunks = nullptr;           // level 4 before a chunked prompt: T_prompt, chunks, chunk length
    const char *chunk_alloc = nullptr;      // chunk (from 1), chunks
    const char *chunk_compute = nullptr;    // chunk (from 1), chunks, the status
    const char *step_alloc = nullptr;       // a step graph not placed
    const char *step_compute = nullptr;     // a step failed: the status
};

struct LmRunOptions {
    int32_t eos = -1;
    int32_t max_new = 0;  // tokens produced at most, the first counted
    int32_t chunk = 0;    // prompt tokens per pass; 0: the whole prompt in one
    LmInject inject = LmInject::concat;
    bool flash = true;
    const char *component = "lm decode";
    // Rows a single decode's cache may grow to (kv_grow on backend) when a
    // step reaches its end; 0: the cache's rows bound the decode.
    int32_t grow_to = 0;
    ggml_backend_t backend = nullptr;
    // Filled when given (a batch fills the prefill's and the steps' figures).
    LmRunTimes *times = nullptr;
    LmLines lines;
    // After "<component>: output truncated at N tokens": " — " and this
    // (null: the kit's note; empty: nothing after the count).
    const char *truncation_note = nullptr;
};

// The prompt into cache (one sequence), whole or in opt.chunk passes: the
// last token's greedy choice and, when asked, its logits. Statuses as below.
auralith_status lm_prefill(auralith_session &s, ggml_backend_sched_t sched, const LmDecoder &dec, KvCache &cache,
                           const LmPrompt &prompt, const LmRunOptions &opt, int32_t &first,
                           std::vector<float> *logits = nullptr);

// lm_prefill (the cache's capacity, or opt.grow_to, bounds the decode), then
// greedy_decode: 0, 18 or 19 with tokens; 1 for a prompt that does not fit
// the decoder or the cache, 4 or 7 when a graph cannot be built or placed or
// the cache cannot grow, 8 when a computation fails, 13 when aborted.
auralith_status lm_decode_one(auralith_session &s, ggml_backend_sched_t sched, const LmDecoder &dec, KvCache &cache,
                              const LmPrompt &prompt, const LmRunOptions &opt, std::vector<int32_t> &tokens);

// Every prompt into its sequence of cache (n_seq = prompts), then one
// batched step per token: tokens and stop reasons (LM_STOP_*) per prompt;
// statuses as lm_decode_one but 18 and 19, which are the reasons' business.
auralith_status lm_decode_batch(auralith_session &s, ggml_backend_sched_t sched, const LmDecoder &dec, KvCache &cache,
                                const std::vector<LmPrompt> &prompts, const LmRunOptions &opt,
                                std::vector<std::vector<int32_t>> &tokens, std::vector<uint8_t> &reasons);

}  // namespace auralith
