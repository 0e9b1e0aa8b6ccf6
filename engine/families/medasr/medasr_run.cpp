// MedASR's session, the encoder pass, the greedy CTC decoding and the runs:
// one utterance, or a batch encoded together in one padded graph.
#include <algorithm>

#include "decode/single_result.h"
#include "medasr.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "text/tokenizer.h"

namespace auralith::medasr {
namespace {

// Turns audio into tokens for one utterance or a batch. A run computes mel features, encodes them
// in a graph that graph_step builds, feeds and computes, copies the scores to the host and decodes
// them greedily into the session's result. The batch path packs the utterances into one tensor of
// the longest length, encodes once and decodes each row over its own frames. The session owns the
// feature and score buffers and the timings, and the next run overwrites them. Single and batch
// runs share the same encode and decode steps, so a change there reaches both.
constexpr size_t kCtxFloorMib = 4;

// The batched set borrows four texts from the single set, so a change to those shows up in both;
// only the compute failure names the batch. The statics outlive the reference handed out.
const StepMessages &messages(bool batch) {
    static const StepMessages single = {
        "medasr run: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
        "auralith_capabilities.max_audio_ms).",
        "medasr run: ggml_backend_sched_new failed", "medasr encoder: graph build failed",
        "medasr run: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
        "auralith_capabilities.max_audio_ms).",
        "medasr: graph_compute failed"};
    static const StepMessages batched = {single.init, single.sched, single.build, single.alloc,
                                         "medasr run_batch: graph_compute failed"};
    return batch ? batched : single;
}

// The arch comparison is what makes the static_cast on the next line valid, so it must come first.
// A model without backends counts as unusable too.
bool usable(const auralith_session *session) {
    if (!session || !session->model || session->model->arch != &medasr_ops) return false;
    return !static_cast<const MedAsrModel *>(session->model)->backends.backends.empty();
}

void upload_positions(ggml_tensor *t) {
    std::vector<int32_t> p(size_t(t->ne[0]));
    for (size_t i = 0; i < p.size(); ++i) p[i] = int32_t(i);
    ggml_backend_tensor_set(t, p.data(), 0, p.size() * sizeof(int32_t));
}

// The RoPE range is advisory: a longer utterance still runs.
void warn_beyond_positions(const MedAsrHParams &hp, int64_t frames, int utterance) {
    if (frames <= hp.max_pos_emb) return;
    const double seconds = double(frames) * hp.ms_per_frame / 1000.0;
    const char *tail =
        "beyond the %d-frame RoPE range this model was trained on; transcription may be degraded past this point. "
        "See auralith_capabilities.max_audio_ms.";
    // A negative utterance selects the single-run wording. The string is itself a format: the
    // index is written in as digits, while seconds, frames and the limit are filled in by the log
    // call, so their order must match the placeholders. At 40 ms a frame, 3000 frames read as
    // 120.0 s.
    std::string line = utterance < 0 ? "medasr run: audio is %.1f s (%d encoder frames), "
                                     : "medasr run: utterance " + std::to_string(utterance) +
                                           ": audio is %.1f s (%d encoder frames), ";
    line += tail;
    auralith_log(AURALITH_LOG_WARN, line.c_str(), seconds, int(frames), hp.max_pos_emb);
}

// The ids of the scores' frames into the session's result.
auralith_status decode(MedAsrSession &s, const MedAsrModel &m, const float *scores, int32_t frames) {
    const int64_t t0 = ggml_time_us();
    std::vector<DecodedToken> tokens;
    if (auralith_status st = medasr_ctc_greedy(scores, m.hp.vocab_size, frames, m.hp.blank_id, tokens)) return st;
    set_token_result(s, m.tok, tokens, m.hp.ms_per_frame);
    s.t_decoder_us = ggml_time_us() - t0;
    return AURALITH_STATUS_OK;
}

// Mel-major front-end output into frame-major rows.
void to_frame_major(const std::vector<float> &mel, int32_t rows, int32_t frames, std::vector<float> &out) {
    // The front end may leave each mel row longer than frames, so the row step comes from the
    // buffer's size. With 2 rows, 3 frames and 8 values the step is 4: row 1, frame 2 is read from
    // index 6 and written to index 5, and the fourth value of each row is dropped.
    const size_t stride = mel.size() / size_t(rows);
    out.resize(size_t(rows) * size_t(frames));
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t t = 0; t < frames; ++t) out[size_t(t) * size_t(rows) + size_t(r)] = mel[size_t(r) * stride + t];
}

auralith_status features_of(const MedAsrModel &m, const float *samples, int n, int32_t threads, std::vector<float> &out,
                            int32_t &frames) {
    std::vector<float> mel;
    int32_t rows = 0;
    frames = 0;
    // A nonzero return from the front end is a failure. The mel count must match the model's
    // because the later sizes are computed from num_mels.
    if (m.frontend.compute(samples, size_t(n), mel, rows, frames, threads, 0) || rows != m.hp.num_mels || frames < 1)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    to_frame_major(mel, rows, frames, out);
    return AURALITH_STATUS_OK;
}

}  // namespace

