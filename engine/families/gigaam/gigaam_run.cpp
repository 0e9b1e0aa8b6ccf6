// GigaAM's session, its encoding (whole, or in windows whose centres are
// stitched), the greedy heads and the runs.
#include <algorithm>
#include <cmath>

#include "decode/ctc_greedy.h"
#include "decode/single_result.h"
#include "gigaam.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "runtime/window_plan.h"
#include "text/tokenizer.h"

namespace auralith::gigaam {
namespace {

constexpr size_t kCtxFloorMib = 4;

// The argument is only tested for null and its text is not used: null picks the single-run texts,
// anything else the batch ones. The two sets differ only in the line for a failed compute. The
// batch set is built from the single one, so the single one must stay declared first.
const StepMessages &messages(const char *compute) {
    static const StepMessages single = {
        "gigaam: compute context allocation failed — out of memory.", "gigaam: ggml_backend_sched_new failed", "",
        "gigaam: encoder graph allocation failed — out of memory.", "gigaam: graph_compute failed"};
    static const StepMessages batch = {single.init, single.sched, single.build, single.alloc,
                                       "gigaam run_batch: graph_compute failed"};
    return compute ? batch : single;
}

// Tests capacity, not size, because a cleared vector still holds its storage. Swapping with an
// empty temporary gives the memory back, which clear() would not do.
void release_above(std::vector<float> &v) {
    if (v.capacity() * sizeof(float) > kKeepBytes) std::vector<float>().swap(v);
}

// Marks the session busy with a run for the hook's duration.
struct InRun {
    // Remembers the earlier flag instead of assuming false, because runs nest: run_batch holds one
    // of these while its serial path calls run, which makes another. The inner one must put back
    // true, or reset_run_state could release buffers while the batch is still going.
    explicit InRun(GigaamSession &s) : s_(s), was_(s.in_run) { s_.in_run = true; }
    ~InRun() { s_.in_run = was_; }
    InRun(const InRun &) = delete;
    InRun &operator=(const InRun &) = delete;
    GigaamSession &s_;
    bool was_;
};

// The arch pointer is compared before the model is cast to GigaamModel, so a session of another
// family is turned away without reading it as the wrong type. A model with no backends is refused
// too.
bool usable(const auralith_session *session) {
    if (!session || !session->model || session->model->arch != &gigaam_ops) return false;
    return !static_cast<const GigaamModel *>(session->model)->backends.backends.empty();
}

// Writes 0, 1, 2 and so on, one int32 per element of the first dimension: a tensor of length 4
// gets 0, 1, 2, 3. A null tensor means the graph has no position input.
void upload_positions(ggml_tensor *t) {
    if (!t) return;
    std::vector<int32_t> p(size_t(t->ne[0]));
    for (size_t i = 0; i < p.size(); ++i) p[i] = int32_t(i);
    ggml_backend_tensor_set(t, p.data(), 0, p.size() * sizeof(int32_t));
}

}  // namespace

// Encodes n utterances of T mel frames each in one graph. Null lengths means that every row fills
// T and no padding masks are built. On success out holds the frames of all n utterances back to
// back, while frames counts those of a single utterance, so callers must step through out by
// frames times the model width.
auralith_status gigaam_encode(GigaamSession &s, const GigaamModel &m, const std::vector<float> &mel, int32_t T,
                              int32_t n, const std::vector<int> *lengths, bool dump, std::vector<float> &out,
                              int32_t &frames) {
    const size_t nodes = graph_nodes_for(kEncoderGraph, m.hp.n_layers);
    StepPlan plan = family_step_plan(nodes, kCtxFloorMib, kOwner, -1, __LINE__);
    plan.compute_us = &s.t_encoder_us;
    GigaamEncoderGraph g;
    const bool masks = lengths != nullptr;
    const auralith_status st = graph_step(
        s, m.backends, plan, messages(masks ? "batch" : nullptr),
        [&](ggml_context *ctx) {
            return gigaam_encoder_graph(g, ctx, m, T, n, masks, gigaam_flash(m)) ? g.graph : nullptr;
        },
        [&] {
            // The byte count comes from the graph's input tensor, not from the vector, so mel must
            // already hold the full padded batch for T and n.
            ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
            upload_positions(g.positions);
            if (!masks) return;
            const int Tp = int(encoder_frames(T)), T1 = int(stage_frames(T));
            std::vector<int> enc_len(static_cast<size_t>(n)), s1_len(static_cast<size_t>(n));
            for (int u = 0; u < n; ++u) {
                // Lengths are converted with the same functions that size the masks, then clamped,
                // so that no row claims more frames than its mask has. The first stage has its own
                // length, T1; the other three masks use the final encoder length.
                enc_len[size_t(u)] = int(std::min<int64_t>(Tp, encoder_frames((*lengths)[size_t(u)])));
                s1_len[size_t(u)] = int(std::min<int64_t>(T1, stage_frames((*lengths)[size_t(u)])));
            }
            fill_pad_attn_mask(g.attn_pad_mask, enc_len, Tp, n);
            fill_pad_valid_mask(g.conv_pad_mask, enc_len, Tp, n);
            fill_pad_valid_mask(g.mask_s1, s1_len, T1, n);
            fill_pad_valid_mask(g.mask_s2, enc_len, Tp, n);
        });
    if (st) return st;
    if (dump && debug_dump_active()) {
        dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
        for (const GigaamEncoderGraph::Dump &d : g.dumps) dump_tensor(d.name.c_str(), d.tensor, d.stage);
    }
    if (!g.encoded) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "gigaam: rnnt.encoded missing");
    frames = int32_t(g.encoded->ne[1]);
    out.resize(size_t(ggml_nelements(g.encoded)));
    ggml_backend_tensor_get(g.encoded, out.data(), 0, out.size() * sizeof(float));
    return AURALITH_STATUS_OK;
}

