// Granite Speech 5 CTC's session and runs: features, the encoder on the
// session's scheduler, greedy CTC into a one-segment result; a batch encodes
// every utterance in one padded graph, or one after another when any of them
// has no features or the shared pass fails.
#include <algorithm>
#include <string>
#include <vector>

#include "decode/ctc_greedy.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "granite_speech5_ctc.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "text/tokenizer.h"

namespace auralith::granite5_ctc {
namespace {

// Runs audio through the front end, the encoder graph and greedy CTC, and leaves text, tokens and
// one segment in the session. run_one handles a single clip, while run_batch computes all features
// in parallel and tries one padded graph before falling back to run_one per clip. Both paths share
// run_encoder and decode_logits, and both reuse the session's features and scores buffers. These
// must therefore be filled, used and read in order, one pass at a time.
constexpr size_t kCtxFloorMib = 16;
// Limits only the default thread count in run_batch; a count set on the session is taken as it is.
constexpr int32_t kBatchThreadCap = 8;

const StepMessages &messages() {
    static const StepMessages m = {
        "granite5_ctc: compute context allocation failed — out of memory. Split long audio into shorter segments, or "
        "use a smaller batch.",
        "granite5_ctc: ggml_backend_sched_new failed", "",
        "granite5_ctc: encoder graph allocation failed — out of memory. Split long audio into shorter segments, or use "
        "a smaller batch.",
        "granite5_ctc: graph_compute failed"};
    return m;
}

// Gives null when the session has no model, or the model has no backend or front end. Callers turn
// that into an invalid argument before touching any of them.
const Granite5CtcModel *model_of(const Granite5CtcSession &s) {
    const auto *m = static_cast<const Granite5CtcModel *>(s.model);
    return m && !m->backends.backends.empty() && m->has_frontend ? m : nullptr;
}

// Wraps compute_features for the single run and logs the clip's length on failure, for example
// 0.05 s for 800 samples at 16000 Hz. The divisor is at least 1, so a zero rate cannot divide by
// zero.
auralith_status features_of(const Granite5CtcModel &m, const float *samples, int n, int32_t threads,
                            std::vector<float> &out, int32_t &frames) {
    const auralith_status st = compute_features(m.frontend, m.hp, samples, n, threads, out, frames);
    if (st)
        auralith_log(AURALITH_LOG_ERROR,
                     "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an "
                     "encoder frame.",
                     n, double(n) / double(std::max(m.hp.sample_rate, 1)));
    return st;
}

void fill_result(Granite5CtcSession &s, const Tokenizer &tok, const std::vector<DecodedToken> &emitted,
                 int64_t duration_ms) {
    // The session may still hold an earlier run's result, so everything is cleared before the
    // early return below can leave it standing.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    std::vector<int32_t> ids;
    for (const DecodedToken &e : emitted) {
        TokenItem t;
        t.id = e.id;
        // Each token is decoded alone for its piece, while the text is decoded from the whole id
        // list further down, since joined pieces need not equal the full decoding.
        t.piece = tokenizer_decode(tok, &e.id, 1);
        t.score = e.score;
        s.tokens.push_back(std::move(t));
        ids.push_back(e.id);
    }
    s.code = 0;
    // Set before the empty check: audio without tokens is a valid result with empty text and no
    // segment.
    s.has_result = true;
    if (ids.empty()) return;
    set_one_segment_result(s, tokenizer_decode(tok, ids.data(), int32_t(ids.size())),
                           {SegmentText::collapse_space, 0, std::max<int64_t>(duration_ms, 0), false});
    // segments[0] is there only because set_one_segment_result has just been called; this line
    // must stay after it.
    s.segments[0].n_tokens = int32_t(s.tokens.size());
}

auralith_status run_one(Granite5CtcSession &s, const float *samples, int n) {
    const Granite5CtcModel *m = model_of(s);
    if (!m) return AURALITH_STATUS_INVALID_ARGUMENT;
    // An abort asked for earlier is honoured before any feature work begins.
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    debug_dump_enabled();
    const int64_t t0 = ggml_time_us();
    int32_t T = 0;
    if (auralith_status st = features_of(*m, samples, n, set_backend_threads(nullptr, s.n_threads), s.features, T))
        return st;
    s.t_features_us = ggml_time_us() - t0;
    Granite5CtcEncoderGraph g;
    // The empty length list marks a single, unpadded utterance.
    if (auralith_status st = run_encoder(s, *m, T, {}, g)) return st;
    const int32_t V = m->hp.output_dim;
    s.scores.resize(size_t(g.t_out) * size_t(V));
    // The logits live in the graph's backend memory, so they are copied to the host before another
    // pass builds a new graph.
    ggml_backend_tensor_get(g.logits, s.scores.data(), 0, s.scores.size() * sizeof(float));
    // The duration comes from the sample count, not from encoder frames: 16000 samples at 16000 Hz
    // give 1000 ms. Index -1 says that this is not part of a batch.
    decode_logits(s, *m, s.scores.data(), g.t_out, V, samples_to_ms(n, m->hp.sample_rate), -1);
    return AURALITH_STATUS_OK;
}

// One padded pass over every utterance; false when the encoder fails, so
// that the batch runs one by one instead.
bool run_padded(Granite5CtcSession &s, const Granite5CtcModel &m, const std::vector<std::vector<float>> &features,
                const std::vector<int32_t> &frames, const int *counts, int n, int64_t features_us,
                auralith_status &status) {
    // Dereferencing the maximum needs at least one entry, which run_batch ensures by refusing n <
    // 1.
    const int32_t T = *std::max_element(frames.begin(), frames.end());
    const int32_t width = m.hp.input_dim;
    std::vector<const float *> from(static_cast<size_t>(n));
    std::vector<int> values(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        from[size_t(i)] = features[size_t(i)].data();
        values[size_t(i)] = frames[size_t(i)] * width;
    }
    // Each utterance gets a row of T * width values. With 50 and 80 frames of width 320, the rows
    // hold 16000 and 25600 real values and both take 25600. The from pointers point into features,
    // which must stay alive until this call returns.
    pack_batch_features(s.features, from, values, 1, T * width);
    Granite5CtcEncoderGraph g;
    if (run_encoder(s, m, T, frames, g)) {
        // Drops any batch results so that the serial run starts from an empty list. status is left
        // alone, as the caller ignores it on false.
        s.batch_results.clear();
        return false;
    }
    const int32_t V = m.hp.output_dim;
    // Floats from one utterance's scores to the next: 20 output frames of 300 classes make 6000.
    const int64_t stride = int64_t(g.t_out) * V;
    s.scores.resize(size_t(stride) * size_t(n));
    ggml_backend_tensor_get(g.logits, s.scores.data(), 0, s.scores.size() * sizeof(float));
    status = run_batch_rows(
        &s, n, s.scores.data(), stride, s.t_encoder_us, features_us, [&](int i, const float *rows) -> auralith_status {
            // Frames past the utterance's own encoded length are padding and must not be decoded,
            // or they could add tokens.
            const int32_t t_i = std::min(g.t_out, g.lengths[size_t(i)]);
            // Too short for the halving layers alone, as its own run would say.
            if (t_i < 1)
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                                "granite5_ctc encoder: audio too short — utterance %d collapses to 0 frames", i);
            decode_logits(s, m, rows, t_i, V, samples_to_ms(counts[i], m.hp.sample_rate), i);
            return AURALITH_STATUS_OK;
        });
    // True means that the shared pass ran, even when status holds an error; the caller then
    // returns status and does not start the serial run.
    return true;
}

}  // namespace

