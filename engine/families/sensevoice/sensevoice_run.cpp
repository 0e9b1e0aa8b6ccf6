// A run: stacked features, the encoder graph with the run's prefix rows,
// greedy CTC with blank 0 and the detected language. A batch encodes every
// utterance in one padded graph, or one after another when any of them has
// no features.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "decode/ctc_greedy.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "sensevoice.h"
#include "text/tokenizer.h"

namespace auralith::sensevoice {
namespace {

// Takes samples to a transcript stored in the session, for one utterance or many. Single and
// batched runs share encode, which builds, fills and computes the graph, and decode_ctc_to_result,
// which turns log-probabilities into tokens, text and language. Features of a single run,
// positions, log-probabilities and token ids sit in session buffers that the next run overwrites,
// so two runs must not share a session at the same time.
constexpr char kOwner[] = "sensevoice";
constexpr size_t kCtxFloorMib = 8;

// Returns references to function statics, built on the first call and valid for the rest of the
// program. "run" selects the single-run texts and any other string the batch texts.
const StepMessages &messages(const char *compute) {
    static const std::string alloc =
        "sensevoice run: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
        "auralith_capabilities.max_audio_ms).";
    static const StepMessages run = {
        "sensevoice run: compute context allocation failed — out of memory. Split long audio into shorter segments "
        "(see auralith_capabilities.max_audio_ms).",
        "sensevoice run: ggml_backend_sched_new failed", "", alloc, "sensevoice run: graph compute failed"};
    // Copies run and changes only the compute message, so run has to be initialised above it.
    static const StepMessages batch = [] {
        StepMessages m = run;
        m.compute = "sensevoice run_batch: graph compute failed";
        return m;
    }();
    return std::strcmp(compute, "run") == 0 ? run : batch;
}

void warn_long(int64_t n, int32_t rate, int index) {
    // 480000 samples at 16000 Hz give exactly 30000 ms and no warning; 496000 give 31000 ms and do
    // warn. n is 64-bit so that the multiplication by 1000 does not overflow, and the floor of 1
    // avoids dividing by zero. The run goes on either way.
    const int64_t ms = n * 1000 / std::max(rate, 1);
    if (ms <= kTrainedMs) return;
    const char *tail =
        "audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may degrade and memory use "
        "grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
        "auralith_capabilities.max_audio_ms.";
    // A negative index means a single run. The head becomes part of the format string, so it must
    // never contain a percent sign; it is fixed text and a number.
    const std::string head =
        index < 0 ? "sensevoice run: " : "sensevoice run: utterance " + std::to_string(index) + ": ";
    auralith_log(AURALITH_LOG_WARN, (head + tail).c_str(), double(ms) / 1000.0, int(kTrainedMs / 1000),
                 int(kTrainedMs / 1000));
}

// A model can run only with at least one backend and a filterbank; both entry paths test this
// before touching either.
bool usable(const SenseVoiceModel *m) { return m && !m->backends.backends.empty() && m->fbank; }

// One encoder computation over T frames of B utterances; the inputs come
// from features (B x T x d_input) and lengths (per utterance, with the
// prefix frames) when padded.
auralith_status encode(SenseVoiceSession &s, const SenseVoiceModel &m, const auralith_run_params *params,
                       const std::vector<float> &features, int32_t T, int32_t B, const std::vector<int> *lengths,
                       const char *kind, SenseVoiceEncoderGraph &g) {
    const SenseVoiceHParams &hp = m.hparams;
    const bool padded = lengths != nullptr;
    const size_t nodes = sensevoice_graph_nodes(hp);
    StepPlan plan = family_step_plan(nodes, kCtxFloorMib, kOwner, -1, B > 1 ? 696 : 460);
    plan.compute_us = &s.t_encoder_us;
    const PrefixRows rows = prefix_rows(hp, params);
    const int32_t Tp = T + kPrefixFrames;
    // The table covers the prefix frames as well, so position counting starts at the language
    // frame. It is kept in the session and copied into the graph by the fill callback below.
    sinusoidal_position_table(s.position_table, hp.d_input, Tp);
    return graph_step(
        s, m.backends, plan, messages(kind),
        [&](ggml_context *ctx) {
            sensevoice_encoder_graph(g, ctx, m.weights, hp, T, B, padded);
            // The graph builder returns nothing, so its failures are read from its fields: bad
            // arguments leave the inputs null, and a failed graph allocation leaves graph null. A
            // null return passes either on to graph_step.
            return g.log_probs && g.features && g.positions ? g.graph : nullptr;
        },
        [&] {
            // The byte count comes from the tensor, so features must hold T x B x d_input floats.
            // With T 100, B 2 and d_input 560 that is 112000 floats, or 448000 bytes.
            ggml_backend_tensor_set(g.features, features.data(), 0, ggml_nbytes(g.features));
            ggml_backend_tensor_set(g.lid_idx, &rows.lid, 0, sizeof rows.lid);
            ggml_backend_tensor_set(g.event_emo_idx, rows.event_emo, 0, sizeof rows.event_emo);
            ggml_backend_tensor_set(g.textnorm_idx, &rows.textnorm, 0, sizeof rows.textnorm);
            ggml_backend_tensor_set(g.positions, s.position_table.data(), 0, ggml_nbytes(g.positions));
            // Mask tensors exist only when B is above 1 as well. That holds because lengths are
            // passed only when frame counts differ, which takes two utterances.
            if (padded) {
                fill_pad_attn_mask(g.attn_mask, *lengths, Tp, B);
                fill_pad_valid_mask(g.memory_mask, *lengths, Tp, B);
            }
            if (B == 1) dump_tensor("frontend.in", g.features, "frontend.in");
        });
}

auralith_status run_one(SenseVoiceSession &s, const float *samples, int n, const auralith_run_params *params) {
    const auto *m = static_cast<const SenseVoiceModel *>(s.model);
    if (!usable(m)) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Tested before clear_result, so a run aborted at this point leaves the previous result in the
    // session.
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const bool dumping = debug_dump_enabled();
    // From here on a failure leaves an empty result rather than the text of an earlier run.
    clear_result(&s);
    s.t_features_us = s.t_encoder_us = s.t_decoder_us = 0;
    const SenseVoiceHParams &hp = m->hparams;
    warn_long(n, hp.sample_rate, -1);
    const int64_t t0 = ggml_time_us();
    const int32_t T = kaldi_fbank(*m->fbank, samples, uint64_t(n), s.lfr_features);
    s.t_features_us = ggml_time_us() - t0;
    if (T <= 0) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n);
    }
    SenseVoiceEncoderGraph g;
    if (auralith_status st = encode(s, *m, params, s.lfr_features, T, 1, nullptr, "run", g)) return st;
    if (dumping) dump_points(g.named);
    // The prefix frames are decoded along with the audio, so T 100 gives 104 rows. The language
    // tag is looked for in the first token that comes out of them.
    const int32_t V = hp.vocab_size, rows = T + kPrefixFrames;
    s.log_prob_buffer.resize(size_t(V) * size_t(rows));
    ggml_backend_tensor_get(g.log_probs, s.log_prob_buffer.data(), 0, s.log_prob_buffer.size() * sizeof(float));
    return decode_ctc_to_result(s, *m, params, s.log_prob_buffer.data(), rows, V, n);
}

