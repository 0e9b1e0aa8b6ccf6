/*
 * Runs a causal language model greedily over prompts that mix text tokens with audio frames, for
 * one prompt or a batch. Both paths validate the prompt, build a graph, have the scheduler
 * allocate it, upload the inputs, compute, and read back the argmax. A single prompt may be
 * prefilled in chunks and then stepped through a cache window that widens on demand; a batch is
 * padded to its longest prompt, prefilled in one pass and handed to lm_batched_decode. The KvCache
 * is the state shared between passes, so prefill must finish before the first step, and its row
 * counts move only after a successful compute.
 */
#include "decode/lm_decode.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "decode/greedy_loop.h"
#include "runtime/backend_set.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/run_stage.h"
#include "runtime/threads.h"

namespace auralith {

namespace {

// Rows a single decode's first step window is rounded to.
constexpr int32_t kStepWindow = 32;

// The header context of one graph, freed with it.
struct GraphCtx {
    // The final true is ggml's no_alloc flag: the context holds tensor and graph headers only, and
    // tensor data gets memory when the scheduler allocates the graph. Tensor pointers taken from
    // this context die with it.
    explicit GraphCtx(const LmDecoder &dec) {
        ggml_init_params ip = {graph_ctx_bytes(lm_graph_nodes(dec), 0), nullptr, true};
        ctx = ggml_init(ip);
    }
    ~GraphCtx() {
        if (ctx) ggml_free(ctx);
    }
    // The destructor frees ctx, so a copy would free the same context twice.
    GraphCtx(const GraphCtx &) = delete;
    GraphCtx &operator=(const GraphCtx &) = delete;
    ggml_context *ctx = nullptr;
};

// Rejects what later code would index blindly: audio outside the prompt, a missing frame pointer,
// more tokens than cache rows, or an id outside the vocabulary. The audio end is summed in 64 bits
// so that a large start and count cannot wrap past the check. An empty prompt fails as well, so
// callers can rely on T being at least 1.
auralith_status check_prompt(const LmDecoder &dec, const LmPrompt &p, int32_t rows, const char *component) {
    const int64_t T = int64_t(p.ids.size());
    const bool placed = p.spans.empty() ? p.audio_first >= 0 && int64_t(p.audio_first) + p.n_audio <= T
                                        : lm_spans_fit(p.spans, T, p.n_audio);
    if (T < 1 || p.n_audio < 0 || !placed || (p.n_audio > 0 && !p.audio)) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: prompt of %lld tokens with audio at %d+%d is malformed",
                        component, (long long)T, p.audio_first, p.n_audio);
    }
    if (T > rows) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: prompt of %lld tokens exceeds the cache of %d rows",
                        component, (long long)T, rows);
    }
    for (int32_t id : p.ids) {
        // ggml asserts on a row outside the token table.
        if (id < 0 || id >= dec.hp.vocab) {
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: prompt token %d outside the vocabulary of %d",
                            component, id, dec.hp.vocab);
        }
    }
    return AURALITH_STATUS_OK;
}

// A family's line when it words one (its values in order), else nothing.
template <class... Values>
bool say(const char *family_format, Values... values) {
    // The values must match the format's conversions in order and type, since the format is only
    // known at run time. The return value tells the caller whether the generic line is still
    // needed.
    if (!family_format) return false;
    auralith_log(AURALITH_LOG_ERROR, family_format, values...);
    return true;
}

// oom: the family's allocation line (with its values), or null.
template <class... Values>
auralith_status place(ggml_backend_sched_t sched, ggml_cgraph *graph, const char *component, int64_t extent,
                      const char *oom = nullptr, Values... values) {
    if (!graph) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: graph could not be built", component);
    // Drops the previous graph's allocation first; the scheduler needs a reset before it can
    // allocate another graph. Inputs may be uploaded only after this function succeeds, because
    // their tensors have no memory before that.
    ggml_backend_sched_reset(sched);
    if (!sched_alloc_and_report(sched, graph, component, __LINE__, extent)) {
        if (!say(oom, values...))
            auralith_log(AURALITH_LOG_ERROR, "%s: graph allocation failed — out of memory", component);
        return AURALITH_STATUS_OUT_OF_MEMORY;
    }
    return AURALITH_STATUS_OK;
}