namespace {

// The file's head over T frames; fills the session's result.
auralith_status decode(GigaamSession &s, const GigaamModel &m, const float *enc, int32_t T, int32_t batch_index) {
    const int64_t t0 = ggml_time_us();
    const int32_t d = m.hp.d_model;
    if (debug_dump_active()) {
        const std::string name = batch_index >= 0 ? "dec.enc_out.b" + std::to_string(batch_index) : "dec.enc_out";
        const int64_t shape[2] = {T, d};
        dump_host_f32(name.c_str(), enc, int64_t(T) * d, shape, 2, "decoder.enc_out");
    }
    std::vector<DecodedToken> tokens;
    const auralith_status st = m.hp.head_kind == HEAD_CTC ? gigaam_ctc_greedy(m.host, m.hp, enc, T, tokens)
                                                          : gigaam_rnnt_greedy(m.host, m.hp, enc, T, tokens);
    if (st) return st;
    s.t_decoder_us = ggml_time_us() - t0;
    set_token_result(s, m.tok, tokens, kMsPerFrame);
    return AURALITH_STATUS_OK;
}

}  // namespace

// Leaves the encoder output in s.enc_out on both paths. An empty window plan means the utterance
// is encoded whole. Otherwise each window is cut from s.mel, encoded alone and stitched into one
// buffer of t_enc frames.
auralith_status gigaam_encode_utterance(GigaamSession &s, const GigaamModel &m, int32_t T, int32_t &frames) {
    const int64_t t_enc = encoder_frames(T);
    const std::vector<WindowSpan> windows =
        plan_windows(t_enc, WindowRules{kWholeFrames, kWindowFrames, kContextFrames});
    if (windows.empty()) {
        if (auralith_status st = gigaam_encode(s, m, s.mel, T, 1, nullptr, true, s.enc_out, frames)) return st;
        if (m.hp.head_kind == HEAD_RNNT) {
            const int64_t shape[2] = {frames, m.hp.d_model};
            dump_host_f32("rnnt.encoded", s.enc_out.data(), int64_t(s.enc_out.size()), shape, 2,
                          "decoder.rnnt.encoded");
        }
        return AURALITH_STATUS_OK;
    }
    const int64_t t0 = ggml_time_us();
    const int32_t B = m.hp.num_mels, d = m.hp.d_model;
    std::vector<float> stitched(size_t(t_enc) * size_t(d), 0.0f);
    for (size_t k = 0; k < windows.size(); ++k) {
        // Checked before every window, so a long utterance can be stopped between graphs. The
        // stitched buffer is still local at this point, so s.enc_out is not replaced by a partial
        // result.
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        const WindowSpan &w = windows[k];
        const int64_t first = kMelPerFrame * w.begin;
        // The last window takes all remaining mel frames, since T need not be a multiple of
        // kMelPerFrame. If that factor were 4 and T were 1003, a last window beginning at encoder
        // frame 200 would start at mel frame 800 and take 203 frames, where an inner window would
        // take exactly 4 per encoder frame.
        const int64_t L = w.end < t_enc ? kMelPerFrame * (w.end - w.begin) : T - first;
        s.window_mel.resize(size_t(B) * size_t(L));
        // The mel buffer is stored band by band, T values each, so a window is not one contiguous
        // block and must be copied per band. With T = 1000 and first = 400, band 2 is read from
        // index 2400 and written at 2 * L.
        for (int32_t r = 0; r < B; ++r)
            std::copy_n(s.mel.begin() + int64_t(r) * T + first, L, s.window_mel.begin() + int64_t(r) * L);
        int32_t got = 0;
        if (auralith_status st = gigaam_encode(s, m, s.window_mel, int32_t(L), 1, nullptr, false, s.window_out, got))
            return st;
        // Stitching relies on the window giving one output frame for each encoder frame it spans;
        // a mismatch ends the run, since later frames would land at the wrong times.
        if (!stitch(w, s.window_out.data(), got, d, stitched)) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "gigaam: window %d produced %d frames, expected %d",
                            int(k), got, int(w.end - w.begin));
        }
    }
    // Replaces the value left by the window encodes, which all report into this same field, with
    // the time of the whole loop including cutting and stitching.
    s.t_encoder_us = ggml_time_us() - t0;
    s.enc_out.swap(stitched);
    frames = int32_t(t_enc);
    return AURALITH_STATUS_OK;
}