auralith_status run_batch_encode(SenseVoiceSession &s, const SenseVoiceModel &m,
                                 const std::vector<std::vector<float>> &features, const std::vector<int> &frames,
                                 const int *counts, int n, int64_t features_us, const auralith_run_params *params) {
    const SenseVoiceHParams &hp = m.hparams;
    // The longest utterance sets the width of the batch. frames must not be empty, which run_batch
    // ensures by refusing n below 1.
    const int32_t T = *std::max_element(frames.begin(), frames.end());
    const bool padded = std::any_of(frames.begin(), frames.end(), [&](int f) { return f != T; });
    for (int i = 0; i < n; ++i) warn_long(counts[i], hp.sample_rate, i);
    // Frame-major utterances: each block is T x d_input values, zeros after its frames.
    std::vector<const float *> from(static_cast<size_t>(n));
    std::vector<int> values(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        from[size_t(i)] = features[size_t(i)].data();
        // Counts floats, not frames. For utterances of 100 and 80 frames at d_input 560 this gives
        // 56000 and 44800, so the second block ends in 11200 zeros.
        values[size_t(i)] = frames[size_t(i)] * hp.d_input;
    }
    std::vector<float> packed;
    pack_batch_features(packed, from, values, 1, T * hp.d_input);
    std::vector<int> lengths(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) lengths[size_t(i)] = frames[size_t(i)] + kPrefixFrames;
    SenseVoiceEncoderGraph g;
    if (auralith_status st = encode(s, m, params, packed, T, n, padded ? &lengths : nullptr, "run_batch", g)) return st;
    const int32_t V = hp.vocab_size;
    // Distance in floats between two utterances' log-probabilities. It depends on the longest
    // utterance, so all blocks are equally far apart, and it is computed in 64 bits.
    const int64_t stride = int64_t(T + kPrefixFrames) * V;
    s.log_prob_buffer.resize(size_t(stride) * size_t(n));
    ggml_backend_tensor_get(g.log_probs, s.log_prob_buffer.data(), 0, s.log_prob_buffer.size() * sizeof(float));
    return run_batch_rows(&s, n, s.log_prob_buffer.data(), stride, s.t_encoder_us, features_us,
                          [&](int i, const float *rows) {
                              // Only the utterance's own rows are decoded: 80 frames give 84 rows
                              // out of a block of 104. Passing the full block would turn padding
                              // into tokens.
                              const int32_t r = lengths[size_t(i)];
                              if (debug_dump_active()) {
                                  const int64_t shape[2] = {r, V};
                                  dump_host_f32(("ctc.log_probs.b" + std::to_string(i)).c_str(), rows, int64_t(r) * V,
                                                shape, 2, "ctc.log_probs");
                              }
                              return decode_ctc_to_result(s, m, params, rows, r, V, counts[i]);
                          });
}