// failed: the family's line, given its values and then the status.
template <class... Values>
auralith_status compute(auralith_session &s, ggml_backend_sched_t sched, ggml_cgraph *graph, const char *component,
                        bool step, const char *failed = nullptr, Values... values) {
    const ggml_status rc = compute_on_session(s, sched, graph, step ? decode_step_threads() : 0, step);
    // An abort is tested before the ggml status, so a graph cut short by the caller is reported as
    // aborted and not as a backend error.
    if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
    if (rc != GGML_STATUS_SUCCESS) {
        if (!say(failed, values..., int(rc)))
            auralith_log(AURALITH_LOG_ERROR, "%s: compute failed (%d)", component, int(rc));
        return AURALITH_STATUS_BACKEND_ERROR;
    }
    return AURALITH_STATUS_OK;
}

// The byte count comes from the vector alone, so T must match the tensor's element type and v its
// full length.
template <class T>
void set(ggml_tensor *t, const std::vector<T> &v) {
    set_input(t, v.data(), v.size() * sizeof(T));
}

std::vector<int32_t> counting(int32_t first, int32_t n) {
    // A negative n gives an empty list rather than a huge size after the cast.
    std::vector<int32_t> v(size_t(std::max(n, 0)));
    for (int32_t i = 0; i < n; ++i) v[size_t(i)] = first + i;
    return v;
}

// Overlay and keep mask of `len` tokens from `at` of a prompt, written into
// the columns [column, column + len) of both.
void lay_over(const LmPrompt &p, int64_t hidden, int32_t at, int32_t len, int64_t column, std::vector<float> &overlay,
              std::vector<float> &keep) {
    // Frames are packed back to back across the spans, so frames_before counts the ones belonging
    // to earlier spans, even those outside the window. With spans {2,3} and {8,2}, at 4 and len 6,
    // token 4 takes frame 2 into the first column, and tokens 8 and 9 take frames 3 and 4 into the
    // fifth and sixth.
    int32_t frames_before = 0;
    for (const LmAudioSpan &r : lm_audio_spans(p)) {
        for (int32_t t = std::max(at, r.first); t < std::min(at + len, r.first + r.count); ++t) {
            // Zero marks a column whose embedding comes from the overlay; text columns keep the 1
            // that the caller filled in.
            keep[size_t(column + t - at)] = 0.0f;
            const float *frame = p.audio + size_t(frames_before + t - r.first) * size_t(hidden);
            std::copy(frame, frame + hidden, overlay.begin() + (column + t - at) * hidden);
        }
        frames_before += r.count;
    }
}

// The audio runs within tokens [at, at + len), relative to at, and the index
// of the first frame they hold.
std::vector<LmAudioSpan> spans_within(const LmPrompt &p, int32_t at, int32_t len, int32_t &first_frame) {
    // One first frame is enough for several runs because the frames between clipped runs stay
    // contiguous. Spans {2,3} and {8,2} seen from token 4 over 6 tokens become {0,1} and {4,2},
    // with first_frame 2 and three frames in a row. With no audio in the window the list is empty
    // and first_frame is 0.
    std::vector<LmAudioSpan> out;
    int32_t frames_before = 0;
    first_frame = 0;
    for (const LmAudioSpan &r : lm_audio_spans(p)) {
        const int32_t a0 = std::max(at, r.first), a1 = std::min(at + len, r.first + r.count);
        if (a1 > a0) {
            if (out.empty()) first_frame = frames_before + a0 - r.first;
            out.push_back({a0 - at, a1 - a0});
        }
        frames_before += r.count;
    }
    return out;
}

