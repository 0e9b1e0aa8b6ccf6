// The batched run of an encoder-decoder family on device backends: each
// utterance's features in parallel, its encoder pass alone, then one cross
// pass over the padded outputs and a lock-step greedy decode of all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/mel_frontend.h"
#include "auralith.h"
#include "blocks/encdec_decoder.h"
#include "decode/encdec_run.h"
#include "ggml.h"
#include "model/encdec_hparams.h"
#include "model/family_model.h"
#include "runtime/backend_set.h"
#include "runtime/graph_step.h"
#include "text/tokenizer.h"

namespace auralith {

// What the family gives the run: its sizes and its graphs.
struct EncDecBatchFamily {
    const char *owner = "";  // begins every line: "<owner> run_batch: ..."
    const BackendSet *backends = nullptr;
    const MelFrontend *frontend = nullptr;
    const Tokenizer *tok = nullptr;
    bool trim_frames = false;  // the features cut to the audio's whole hops
    bool raw_samples = false;  // no front end: the encoder takes the samples themselves
    int32_t width = 0;         // the decoder's rows
    int32_t n_layers = 0;
    int32_t pos_emb_max_len = 0;  // encoder frames the model holds; 0 no limit
    int64_t max_audio_ms = 0;
    double ms_per_frame = 0.0;  // of an encoder frame, for the token budget
    int32_t context = 0;        // decoder positions, lowered to the session's
    int32_t budget = 0;         // tokens per utterance; 0: twelve per second of audio
    int32_t kv_type = -1;       // the caches' element type; -1: F32 only when the session asks for it
    int32_t eos = -1;
    size_t graph_nodes = 0;
    std::function<int32_t(int32_t frames)> encoder_length;
    // The encoder over one utterance's features into host ([width, T]); 7, 8
    // or 13 end the batch.
    std::function<auralith_status(const float *feats, int32_t frames, const char *who, std::vector<float> &host,
                                  int64_t &encoder_us)>
        encode;
    // The cross pass over t_max frames of n utterances; input gets its
    // encoder input [width, t_max, n].
    std::function<ggml_cgraph *(ggml_context *ctx, int32_t t_max, int32_t n, ggml_tensor *&input)> cross_graph;
    std::function<EncDecBatchedStep(ggml_context *ctx, int32_t n_kv, int32_t t_max, int32_t n)> step_graph;
    // Optional: the ids that make the text (the raw text holds them all).
    std::function<std::vector<int32_t>(const std::vector<int32_t> &ids)> text_ids;
};

// True when a batch of n decodes in lock step: a device backend, more than
// one utterance, flash attention in the decoder and no debug dump.
bool encdec_batch_in_lockstep(const EncDecSession &s, const BackendSet &backends, int n);

// The fields the model's shared records give: its backends, front end,
// tokenizer, capabilities, encoder positions and decoder depth.
EncDecBatchFamily encdec_batch_family(const char *owner, const TokenizedModel &m, const EncDecHParams &hp);

// The fields of a family whose encoder takes the raw samples: its backends,
// tokenizer and advertised length, the decoder's width and depth, its
// cache type and graph room.
EncDecBatchFamily encdec_raw_batch_family(const char *owner, const TokenizedModel &m, int32_t width, int32_t n_layers,
                                          int32_t kv_type, size_t graph_nodes);

// What a family does with a batch that decodes in lock step; serial() runs
// it utterance by utterance instead.
using EncDecBatchPath =
    std::function<auralith_status(EncDecSession &s, const std::function<auralith_status()> &serial)>;

// The run_batch hook of an encoder-decoder family: run_batch_entry's rules,
// 1 for missing arguments or a model without backends or front end, then
// each utterance through run unless the batch decodes in lock step, which
// batched() takes.
auralith_status encdec_run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                                 const auralith_run_params *params,
                                 auralith_status (*run)(auralith_session *, const float *, int,
                                                        const auralith_run_params *),
                                 const EncDecBatchPath &batched, bool raw_samples = false);

// The run_batch hook of a family that takes raw samples, whose lock-step
// path is batched(session, model, samples, counts, n).
template <class Session, class Model>
auralith_status encdec_raw_run_batch(
    auralith_session *session, const float *const *samples, const int *counts, int n, const auralith_run_params *params,
    auralith_status (*run)(auralith_session *, const float *, int, const auralith_run_params *),
    auralith_status (*batched)(Session &, const Model &, const float *const *, const int *, int)) {
    return encdec_run_batch(
        session, samples, counts, n, params, run,
        [&](EncDecSession &s, const std::function<auralith_status()> &) {
            return batched(static_cast<Session &>(s), static_cast<const Model &>(*s.model), samples, counts, n);
        },
        true);
}

// One result per utterance into batch_results (an utterance without audio,
// too long or failing its encoder keeps its status and no text); 0, or the
// status that stopped the whole batch (an encoder's 7, 8 or 13 among them).
auralith_status encdec_run_batched(EncDecSession &s, const EncDecBatchFamily &f, const float *const *samples,
                                   const int *counts, int n, const std::vector<int32_t> &prompt);

}  // namespace auralith