// Drops one leading space.
std::string without_space(std::string t) { return !t.empty() && t[0] == ' ' ? t.substr(1) : t; }

}  // namespace

auralith_status decode_ctc_to_result(SenseVoiceSession &s, const SenseVoiceModel &m, const auralith_run_params *params,
                                     const float *log_probs, int32_t frames, int32_t V, int64_t n_samples) {
    const int64_t t0 = ggml_time_us();
    s.token_ids.clear();
    std::vector<DecodedToken> decoded;
    // Index 0 is the blank. With no frames or no vocabulary the decoder is skipped and the token
    // list stays empty.
    if (V >= 1 && frames >= 1) ctc_greedy_decode(log_probs, frames, V, 0, decoded);
    for (const DecodedToken &d : decoded) s.token_ids.push_back(d.id);
    // Audio that yields only blanks still returns OK, but without tokens, segments or text being
    // set here.
    if (!s.token_ids.empty()) {
        const Tokenizer &tok = m.tok;
        const char *lang = params ? params->language : nullptr;
        const int32_t first = s.token_ids[0];
        // The language is detected only when the caller left it open. With an explicit language,
        // s.language is not touched here.
        if ((!lang || !*lang || std::strcmp(lang, "auto") == 0) && tokenizer_is_control(tok, first)) {
            const std::string tag = without_space(tokenizer_decode(tok, &first, 1));
            // More than four characters means something stands between the markers. "<|en|>" has
            // six, so the two after the first marker give "en".
            if (tag.size() > 4 && tag.compare(0, 2, "<|") == 0 && tag.compare(tag.size() - 2, 2, "|>") == 0) {
                const std::string code = tag.substr(2, tag.size() - 4);
                // Only these five codes are accepted. Any other first tag, such as one for no
                // speech, leaves the language as it was.
                for (const char *c : {"zh", "en", "yue", "ja", "ko"})
                    if (code == c) s.language = code;
            }
        }
        const bool keep = params && params->keep_special_tokens;
        std::vector<int32_t> text_ids;
        s.tokens.reserve(s.token_ids.size());
        for (int32_t id : s.token_ids) {
            TokenItem t;
            t.id = id;
            t.piece = tokenizer_decode(tok, &id, 1);
            s.tokens.push_back(std::move(t));
            // Control tokens are left out of the text unless the caller asks for them, but they
            // stay in s.tokens and in raw_text.
            if (keep || !tokenizer_is_control(tok, id)) text_ids.push_back(id);
        }
        // The segment's end comes from the sample count and not from the frames: 40000 samples at
        // 16000 Hz end at 2500 ms.
        const double ms = double(n_samples) * 1000.0 / double(std::max(m.hparams.sample_rate, 1));
        set_one_segment_result(s, tokenizer_decode(tok, text_ids.data(), int32_t(text_ids.size())),
                               {SegmentText::drop_leading_space, 0, int64_t(std::llround(ms)), false});
        // segments[0] exists only once set_one_segment_result has run, so the count is written
        // after it. It includes control tokens.
        s.segments[0].n_tokens = int32_t(s.tokens.size());
        s.raw_text = tokenizer_decode(tok, s.token_ids.data(), int32_t(s.token_ids.size()));
    }
    s.t_decoder_us = ggml_time_us() - t0;
    return AURALITH_STATUS_OK;
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<SenseVoiceSession>(sensevoice_ops, model, params, out);
}

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    if (!session || !samples || n <= 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    return run_one(static_cast<SenseVoiceSession &>(*session), samples, n, params);
}

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    if (!session || !samples || !counts || n <= 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<SenseVoiceSession &>(*session);
    const auto *m = static_cast<const SenseVoiceModel *>(s.model);
    if (!usable(m)) return AURALITH_STATUS_INVALID_ARGUMENT;
    return run_batch_entry(session, samples, counts, n, [&]() -> auralith_status {
        debug_dump_enabled();
        std::vector<std::vector<float>> features(static_cast<size_t>(n));
        std::vector<int> frames(size_t(n), 0);
        const int64_t t0 = ggml_time_us();
        // Each worker writes only to slot i of two vectors sized beforehand, so no lock is needed
        // and nothing is reallocated while they run.
        const bool all = parallel_for_all(n, s.n_threads, [&](int i) {
            // A null, empty or too short utterance returns false, which rules out the shared graph
            // for the whole batch.
            if (!samples[i] || counts[i] <= 0) return false;
            frames[size_t(i)] = kaldi_fbank(*m->fbank, samples[i], uint64_t(counts[i]), features[size_t(i)]);
            return frames[size_t(i)] > 0;
        });
        const int64_t features_us = ggml_time_us() - t0;
        if (all) return run_batch_encode(s, *m, features, frames, counts, n, features_us, params);
        // The features computed above are not reused here: run_one extracts them again for each
        // utterance it is given and reports a too short one by itself.
        return run_batch_serial_driver(session, samples, counts, n,
                                       [&](const float *x, int count) { return run_one(s, x, count, params); });
    });
}

}  // namespace auralith::sensevoice