// While dumping, the points a pass names: a whole prompt's every stage, a
// chunked one's last logits only (its chunks' stages have no whole-prompt
// counterpart).
void dump_pass(const LmDecoder &dec, ggml_cgraph *graph, bool whole, bool last_chunk) {
    if (!debug_dump_active() || !(whole || last_chunk)) return;
    const std::string g = dec.names.graph;
    const LmDumpStages &st = dec.names.dump;
    std::vector<std::pair<std::string, const char *>> points = {{g + dec.names.logits, st.logits}};
    if (whole) {
        points.push_back({g + "token_emb", st.token_emb});
        points.push_back({g + "audio_injected", st.audio_injected});
        points.push_back({g + "out_before_head", st.out_before_head});
        // A block that is both takes the last one's stage, then the middle one's.
        const int32_t last = dec.hp.n_layers - 1, mid = dec.hp.n_layers / 2;
        // The indices ascend, so comparing with the last kept one removes duplicates: 2 layers
        // give blocks 0 and 1, while 1 layer gives block 0 alone, dumped under the last block's
        // stage.
        std::vector<int32_t> kept = {0};
        for (int32_t l : {mid, last}) {
            if (l != kept.back()) kept.push_back(l);
        }
        for (int32_t l : kept) {
            const char *stage = l == last ? st.last_block : l == mid ? st.mid_block : st.first_block;
            points.push_back({g + "block." + std::to_string(l) + ".out", stage});
        }
    }
    for (const auto &[name, stage] : points) {
        // A point the graph does not name is skipped, and one without a stage is dumped under its
        // tensor name.
        if (ggml_tensor *t = ggml_graph_get_tensor(graph, name.c_str()))
            dump_tensor(name.c_str(), t, stage ? stage : name.c_str());
    }
}

int64_t since(int64_t t0) { return ggml_time_us() - t0; }

// The operations of a graph by code, and its node count.
void count_ops(ggml_cgraph *graph, LmRunTimes &t) {
    t.step_nodes = ggml_graph_n_nodes(graph);
    t.step_ops.assign(size_t(GGML_OP_COUNT), 0);
    for (int i = 0; i < t.step_nodes; ++i) {
        const int op = int(ggml_graph_node(graph, i)->op);
        if (op >= 0 && op < GGML_OP_COUNT) ++t.step_ops[size_t(op)];
    }
}