// Encodes n utterances of T mel frames each, stored one after another in features. A null lengths
// means that none is padded; otherwise it holds the n true mel lengths. The frames returned are
// those of the padded length T, so a batch caller must work out each utterance's own count.
auralith_status medasr_encode(MedAsrSession &s, const MedAsrModel &m, const std::vector<float> &features, int32_t T,
                              int32_t n, const std::vector<int> *lengths, std::vector<float> &scores, int32_t &frames) {
    const MedAsrHParams &hp = m.hp;
    const int64_t T2 = encoder_frames(T, hp.sub_kernel);
    // Both convolutions need a whole kernel of frames; no graph is built for less.
    if (T2 < 1)
        return log_fail(AURALITH_STATUS_AUDIO_TOO_SHORT,
                        "medasr run: %d mel frames are too few for two convolutions of kernel %d", T, hp.sub_kernel);
    const bool padded = lengths != nullptr;
    const size_t nodes = graph_nodes_for(kEncoderGraph, hp.n_layers);
    StepPlan plan = family_step_plan(nodes, kCtxFloorMib, kOwner, -1, __LINE__);
    // The step writes its compute time straight into the session, where run_batch picks it up
    // after the encode.
    plan.compute_us = &s.t_encoder_us;
    MedAsrEncoderGraph g;
    const auralith_status st = graph_step(
        s, m.backends, plan, messages(n > 1),
        [&](ggml_context *ctx) { return medasr_encoder_graph(g, ctx, m, T, n, padded) ? g.graph : nullptr; },
        [&] {
            ggml_backend_tensor_set(g.mel_in, features.data(), 0, ggml_nbytes(g.mel_in));
            upload_positions(g.positions);
            // Without padding there are no masks to fill. Past this point lengths is dereferenced,
            // which holds because padded was derived from it.
            if (!g.attn_pad_mask) return;
            std::vector<int> enc(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) enc[size_t(i)] = int(encoder_frames((*lengths)[size_t(i)], hp.sub_kernel));
            fill_pad_attn_mask(g.attn_pad_mask, enc, int(T2), n);
            fill_pad_valid_mask(g.conv_pad_mask, enc, int(T2), n);
        });
    if (st) return st;
    if (debug_dump_active()) {
        dump_tensor("mel.in", g.mel_in, "encoder.mel");
        for (const MedAsrEncoderGraph::Dump &d : g.dumps) dump_tensor(ggml_get_name(d.tensor), d.tensor, d.stage);
    }
    // Type and element count are checked before the copy, since decoding indexes the scores as n
    // blocks of T2 rows of vocab_size. The product is taken in 64 bits.
    if (!io_tensor(g.scores, GGML_TYPE_F32, int64_t(n) * T2 * hp.vocab_size))
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                        int(g.scores->ne[0]), int(g.scores->ne[1]));
    frames = int32_t(T2);
    scores.resize(size_t(ggml_nelements(g.scores)));
    ggml_backend_tensor_get(g.scores, scores.data(), 0, scores.size() * sizeof(float));
    return AURALITH_STATUS_OK;
}