// Encodes whatever s.features holds, which must already be packed as T frames per utterance. On
// success g's tensors can be read by the caller; on failure they must not be.
auralith_status run_encoder(Granite5CtcSession &s, const Granite5CtcModel &m, int32_t T,
                            const std::vector<int32_t> &lengths, Granite5CtcEncoderGraph &g) {
    const Granite5CtcHParams &hp = m.hp;
    StepPlan plan = family_step_plan(graph_nodes_for(kEncoderGraph, hp.n_layers), kCtxFloorMib, kOwner, -1, 300);
    plan.compute_us = &s.t_encoder_us;
    const auralith_status st = graph_step(
        s, m.backends, plan, messages(),
        [&](ggml_context *ctx) {
            build_encoder_graph(g, ctx, m.w, hp, T, lengths);
            // The upload below copies as many bytes as mel_in holds, so a shorter feature buffer
            // would be read past its end. Returning null instead makes the step fail.
            const bool whole = g.out && g.logits && s.features.size() >= size_t(ggml_nelements(g.mel_in));
            return whole ? g.graph : nullptr;
        },
        [&] {
            ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
            // The table depends only on the context size and position limit, so one serves all
            // stages; the upload is skipped when the graph has no such input.
            const std::vector<int32_t> rows = make_shaw_position_rows(hp.context_size, hp.max_pos_emb);
            if (g.pos_rows) ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, ggml_nbytes(g.pos_rows));
            // Frame counts shrink after a halving layer, so each stage brings its own count and
            // lengths, and its masks must be built from those rather than from T.
            for (const Granite5CtcStage &stage : g.stages) {
                const int32_t frames = stage.blocks.n_frames;
                upload_shaw_block_inputs(stage.blocks, make_block_pad_masks(hp.context_size, frames, stage.lengths));
                if (stage.frame_mask) {
                    const std::vector<int> valid(stage.lengths.begin(), stage.lengths.end());
                    fill_pad_valid_mask(stage.frame_mask, valid, frames, g.batch);
                }
            }
        });
    if (st) return st;
    if (debug_dump_active()) dump_points(g.named);
    return AURALITH_STATUS_OK;
}