// One pass over prompt tokens [at, at + len); the argmax of its last token.
auralith_status prompt_pass(auralith_session &s, ggml_backend_sched_t sched, const LmDecoder &dec, KvCache &cache,
                            const LmPrompt &p, const LmRunOptions &opt, int32_t at, int32_t len, int32_t &next,
                            std::vector<float> *logits) {
    const int64_t H = dec.hp.hidden;
    int32_t first_frame = 0;
    std::vector<LmAudioSpan> runs = spans_within(p, at, len, first_frame);
    LmPassShape shape;
    shape.T = len;
    shape.n_past = at;
    // The pass attends to all rows up to its own end, so a chunk of 100 tokens starting at 200
    // sees 300 rows.
    shape.n_kv = at + len;
    shape.whole = at == 0 && len == int32_t(p.ids.size());
    // The counts are summed before runs is moved into the shape. A single run is described by
    // audio_first and n_audio, and only several runs fill spans.
    for (const LmAudioSpan &r : runs) shape.n_audio += r.count;
    if (runs.size() == 1) shape.audio_first = runs.front().first;
    if (runs.size() > 1) shape.spans = std::move(runs);
    shape.flash = opt.flash;
    shape.inject = opt.inject;

    const int64_t t0 = ggml_time_us();
    GraphCtx g(dec);
    const LmPassGraph pass = lm_pass_graph(g.ctx, dec, cache, shape);
    const LmLines &lines = opt.lines;
    const int32_t stride = std::max(opt.chunk > 0 ? opt.chunk : int32_t(p.ids.size()), 1);
    // Both numbers serve the error lines and count from 1: 250 tokens with a stride of 100 make 3
    // chunks, and the pass at 200 is chunk 3.
    const int32_t chunks = (int32_t(p.ids.size()) + stride - 1) / stride, chunk = at / stride + 1;
    if (auralith_status st = shape.whole
                                 ? place(sched, pass.graph, opt.component, len, lines.prefill_alloc, len)
                                 : place(sched, pass.graph, opt.component, len, lines.chunk_alloc, chunk, chunks))
        return st;
    set(pass.token_ids, std::vector<int32_t>(p.ids.begin() + at, p.ids.begin() + at + len));
    set(pass.positions, counting(at, len));
    std::vector<ggml_fp16_t> mask(size_t(shape.n_kv) * size_t(len));
    fill_prefill_mask(mask.data(), shape.n_kv, len, at);
    set(pass.mask, mask);
    // Cache rows equal token positions here, widened to the 64-bit indices this input takes.
    if (pass.kv_idx) {
        const std::vector<int32_t> rows = counting(at, len);
        set(pass.kv_idx, std::vector<int64_t>(rows.begin(), rows.end()));
    }
    // Audio reaches the graph either as a bare block of frames or as an overlay as long as the
    // pass, depending on which inputs the graph was built with. The block starts at first_frame,
    // so a chunk that begins inside a span does not replay the span's start.
    if (pass.audio) {
        const float *from = p.audio + size_t(first_frame) * size_t(H);
        set(pass.audio, std::vector<float>(from, from + size_t(shape.n_audio) * size_t(H)));
    }
    if (pass.overlay) {
        std::vector<float> overlay(size_t(H) * size_t(len), 0.0f), keep(size_t(len), 1.0f);
        lay_over(p, H, at, len, 0, overlay, keep);
        set(pass.overlay, overlay);
        set(pass.keep, keep);
    }
    const int64_t t1 = ggml_time_us();
    if (auralith_status st =
            shape.whole ? compute(s, sched, pass.graph, opt.component, false, lines.prefill_compute)
                        : compute(s, sched, pass.graph, opt.component, false, lines.chunk_compute, chunk, chunks))
        return st;
    const int64_t t2 = ggml_time_us();
    dump_pass(dec, pass.graph, shape.whole, at + len == int32_t(p.ids.size()));
    // The clock is read again after dumping, which keeps the dump out of the read time.
    const int64_t t3 = ggml_time_us();
    ggml_backend_tensor_get(pass.argmax, &next, 0, sizeof next);
    if (logits) {
        logits->resize(size_t(dec.hp.vocab));
        ggml_backend_tensor_get(pass.logits, logits->data(), 0, logits->size() * sizeof(float));
    }
    if (opt.times) {
        opt.times->prefill_build_us += t1 - t0;
        opt.times->prefill_compute_us += t2 - t1;
        opt.times->prefill_read_us += since(t3);
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

// Expects ascending samples and a q from 0 to 1, and rounds the index down without interpolating:
// 10 samples at 0.95 give index 8, the ninth value. No samples give 0.
double lm_percentile_ms(const std::vector<int64_t> &sorted_us, double q) {
    if (sorted_us.empty()) return 0.0;
    const size_t i = std::min(sorted_us.size() - 1, size_t(double(sorted_us.size() - 1) * q));
    return double(sorted_us[i]) / 1000.0;
}

// Only the pointer to the frames is kept, so the audio buffer must outlive the decoding of the
// returned prompt.
LmPrompt lm_prompt_of(const AssembledPrompt &p, const float *audio) {
    LmPrompt lp;
    lp.ids = p.ids;
    lp.audio = audio;
    lp.audio_first = p.span_first();
    lp.n_audio = p.span_len;
    return lp;
}

// Gives both ways of describing audio one form: explicit spans win, otherwise the single first and
// count pair becomes one span, and no audio gives an empty list.
std::vector<LmAudioSpan> lm_audio_spans(const LmPrompt &p) {
    if (!p.spans.empty()) return p.spans;
    if (p.n_audio > 0) return {{p.audio_first, p.n_audio}};
    return {};
}

// Positions must ascend for runs to merge: 3, 4, 5, 9, 10 become {3,3} and {9,2}. A repeated
// position does not extend a run but starts another span.
std::vector<LmAudioSpan> lm_spans_of_positions(const std::vector<int32_t> &positions) {
    std::vector<LmAudioSpan> out;
    for (int32_t pos : positions) {
        if (!out.empty() && out.back().first + out.back().count == pos) {
            ++out.back().count;
        } else {
            out.push_back({pos, 1});
        }
    }
    return out;
}

// Chunks run in prompt order because each one attends to the rows the earlier ones wrote. Every
// pass overwrites first, so the value left is the argmax after the last prompt token; logits are
// read for that final pass only. If a pass fails, used and n_past keep their old values even
// though some rows may have been rewritten.
auralith_status lm_prefill(auralith_session &s, ggml_backend_sched_t sched, const LmDecoder &dec, KvCache &cache,
                           const LmPrompt &prompt, const LmRunOptions &opt, int32_t &first,
                           std::vector<float> *logits) {
    if (!sched || cache.n_seq != 1 || !cache.k) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: no scheduler or single-sequence cache", opt.component);
    }
    if (auralith_status st = check_prompt(dec, prompt, cache.n_ctx, opt.component)) return st;
    const int32_t T = int32_t(prompt.ids.size());
    const int32_t chunk = opt.chunk > 0 ? opt.chunk : T;
    if (chunk < T && opt.lines.chunks)
        auralith_log(AURALITH_LOG_DEBUG, opt.lines.chunks, T, (T + chunk - 1) / chunk, chunk);
    for (int32_t at = 0; at < T; at += chunk) {
        const int32_t len = std::min(chunk, T - at);
        if (auralith_status st =
                prompt_pass(s, sched, dec, cache, prompt, opt, at, len, first, at + len == T ? logits : nullptr)) {
            return st;
        }
    }
    cache.used = cache.n_past = T;
    return AURALITH_STATUS_OK;
}

// Prefills, then lets greedy_decode call the step lambda for each further token. The lambdas share
// the window, the current step graph and the mask, and a step that reaches the window's end
// replaces the graph before it uploads anything.
auralith_status lm_decode_one(auralith_session &s, ggml_backend_sched_t sched, const LmDecoder &dec, KvCache &cache,
                              const LmPrompt &prompt, const LmRunOptions &opt, std::vector<int32_t> &tokens) {
    tokens.clear();
    int32_t first = opt.eos;
    {
        const StageMark stage(RunStage::prefill);
        if (auralith_status st = lm_prefill(s, sched, dec, cache, prompt, opt, first)) return st;
    }
    const int32_t T = int32_t(prompt.ids.size());

    // A step attends to a window of the cache, rebuilt twice as wide when a
    // step reaches its end; the mask opens the rows written. A cache allowed
    // to grow follows the window, keeping its rows.
    const int32_t capacity = std::max(cache.n_ctx, opt.backend ? opt.grow_to : 0);
    std::unique_ptr<GraphCtx> g;
    LmPassGraph step;
    int32_t window = 0;
    auto widen = [&](int32_t need) -> auralith_status {
        // The first window is rounded up to kStepWindow, later ones double, and capacity caps
        // both. After a prompt of 100 tokens the first step needs 101 rows and gets 128; position
        // 128 then asks for 129 and gets 256.
        window = std::min(
            capacity, std::max(need, window > 0 ? 2 * window : (need + kStepWindow - 1) / kStepWindow * kStepWindow));
        LmPassShape shape;
        shape.T = 1;
        shape.n_kv = window;
        shape.flash = opt.flash;
        ggml_backend_sched_reset(sched);  // before the old graph's headers go
        g.reset();
        // Growth belongs between dropping the old graph and building the next, which has to be
        // built over the cache as it stands after growing.
        if (window > cache.n_ctx) {
            const LmAttnParams &a = dec.hp.attn;
            const int32_t rows = kv_alloc_size(window, capacity);
            if (!kv_grow(cache, opt.backend, rows, a.n_head_kv, a.head_dim, dec.hp.n_layers)) {
                return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                                "%s: KV cache growth to %d positions failed — out of memory. Lower "
                                "auralith_session_params.n_ctx.",
                                opt.component, rows);
            }
        }
        const int64_t t0 = ggml_time_us();
        g = std::make_unique<GraphCtx>(dec);
        const int64_t t1 = ggml_time_us();
        step = lm_pass_graph(g->ctx, dec, cache, shape);
        const int64_t t2 = ggml_time_us();
        const auralith_status st = place(sched, step.graph, opt.component, window, opt.lines.step_alloc);
        if (LmRunTimes *t = opt.times) {
            t->step_ctx_us += t1 - t0;
            t->step_build_us += t2 - t1;
            t->step_alloc_us += since(t2);
            t->window = window;
            // The operations are counted for the first step graph only; a non-zero node count
            // marks them as taken.
            if (step.graph && t->step_nodes == 0) count_ops(step.graph, *t);
        }
        return st;
    };
    // Sized for the full capacity once, so widening loses no opened rows; each step uploads just
    // the first window entries. Rows 0 to T - 1 are open from the start because prefill filled
    // them.
    std::vector<ggml_fp16_t> mask(size_t(capacity), ggml_fp32_to_fp16(-INFINITY));
    std::fill(mask.begin(), mask.begin() + T, ggml_fp32_to_fp16(0.0f));

    GreedyLoop loop;
    loop.eos = opt.eos;
    loop.max_new = opt.max_new;
    loop.n_past = T;
    loop.n_ctx = capacity;
    loop.component = opt.component;
    if (opt.truncation_note) loop.truncation_note = opt.truncation_note;
    const GreedyStep one = [&](int32_t token, int32_t pos, int32_t &next) -> auralith_status {
        // Position pos is also the cache row the token is written to, so the window must hold pos
        // + 1 rows.
        if (pos >= window) {
            if (auralith_status st = widen(pos + 1)) return st;
        }
        const int64_t t0 = ggml_time_us();
        // The row being written is opened before the upload, as the token attends to itself too.
        mask[size_t(pos)] = ggml_fp32_to_fp16(0.0f);
        set(step.token_ids, std::vector<int32_t>{token});
        set(step.positions, std::vector<int32_t>{pos});
        set(step.kv_idx, std::vector<int64_t>{pos});
        set(step.mask, std::vector<ggml_fp16_t>(mask.begin(), mask.begin() + window));
        const int64_t t1 = ggml_time_us();
        if (auralith_status st = compute(s, sched, step.graph, opt.component, true, opt.lines.step_compute)) return st;
        const int64_t t2 = ggml_time_us();
        const LmDumpStages &dump = dec.names.dump;
        // The first step runs at pos T, so T + 7 is the eighth: position 107 after a prompt of 100
        // tokens.
        if (dump.step_logits && pos == T + 7 && debug_dump_active())
            dump_tensor(dump.step_logits, step.logits, dump.step_logits_stage ? dump.step_logits_stage : "");
        const int64_t t3 = ggml_time_us();
        ggml_backend_tensor_get(step.argmax, &next, 0, sizeof next);
        // Advanced only after a successful compute, so after a failed step the counts still
        // describe the last completed row.
        cache.used = cache.n_past = pos + 1;
        if (LmRunTimes *t = opt.times) {
            t->step_set_us += t1 - t0;
            t->step_compute_us.push_back(t2 - t1);
            t->step_get_us += since(t3);
            ++t->steps;
        }
        return AURALITH_STATUS_OK;
    };
    const StageMark stage(RunStage::step);
    const int64_t t_loop = ggml_time_us();
    const auralith_status st = greedy_decode(s, loop, first, one, tokens);
    if (opt.times) opt.times->step_loop_us += since(t_loop);
    return st;
}