namespace {

auralith_status run_one(GigaamSession &s, const GigaamModel &m, const float *samples, int n) {
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    debug_dump_enabled();
    const int64_t t0 = ggml_time_us();
    int32_t T = 0;
    if (auralith_status st = m.fe.compute(samples, n, s.mel, T, s.n_threads)) return st;
    s.t_features_us = ggml_time_us() - t0;
    const int64_t mel_shape[2] = {m.hp.num_mels, T};
    dump_host_f32("frontend.mel.out", s.mel.data(), int64_t(s.mel.size()), mel_shape, 2, "frontend.mel");
    int32_t frames = 0;
    if (auralith_status st = gigaam_encode_utterance(s, m, T, frames)) return st;
    return decode(s, m, s.enc_out.data(), frames, -1);
}

// Encodes all utterances in one graph padded to T_max, then decodes them row by row. There is no
// windowing here, so the caller must make sure that T_max is short enough to encode whole.
auralith_status run_batch_encode(GigaamSession &s, const GigaamModel &m, const std::vector<std::vector<float>> &feats,
                                 const std::vector<int> &lengths, int32_t T_max, int64_t features_us) {
    const int n = int(feats.size());
    // Masks are needed only when some utterance is shorter than the longest. Lengths 500, 500 run
    // without them; 400, 500 turn them on for the whole batch.
    const bool masks = std::any_of(lengths.begin(), lengths.end(), [&](int l) { return l != T_max; });
    std::vector<const float *> ptrs;
    for (const auto &f : feats) ptrs.push_back(f.data());
    pack_batch_features(s.mel, ptrs, lengths, m.hp.num_mels, T_max);
    int32_t Tp = 0;
    if (auralith_status st = gigaam_encode(s, m, s.mel, T_max, n, masks ? &lengths : nullptr, false, s.enc_out, Tp))
        return st;
    const int64_t row = int64_t(Tp) * m.hp.d_model;
    return run_batch_rows(&s, n, s.enc_out.data(), row, s.t_encoder_us, features_us, [&](int i, const float *enc) {
        // Decodes only the utterance's own frames, so padding cannot produce tokens. The formula
        // must match the one that fills the masks in gigaam_encode.
        const int32_t len = masks ? int32_t(std::min<int64_t>(Tp, encoder_frames(lengths[size_t(i)]))) : Tp;
        return decode(s, m, enc, len, i);
    });
}

}  // namespace

// Does nothing while a run is active, because the serial batch path still uses these buffers.
// Otherwise only buffers above kKeepBytes are freed; smaller ones are kept for reuse.
void GigaamSession::reset_run_state() {
    if (in_run) return;
    for (std::vector<float> *v : {&mel, &window_mel, &enc_out, &window_out}) release_above(*v);
}

