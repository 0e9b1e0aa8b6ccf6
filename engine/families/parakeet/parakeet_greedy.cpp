/*
 * Turns encoder frames into tokens on the host by greedy decoding, for TDT, RNN-T and CTC heads.
 * The transducer paths check the frame width and head kind, build a HostTransducerRuntime, project
 * all frames once in start, then hand the runtime to a generic loop that calls back into predict
 * and joint. Streaming RNN-T also takes the predictor state and last token from the caller and
 * gives them back after a successful slice. CTC needs no runtime: it multiplies the frames by the
 * class weights, normalises the rows and collapses them. A vocabulary booster can change the token
 * choice on the whole-utterance transducer paths only.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "parakeet_boost.h"
#include "parakeet_decoder.h"
#include "parakeet_stream.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::parakeet {
namespace {

// Zero or a negative count selects the default; a positive count is used as given, with no upper
// limit here.
int32_t decode_threads(int32_t threads) { return threads >= 1 ? threads : default_compute_threads(); }

double ms(int64_t us) { return double(us) / 1000.0; }

void dump_vector(const char *name, const std::vector<float> &v, const char *stage) {
    const int64_t shape[1] = {int64_t(v.size())};
    dump_host_f32(name, v.data(), int64_t(v.size()), shape, 1, stage);
}

// The booster's choice for the kit's loops; its state follows the emitted tokens.
class BoostChooser : public TokenChooser {
public:
    // Only a reference is kept, so the booster must outlive the chooser. The state starts at 0 and
    // nothing resets it, hence one chooser per decode.
    explicit BoostChooser(const VocabularyBooster &b) : booster_(b) {}
    int32_t choose(const float *logits, int32_t vocab, int32_t blank) override {
        // Scores with the state left by the tokens emitted so far; advance moves it afterwards.
        // scratch_ is a member so its storage is reused from step to step.
        return argmax_with_boost(logits, vocab, blank, &booster_, state_, scratch_);
    }
    void advance(int32_t token) override { state_ = booster_.advance(state_, token); }

private:
    const VocabularyBooster &booster_;
    int32_t state_ = 0;
    std::vector<float> scratch_;
};

// Runs before any size is computed: a negative T or D cast to size_t would become a huge length.
bool bad_frames(const float *frames, int32_t T, int32_t D) { return !frames || T <= 0 || D <= 0; }

// The two transducer decoders: checks, runtimes, the kit's loop, the timing line.
template <class Loop>
auralith_status decode_transducer(const HostDecoderWeights &w, const float *frames, int32_t T, int32_t D,
                                  int32_t threads, const VocabularyBooster *booster, bool tdt,
                                  SessionCore *abort_source, Loop &&loop) {
    if (bad_frames(frames, T, D)) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The tag only marks the RNN-T variant in error texts.
    const char *tag = tdt ? "" : " (rnnt)";
    if (D != w.joint.enc_dim) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "parakeet decoder%s: enc d_model mismatch (got %d, expected %d)", tag, D, w.joint.enc_dim);
    }
    if (w.head_kind != (tdt ? HEAD_TDT : HEAD_RNNT)) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "parakeet decoder%s: the model's head is not %s", tag,
                        tdt ? "TDT" : "RNN-T");
    }
    const int64_t t_start = ggml_time_us();
    HostTransducerRuntime net(w);
    // A status converts to true when it is not OK, so any failure of start leaves here before the
    // loop runs.
    if (auralith_status st = net.start(frames, T, decode_threads(threads), "parakeet decoder: enc_proj graph failed"))
        return st;
    // Left empty when there is no booster or it is not in use; opt.chooser then keeps its default.
    // The optional lives in this frame because opt holds a bare pointer into it during the loop.
    std::optional<BoostChooser> chooser;
    if (booster && booster->in_use()) chooser.emplace(*booster);
    TransducerOptions opt;
    opt.vocab = w.pred.vocab;
    opt.blank = w.blank_id;
    opt.max_symbols = w.max_symbols;
    // The global budget and the duration table apply to TDT only; for RNN-T the budget is forced
    // off and the durations stay at their default.
    opt.global_budget = tdt && w.global_budget;
    if (tdt) opt.durations = w.durations;
    opt.component = "parakeet decoder";
    if (chooser) opt.chooser = &*chooser;
    if (abort_source) opt.stop = [abort_source] { return abort_requested(abort_source); };
    // Captures locals by reference, so opt must not be used after this function returns.
    opt.finished = [&](int64_t iterations, size_t tokens) {
        const int64_t loop_us = ggml_time_us() - t_start - net.proj_us;
        // What remains after projection, predictor and joint time. The clock started before the
        // runtime was built, so build time lands here too: 100 ms elapsed with 20, 30 and 40 ms
        // measured leaves 10 ms. Clamped at zero.
        const int64_t conf_us = std::max<int64_t>(loop_us - net.pred_us - net.joint_us, 0);
        const double total = ms(net.proj_us + net.pred_us + net.joint_us + conf_us);
        if (tdt) {
            auralith_log(AURALITH_LOG_DEBUG,
                         "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                         "conf=%.1f ms  total=%.1f ms  per_iter=%.0f us",
                         int(iterations), int(tokens), T, ms(net.proj_us), ms(net.pred_us), ms(net.joint_us),
                         ms(conf_us), total,
                         double(net.pred_us + net.joint_us) / double(std::max<int64_t>(iterations, 1)));
        } else {
            auralith_log(
                AURALITH_LOG_DEBUG,
                "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                "conf=%.1f ms  total=%.1f ms",
                int(iterations), int(tokens), T, ms(net.proj_us), ms(net.pred_us), ms(net.joint_us), ms(conf_us),
                total);
        }
    };
    return loop(net, opt);
}

}  // namespace

// Returns the index of the best class, or -1 with value untouched when there are no logits.
// Boosting acts only when the plain winner is not blank, so it can swap one token for another but
// cannot turn a blank frame into a token. With logits {1.0, 3.0, 2.5} and blank 0, the plain
// winner is 1; if the booster adds 1.0 to entry 2, the result is 2 and value is 3.5, the boosted
// score.
int32_t argmax_with_boost(const float *logits, int32_t vocab, int32_t blank, const VocabularyBooster *booster,
                          int32_t booster_state, std::vector<float> &scratch, float *value) {
    if (!logits || vocab < 1) return -1;
    int32_t k = first_argmax(logits, vocab);
    if (value) *value = logits[k];
    if (!booster || !booster->in_use() || k == blank) return k;
    // Boosting works on a copy; the caller's logits stay as they were.
    scratch.assign(logits, logits + vocab);
    booster->boost(booster_state, scratch.data(), vocab, blank);
    // Blank has already lost to a token, so it is barred from winning the second search.
    if (blank >= 0 && blank < vocab) scratch[size_t(blank)] = -std::numeric_limits<float>::infinity();
    k = first_argmax(scratch.data(), vocab);
    if (value) *value = scratch[size_t(k)];
    return k;
}

HostTransducerRuntime::~HostTransducerRuntime() {
    // The joint runtime was built on the predictor's backend and pool, so it goes first. This also
    // runs after a start that failed halfway.
    free_joint_runtime(joint_rt_);
    free_predictor_runtime(pred_rt_);
}

// Must succeed before predict or joint is used. The predictor comes first because the joint
// borrows its backend and pool, and the projection runs on that backend as well.
auralith_status HostTransducerRuntime::start(const float *frames, int32_t T, int32_t threads,
                                             const char *proj_failure) {
    build_predictor_runtime(pred_rt_, w_.pred, threads);
    if (pred_rt_.ready) build_joint_runtime(joint_rt_, w_.joint, pred_rt_.backend, &pred_rt_.pool);
    if (!pred_rt_.ready || !joint_rt_.ready) {
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "parakeet decoder: ggml decode graph build failed");
    }
    const int64_t t0 = ggml_time_us();
    const bool ok = project_encoder_frames(w_.joint, pred_rt_.backend, frames, T, w_.joint.enc_dim, projected_);
    proj_us += ggml_time_us() - t0;
    if (!ok) return log_fail(AURALITH_STATUS_BACKEND_ERROR, "%s", proj_failure);
    // Set last, on success only: joint checks its frame index against this count.
    frames_ = T;
    return AURALITH_STATUS_OK;
}

void HostTransducerRuntime::reset_state(PredictorState &state) {
    reset_predictor_state(state, int32_t(w_.pred.layers.size()), w_.pred.hidden);
}

// True when h and c both have one vector per predictor layer, each of the hidden size. With 2
// layers and hidden size 640, a state with no vectors fails on the layer count, and one with
// vectors of 512 fails on the length.
bool HostTransducerRuntime::state_matches(const PredictorState &state) {
    const size_t layers = w_.pred.layers.size();
    if (state.h.size() != layers || state.c.size() != layers) return false;
    for (size_t i = 0; i < layers; ++i) {
        if (state.h[i].size() != size_t(w_.pred.hidden) || state.c[i].size() != size_t(w_.pred.hidden)) return false;
    }
    return true;
}

const float *HostTransducerRuntime::predict(int32_t token, const PredictorState &in, PredictorState &out) {
    const int64_t t0 = ggml_time_us();
    const float *g = predictor_step(w_.pred, pred_rt_, token, in, out, input_);
    pred_us += ggml_time_us() - t0;
    if (!g) step_failed = true;
    // Kept as a bare pointer for the one-time dump in joint, so the caller's state must still
    // exist at the next joint call.
    last_out_ = &out;
    return g;
}

bool HostTransducerRuntime::joint(int32_t t, const float *g, std::vector<float> &out) {
    // A null g, as left by a failed predict, is caught here together with a frame outside the
    // projected range. step_failed is raised and not cleared in this code.
    if (t < 0 || t >= frames_ || !g) {
        step_failed = true;
        return false;
    }
    const int64_t t0 = ggml_time_us();
    // Projected frames lie row after row, hidden values each: with a hidden size of 640, frame 3
    // starts at 1920.
    const bool ok = joint_step(w_.joint, joint_rt_, projected_.data() + size_t(t) * size_t(w_.joint.hidden), g, out);
    joint_us += ggml_time_us() - t0;
    if (!ok) {
        step_failed = true;
        return false;
    }
    // Dumps once per runtime, at the first joint step that succeeds while dumping is on, which is
    // why the names end in 0.
    if (!dumped_ && debug_dump_active()) {
        dumped_ = true;
        dump_vector("dec.embed.0", input_, "decoder.embed");
        if (last_out_) {
            for (size_t i = 0; i < last_out_->h.size(); ++i) {
                dump_vector(("dec.lstm." + std::to_string(i) + ".h.0").c_str(), last_out_->h[i], "decoder.lstm");
                dump_vector(("dec.lstm." + std::to_string(i) + ".c.0").c_str(), last_out_->c[i], "decoder.lstm");
            }
        }
        dump_vector("dec.joint.0", out, "decoder.joint");
    }
    return true;
}

auralith_status decode_tdt_greedy(const HostDecoderWeights &w, const float *frames, int32_t T, int32_t D,
                                  int32_t threads, std::vector<TdtToken> &out, const VocabularyBooster *booster,
                                  SessionCore *abort_source) {
    return decode_transducer(
        w, frames, T, D, threads, booster, true, abort_source,
        [&](TransducerNet &net, const TransducerOptions &opt) { return tdt_greedy_decode(net, T, opt, out); });
}

auralith_status decode_rnnt_greedy(const HostDecoderWeights &w, const float *frames, int32_t T, int32_t D,
                                   int32_t threads, std::vector<TdtToken> &out, const VocabularyBooster *booster,
                                   SessionCore *abort_source) {
    // No carry is passed, unlike in rnnt_stream_decode, so nothing survives from one utterance to
    // the next.
    return decode_transducer(
        w, frames, T, D, threads, booster, false, abort_source,
        [&](TransducerNet &net, const TransducerOptions &opt) { return rnnt_greedy_decode(net, T, opt, out); });
}

auralith_status rnnt_stream_decode(const HostDecoderWeights &w, const float *frames, int32_t T, int32_t D,
                                   DecoderState &state, int32_t &last_token, int32_t frame_offset, int32_t threads,
                                   std::vector<TdtToken> &out) {
    if (bad_frames(frames, T, D)) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (w.head_kind != HEAD_RNNT) {
        return log_fail(AURALITH_STATUS_NOT_IMPLEMENTED,
                        "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head "
                        "is not RNN-T");
    }
    if (D != w.joint.enc_dim) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", D,
                        w.joint.enc_dim);
    }
    HostTransducerRuntime net(w);
    if (auralith_status st =
            net.start(frames, T, decode_threads(threads), "parakeet decoder (rnnt-stream): enc_proj graph failed"))
        return st;
    // A state of the wrong shape, such as an empty one on the first slice, is replaced by a fresh
    // one, and last_token goes back to -1 with it. This writes to the caller's variables before
    // the copy below, so the reset stays even if decoding then fails.
    if (!net.state_matches(state)) {
        net.reset_state(state);
        last_token = -1;
    }
    // The loop works on copies: the caller's carry moves only when the whole slice decoded.
    TransducerCarry carry{state, last_token};
    // out may already hold tokens of earlier slices; this length marks where the new ones begin,
    // for the log count and for the rollback on failure.
    const size_t kept = out.size();
    TransducerOptions opt;
    opt.vocab = w.pred.vocab;
    opt.blank = w.blank_id;
    // A negative limit is raised to 0 before the loop sees it.
    opt.max_symbols = std::max<int32_t>(w.max_symbols, 0);
    opt.component = "parakeet decoder (rnnt-stream)";
    opt.finished = [&](int64_t iterations, size_t tokens) {
        auralith_log(AURALITH_LOG_DEBUG, "parakeet decoder (rnnt-stream): %d iters, %d tokens, T_enc=%d, offset=%d",
                     int(iterations), int(tokens - kept), T, frame_offset);
    };
    opt.capped = [](int64_t cap) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", int(cap));
    };
    const auralith_status st = rnnt_greedy_decode(net, T, opt, out, &carry, frame_offset);
    if (st) {
        // Drops the tokens of the failed slice, leaving the earlier ones in place.
        out.resize(kept);
        return st;
    }
    state = std::move(carry.state);
    last_token = carry.last_token;
    return AURALITH_STATUS_OK;
}

auralith_status decode_ctc_greedy(const HostDecoderWeights &w, const float *frames, int32_t T, int32_t D,
                                  int32_t threads, std::vector<TdtToken> &out) {
    if (bad_frames(frames, T, D)) return AURALITH_STATUS_INVALID_ARGUMENT;
    const HostCtcPart &c = w.ctc;
    if (D != c.enc_dim) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", D, c.enc_dim);
    }
    const int32_t N = c.n_classes;
    // Weights are N rows of D values with one bias per class: N = 3 and D = 2 need exactly 6
    // weights and 3 biases. The exact sizes keep the unchecked indexing below in bounds.
    if (w.head_kind != HEAD_CTC || N < 2 || c.weight.size() != size_t(N) * size_t(D) || c.bias.size() != size_t(N)) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "parakeet decoder (ctc): the model's head is not CTC");
    }
    const int64_t t0 = ggml_time_us();
    std::vector<float> logits(size_t(T) * size_t(N));
    // ctc_row_projection: every class's weight row against the frame, plus its bias.
    const bool projected = parallel_for_all(T, decode_threads(threads), [&](int t) {
        const float *x = frames + size_t(t) * size_t(D);
        // Each frame writes its own row of logits, so the threads need no lock. For x = {1, 2},
        // weights {3, 4} and bias 0.5, the entry is 3 + 8 + 0.5 = 11.5.
        float *row = logits.data() + size_t(t) * size_t(N);
        for (int32_t k = 0; k < N; ++k) {
            const float *wk = c.weight.data() + size_t(k) * size_t(D);
            float acc = 0.0f;
            for (int32_t i = 0; i < D; ++i) acc += wk[i] * x[i];
            row[k] = acc + c.bias[size_t(k)];
        }
        return true;
    });
    const int64_t proj_us = ggml_time_us() - t0;
    if (!projected) return log_fail(AURALITH_STATUS_BACKEND_ERROR, "parakeet decoder (ctc): projection failed");
    // Normalises in place, so the dumps and the greedy pass below see log probabilities, not raw
    // scores.
    log_softmax_rows(logits.data(), T, N);
    if (debug_dump_active()) {
        const int64_t row_shape[1] = {N};
        dump_host_f32("dec.ctc.logprobs.0", logits.data(), N, row_shape, 1, "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {T, N};
        dump_host_f32("dec.ctc.logprobs", logits.data(), int64_t(logits.size()), shape, 2, "decoder.ctc.logprobs");
    }
    if (auralith_status st = ctc_greedy_decode(logits.data(), T, N, c.blank, out)) return st;
    auralith_log(AURALITH_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, ms(proj_us),
                 int(out.size()));
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::parakeet