// Results come back in prompt order, with the token lists and reasons reset before anything can
// fail. Each prompt owns one cache sequence, and all are checked before the shared prefill starts,
// so one malformed prompt refuses the whole batch.
auralith_status lm_decode_batch(auralith_session &s, ggml_backend_sched_t sched, const LmDecoder &dec, KvCache &cache,
                                const std::vector<LmPrompt> &prompts, const LmRunOptions &opt,
                                std::vector<std::vector<int32_t>> &tokens, std::vector<uint8_t> &reasons) {
    const int32_t n = int32_t(prompts.size());
    tokens.assign(prompts.size(), {});
    reasons.assign(prompts.size(), LM_STOP_EOS);
    if (!sched || n < 1 || cache.n_seq != n || !cache.k || !opt.flash) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "%s: batched decoding needs a scheduler, flash attention and one cache sequence per prompt",
                        opt.component);
    }
    int32_t T = 0;
    for (const LmPrompt &p : prompts) {
        if (auralith_status st = check_prompt(dec, p, cache.n_ctx, opt.component)) return st;
        T = std::max(T, int32_t(p.ids.size()));
    }
    const int64_t H = dec.hp.hidden;
    std::vector<int32_t> first(prompts.size(), opt.eos);
    {
        const StageMark stage(RunStage::prefill);
        const int64_t t0 = ggml_time_us();
        GraphCtx g(dec);
        const LmBatchPrefillGraph pre = lm_batch_prefill_graph(g.ctx, dec, cache, T, n);
        if (auralith_status st = place(sched, pre.graph, opt.component, int64_t(T) * n)) return st;
        // Short prompts are padded with token 0; their rows past the prompt
        // stay masked until a step writes them.
        std::vector<int32_t> ids(size_t(T) * size_t(n), 0), positions, last;
        std::vector<int64_t> rows;
        std::vector<float> overlay(size_t(H) * size_t(T) * size_t(n), 0.0f), keep(size_t(T) * size_t(n), 1.0f);
        for (int32_t u = 0; u < n; ++u) {
            const LmPrompt &p = prompts[size_t(u)];
            const int32_t len = int32_t(p.ids.size());
            std::copy(p.ids.begin(), p.ids.end(), ids.begin() + size_t(u) * size_t(T));
            // The column offset places this prompt's frames in its own block of T columns; padding
            // keeps a zero overlay and a keep of 1.
            lay_over(p, H, 0, len, int64_t(u) * T, overlay, keep);
            const std::vector<int32_t> count = counting(0, T);
            positions.insert(positions.end(), count.begin(), count.end());
            rows.insert(rows.end(), count.begin(), count.end());
            // Index of the prompt's real last token in the flattened batch, not of its padding:
            // with T 10, prompt 2 of 7 tokens gives 26.
            last.push_back(u * T + len - 1);
        }
        // One T x T mask serves every prompt, as they all start at row 0.
        std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
        fill_prefill_mask(mask.data(), T, T, 0);
        set(pre.token_ids, ids);
        set(pre.overlay, overlay);
        set(pre.keep, keep);
        set(pre.positions, positions);
        set(pre.mask, mask);
        set(pre.kv_idx, rows);
        set(pre.last, last);
        const int64_t t1 = ggml_time_us();
        if (auralith_status st = compute(s, sched, pre.graph, opt.component, false)) return st;
        const int64_t t2 = ggml_time_us();
        ggml_backend_tensor_get(pre.argmax, first.data(), 0, first.size() * sizeof(int32_t));
        if (opt.times) {
            opt.times->prefill_build_us += t1 - t0;
            opt.times->prefill_compute_us += t2 - t1;
            opt.times->prefill_read_us += since(t2);
        }
    }

    // A prompt whose first token ends it, or fills the budget, sits the
    // steps out, as the single decode stops there.
    LmBatchState state;
    std::vector<uint8_t> budget_spent(prompts.size(), 0);
    bool any = false;
    for (int32_t u = 0; u < n; ++u) {
        const bool ended = first[size_t(u)] == opt.eos;
        if (!ended) tokens[size_t(u)].push_back(first[size_t(u)]);
        // The first token already counts towards max_new, so a limit of 1 leaves nothing for the
        // steps to add.
        budget_spent[size_t(u)] = !ended && opt.max_new <= 1;
        const bool active = !ended && !budget_spent[size_t(u)];
        any = any || active;
        state.active.push_back(active);
        state.last_token.push_back(first[size_t(u)]);
        // The prompt's own length, not T: the first step then overwrites the first padded row, and
        // the mask never opens padding that has not been replaced.
        state.n_past.push_back(int32_t(prompts[size_t(u)].ids.size()));
    }
    auralith_status st = AURALITH_STATUS_OK;
    // If no prompt is active, the step graph is not even built.
    if (any) {
        const StageMark stage(RunStage::step);
        const int64_t t0 = ggml_time_us();
        GraphCtx g(dec);
        const LmStepIO io = lm_batch_step_graph(g.ctx, dec, cache, cache.n_ctx, n);
        st = place(sched, io.graph, opt.component, cache.n_ctx);
        // Filled only when the batched decode succeeds; otherwise the zeros it starts with are
        // what the times receive.
        LmDecodeStats stats;
        if (!st) {
            st =
                lm_batched_decode(&s, sched, io, n, cache.n_ctx, opt.eos, opt.max_new, state, tokens, &stats, &reasons);
        }
        if (opt.times) {
            opt.times->steps += stats.steps;
            opt.times->step_loop_us += since(t0);
            opt.times->window = cache.n_ctx;
        }
    }
    for (int32_t u = 0; u < n; ++u) {
        // Has to follow the batched decode, which replaces reasons and reports inactive utterances
        // as LM_STOP_EOS.
        if (budget_spent[size_t(u)]) reasons[size_t(u)] = LM_STOP_BUDGET;
        // lm_batched_decode keeps the end token; the single decode does not.
        std::vector<int32_t> &list = tokens[size_t(u)];
        if (!list.empty() && list.back() == opt.eos && reasons[size_t(u)] == LM_STOP_EOS) list.pop_back();
    }
    destroy_lm_batch_state(state);
    return st;
}

}  // namespace auralith