// Applies the linear head on the host, giving T rows of C scores, then takes log-softmax and
// decodes greedily. The last class, C - 1, is the blank. Zero frames are an invalid argument here,
// unlike in gigaam_rnnt_greedy, which returns OK with no tokens.
auralith_status gigaam_ctc_greedy(const GigaamDecoderHost &host, const GigaamHParams &hp, const float *enc, int32_t T,
                                  std::vector<DecodedToken> &out) {
    out.clear();
    const int32_t d = hp.d_model, C = hp.head_classes;
    if (!enc || T <= 0 || d <= 0 || C <= 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The loops below index the weights without bounds checks, so both sizes must match exactly.
    if (host.ctc_w.size() != size_t(d) * size_t(C) || host.ctc_b.size() != size_t(C)) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                        host.ctc_w.size(), d * C, host.ctc_b.size(), C);
    }
    std::vector<float> logits(size_t(T) * size_t(C));
    for (int32_t t = 0; t < T; ++t) {
        const float *x = enc + size_t(t) * size_t(d);
        for (int32_t k = 0; k < C; ++k) {
            // Weights are stored class by class, d values each: with d = 768, class 2 starts at
            // index 1536.
            const float *wk = host.ctc_w.data() + size_t(k) * size_t(d);
            float v = host.ctc_b[size_t(k)];
            for (int32_t j = 0; j < d; ++j) v += wk[j] * x[j];
            logits[size_t(t) * size_t(C) + size_t(k)] = v;
        }
    }
    const int64_t shape[2] = {T, C};
    dump_host_f32("ctc.logits.raw", logits.data(), int64_t(logits.size()), shape, 2, "decoder.ctc.logits_raw");
    // Works in place, so the raw scores have to be dumped before this call.
    log_softmax_rows(logits.data(), T, C);
    dump_host_f32("ctc.log_probs", logits.data(), int64_t(logits.size()), shape, 2, "decoder.ctc.log_probs");
    return ctc_greedy_decode(logits.data(), T, C, C - 1, out);
}

auralith_status gigaam_rnnt_greedy(const GigaamDecoderHost &host, const GigaamHParams &hp, const float *enc, int32_t T,
                                   std::vector<DecodedToken> &out) {
    out.clear();
    if (T <= 0) return AURALITH_STATUS_OK;
    HostTransducer net(host.pred, host.joint);
    if (auralith_status st = net.set_frames(enc, T, hp.d_model)) return st;
    TransducerOptions opt;
    opt.vocab = hp.joint_classes;
    // As in the CTC head, the blank is the last class, so it must move with joint_classes.
    opt.blank = hp.joint_classes - 1;
    opt.max_symbols = kMaxSymbols;
    opt.component = "gigaam decoder";
    return rnnt_greedy_decode(net, T, opt, out);
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<GigaamSession>(gigaam_ops, model, params, out);
}

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *) {
    if (!samples || n <= 0 || !usable(session)) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = *static_cast<GigaamSession *>(session);
    const InRun busy(s);
    return run_one(s, *static_cast<const GigaamModel *>(s.model), samples, n);
}

// Uses one padded graph when every utterance's features succeeded and the longest fits in
// kWholeFrames. Otherwise it falls back to calling run per utterance, which computes the features
// again and can split long audio into windows.
auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    if (!samples || !counts || n <= 0 || !usable(session)) return AURALITH_STATUS_INVALID_ARGUMENT;
    return run_batch_entry(session, samples, counts, n, [&]() -> auralith_status {
        auto &s = *static_cast<GigaamSession *>(session);
        const auto &m = *static_cast<const GigaamModel *>(s.model);
        const InRun busy(s);
        debug_dump_enabled();
        const BatchFeatures b = batch_features(
            samples, counts, n, s.n_threads, [&](int i, int32_t each, std::vector<float> &out, int32_t &T) {
                // The status is reduced to a yes or no here. A failure sends the batch down the
                // serial path, where run meets it again and returns the actual status for that
                // utterance.
                return m.fe.compute(samples[i], counts[i], out, T, each) == AURALITH_STATUS_OK;
            });
        const int32_t T_max = b.all ? *std::max_element(b.frames.begin(), b.frames.end()) : 0;
        if (b.all && encoder_frames(T_max) <= kWholeFrames)
            return run_batch_encode(s, m, b.features, b.frames, T_max, b.us);
        return run_batch_serial_driver(session, samples, counts, n,
                                       [&](const float *x, int count) { return run(session, x, count, params); });
    });
}

}  // namespace auralith::gigaam