auralith_status medasr_ctc_greedy(const float *scores, int32_t V, int32_t T, int32_t blank,
                                  std::vector<DecodedToken> &out) {
    out.clear();
    // The helper takes frames before vocabulary, the reverse of this function's order. Control
    // pieces are dropped after the collapse: best ids 7 2 7 leave two tokens 7, where dropping the
    // 2 first would have merged them into one.
    if (auralith_status st = ctc_greedy_decode(scores, T, V, blank, out)) return st;
    // Ids 1-3 are the tokenizer's control pieces: they separate repeats as
    // any label does, but never reach the text.
    out.erase(std::remove_if(out.begin(), out.end(), [](const DecodedToken &t) { return t.id >= 1 && t.id <= 3; }),
              out.end());
    for (DecodedToken &t : out) t.score = 0.0f;
    return AURALITH_STATUS_OK;
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<MedAsrSession>(medasr_ops, model, params, out);
}

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *) {
    if (!samples || n <= 0 || !usable(session)) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = *static_cast<MedAsrSession *>(session);
    const auto &m = *static_cast<const MedAsrModel *>(s.model);
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    debug_dump_enabled();
    const int64_t t0 = ggml_time_us();
    int32_t T = 0;
    if (auralith_status st = features_of(m, samples, n, s.n_threads, s.features, T)) return st;
    s.t_features_us = ggml_time_us() - t0;
    warn_beyond_positions(m.hp, encoder_frames(T, m.hp.sub_kernel), -1);
    int32_t frames = 0;
    if (auralith_status st = medasr_encode(s, m, s.features, T, 1, nullptr, s.scores, frames)) return st;
    return decode(s, m, s.scores.data(), frames);
}

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    if (!samples || !counts || n <= 0 || !usable(session)) return AURALITH_STATUS_INVALID_ARGUMENT;
    return run_batch_entry(session, samples, counts, n, [&]() -> auralith_status {
        auto &s = *static_cast<MedAsrSession *>(session);
        const auto &m = *static_cast<const MedAsrModel *>(s.model);
        debug_dump_enabled();
        // One front-end thread per utterance.
        const BatchFeatures b =
            batch_features(samples, counts, n, s.n_threads, [&](int i, int32_t, std::vector<float> &out, int32_t &T) {
                return features_of(m, samples[i], counts[i], 1, out, T) == AURALITH_STATUS_OK;
            });
        const std::vector<int> &lengths = b.frames;
        // Every utterance must give an encoder frame; otherwise each gets its own status.
        const bool encodable = b.all && std::all_of(lengths.begin(), lengths.end(),
                                                    [&](int l) { return encoder_frames(l, m.hp.sub_kernel) >= 1; });
        if (!encodable) {
            // The serial path starts again from the samples through run, so one clip that is too
            // short fails alone and the others still get their text.
            return run_batch_serial_driver(session, samples, counts, n,
                                           [&](const float *x, int count) { return run(session, x, count, params); });
        }
        const int32_t T_max = *std::max_element(lengths.begin(), lengths.end());
        // Lengths 300 and 300 need no masks and take the plain graph; 300 and 240 need them, so
        // that the shorter one's filler stays out of its result.
        const bool padded = std::any_of(lengths.begin(), lengths.end(), [&](int l) { return l != T_max; });
        for (int i = 0; i < n; ++i) warn_beyond_positions(m.hp, encoder_frames(lengths[size_t(i)], m.hp.sub_kernel), i);
        std::vector<const float *> ptrs;
        for (const auto &f : b.features) ptrs.push_back(f.data());
        // Frame-major utterances: each is one "row" of T x num_mels values.
        std::vector<int> sizes(static_cast<size_t>(n));
        // With 80 mels, 300 and 240 frames give sizes of 24000 and 19200 in rows of 24000.
        // Frame-major order puts the 4800 filler values at the end of the shorter row, as whole
        // frames.
        for (int i = 0; i < n; ++i) sizes[size_t(i)] = lengths[size_t(i)] * m.hp.num_mels;
        pack_batch_features(s.features, ptrs, sizes, 1, T_max * m.hp.num_mels);
        int32_t T2 = 0;
        if (auralith_status st = medasr_encode(s, m, s.features, T_max, n, padded ? &lengths : nullptr, s.scores, T2))
            return st;
        // Rows are spaced by the padded frame count, but each decode gets the utterance's own
        // count, so the frames that come from filler give no tokens.
        const int64_t row = int64_t(T2) * m.hp.vocab_size;
        return run_batch_rows(&s, n, s.scores.data(), row, s.t_encoder_us, b.us, [&](int i, const float *sc) {
            return decode(s, m, sc, int32_t(encoder_frames(lengths[size_t(i)], m.hp.sub_kernel)));
        });
    });
}

}  // namespace auralith::medasr