void decode_logits(Granite5CtcSession &s, const Granite5CtcModel &m, const float *scores, int32_t T, int32_t V,
                   int64_t duration_ms, int index) {
    if (debug_dump_active()) {
        // Batch dumps carry their index so they do not overwrite each other: utterance 2 becomes
        // dec.ctc_logits.b2.
        const std::string name = index >= 0 ? "dec.ctc_logits.b" + std::to_string(index) : "dec.ctc_logits";
        const int64_t shape[2] = {T, V};
        dump_host_f32(name.c_str(), scores, int64_t(T) * V, shape, 2, "decoder.ctc_logits");
    }
    const int64_t t0 = ggml_time_us();
    // log_softmax_rows works in place, so it gets a copy and the caller's scores stay raw. In a
    // batch, scores points into the shared buffer.
    std::vector<float> logprobs(scores, scores + size_t(T) * size_t(V));
    log_softmax_rows(logprobs.data(), T, V);
    std::vector<DecodedToken> emitted;
    ctc_greedy_decode(logprobs.data(), T, V, m.hp.blank_id, emitted);
    fill_result(s, m.tok, emitted, duration_ms);
    // Assigned, not added, so in a batch each utterance replaces the time of the one before.
    s.t_decoder_us = ggml_time_us() - t0;
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<Granite5CtcSession>(granite_speech5_ctc_ops, model, params, out);
}

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *) {
    if (!session || !samples || n <= 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    return run_one(static_cast<Granite5CtcSession &>(*session), samples, n);
}

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *) {
    if (!session || !samples || !counts || n < 1) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<Granite5CtcSession &>(*session);
    const Granite5CtcModel *m = model_of(s);
    if (!m) return AURALITH_STATUS_INVALID_ARGUMENT;
    return run_batch_entry(session, samples, counts, n, [&]() -> auralith_status {
        debug_dump_enabled();
        // A session asking for 12 threads gets 12; without a request the count is at most 8.
        const int32_t threads = s.n_threads >= 1 ? s.n_threads : std::min(thread_count_for(0), kBatchThreadCap);
        const int workers = std::min(threads, n);
        // Shares the threads among the workers: 8 threads and 3 clips give 3 workers of 2 threads
        // each, and a single clip keeps all 8. The floor of 1 keeps a worker from getting none.
        const int32_t per_worker = workers >= 2 ? std::max(1, threads / workers) : threads;
        std::vector<std::vector<float>> features(static_cast<size_t>(n));
        std::vector<int32_t> frames(static_cast<size_t>(n), 0);
        const int64_t t0 = ggml_time_us();
        // Workers write only to slot i of features and frames, both sized beforehand, so they need
        // no lock. One null, empty or failing clip makes the whole result false and rules out the
        // padded pass.
        const bool all = parallel_for_all(n, workers, [&](int i) {
            if (!samples[i] || counts[i] <= 0) return false;
            return compute_features(m->frontend, m->hp, samples[i], counts[i], per_worker, features[size_t(i)],
                                    frames[size_t(i)]) == AURALITH_STATUS_OK;
        });
        const int64_t features_us = ggml_time_us() - t0;
        auralith_status status = AURALITH_STATUS_OK;
        if (all && run_padded(s, *m, features, frames, counts, n, features_us, status)) return status;
        // Starts again from the samples, so run_one computes the features anew and each clip meets
        // its own error, if there is one.
        return run_batch_serial_driver(session, samples, counts, n,
                                       [&](const float *x, int count) { return run_one(s, x, count); });
    });
}

}  // namespace auralith::granite5_ctc
