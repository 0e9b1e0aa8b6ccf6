/*
 * Runs an encoder-decoder utterance around graphs that the caller's build functions make. The
 * encoder pass computes the features, copies the output to host memory and leaves the tensor in
 * the session's enc_out. Decoding then goes either token by token through EncDecWindowSteps, or in
 * lock step over a batch through the builder, with packed encoder outputs and a cross mask
 * prepared here. The graphs share the session's compute context, so placing a decoder step graph
 * invalidates enc_out; whatever later steps need from the encoder must already be in the cross
 * cache or on the host.
 */
#include "decode/encdec_run.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "blocks/conformer.h"
#include "blocks/fastconformer.h"
#include "blocks/graph_ops.h"
#include "decode/greedy_loop.h"
#include "ggml-backend.h"
#include "model/family_model.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith {
namespace {

#ifdef AURALITH_TEST_SEAMS
// Process-wide and unsynchronised: it is set once before the sessions of a test run, and
// encdec_cpu_class reads it on every call.
bool g_force_device_paths = false;
#endif

}  // namespace

EncDecSession::~EncDecSession() { kv_release(kv); }

void init_encdec_session(EncDecSession &s, const BackendSet &backends) {
    // The defaults are stored first because apply_flash_attn_env takes both flags by reference and
    // may replace them.
    s.encoder_flash = backends.kind != BACKEND_KIND_METAL;
    s.decoder_flash = true;
    apply_flash_attn_env(s.encoder_flash, s.decoder_flash);
}

auralith_status encdec_run_checks(auralith_session *session, const float *samples, int n, const arch_ops &ops,
                                  const char *who, bool raw_samples) {
    if (!samples || n < 1 || !session || !session->model || session->model->arch != &ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    // The downcast is valid only because the arch comparison above has already tied the model to
    // the calling family.
    const auto &m = static_cast<const FamilyModel &>(*session->model);
    if (m.backends.backends.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (abort_requested(session)) return AURALITH_STATUS_ABORTED;
    if (!m.has_frontend && !raw_samples)
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: model has no MelFrontend", who);
    return AURALITH_STATUS_OK;
}

auralith_status encdec_encoder_pass(EncDecSession &s, const BackendSet &backends, StepPlan plan,
                                    const EncDecEncoderInput &in,
                                    const std::function<EncDecEncoderGraph(ggml_context *ctx, int32_t kv_type)> &build,
                                    const std::function<void()> &dump, std::vector<float> &host) {
    const std::string w = in.who;
    const StepMessages msg{w + ": compute context allocation failed — out of memory.",
                           w + ": ggml_backend_sched_new failed", "",
                           w + ": encoder graph allocation failed — out of memory.", w + ": encoder compute failed"};
    const int32_t kv_type = s.precision == 1 ? GGML_TYPE_F32 : s.precision == 2 ? GGML_TYPE_F16 : kFlashKvAuto;
    // plan was taken by value, so pointing it at this utterance's timer leaves the caller's plan
    // unchanged.
    plan.compute_us = in.encoder_us;
    EncDecEncoderGraph eg;
    const auto make = [&](ggml_context *ctx) {
        // The last pass's output lived in the context this graph replaces.
        s.enc_out = nullptr;
        eg = build(ctx, kv_type);
        // A build that lacks its input or output tensor counts as no graph at all, since upload
        // and the final copy use both without another check.
        return eg.mel_in && eg.out ? eg.graph : nullptr;
    };
    const auto upload = [&] {
        ggml_backend_tensor_set(eg.mel_in, in.feats, 0, size_t(in.frames) * size_t(in.n_mels) * sizeof(float));
        if (eg.pos_in) {
            // The table has 2T - 1 rows, and the third argument is the row of relative position
            // zero. For T = 100 there are 199 rows and the centre is (199 + 1) / 2 - 1 = 99, with
            // 99 rows on either side.
            const int32_t rows = int32_t(eg.pos_in->ne[1]);
            rel_pos_table(in.d_model, rows, (rows + 1) / 2 - 1, s.inv_freq, s.pos_table);
            ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
        }
    };
    if (auralith_status st = graph_step(s, backends, plan, msg, make, upload)) return st;
    if (in.dumping && dump) dump();
    if (auralith_status st = copy_encoder_output(eg.out, in.who, host)) return st;
    // Set only after the copy succeeded, so a failed pass that got as far as building leaves
    // enc_out null rather than pointing at an unusable output.
    s.enc_out = eg.out;
    return AURALITH_STATUS_OK;
}

// The mask carries state between calls: each step opens one more entry and uploads the whole
// vector, so positions must come in ascending order without gaps. The caller sizes the mask to the
// graph's window and keeps pos below that size.
auralith_status encdec_window_step(SessionCore &s, KvCache &kv, const EncDecStep &sg, std::vector<ggml_fp16_t> &mask,
                                   int32_t token, int32_t pos, const char *who, int32_t &next) {
    // The cache row index is an int64 input while the position id is an int32 one, hence two
    // variables holding the same number.
    const int64_t row = pos;
    mask[size_t(pos)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(sg.token_id, &token, 0, sizeof token);
    set_input(sg.pos_id, &pos, sizeof pos);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const ggml_status rc = compute_decode_step(s, sg.graph);
    // The abort test comes before the general failure test, because an aborted compute also
    // returns a status other than success and would otherwise be reported as a backend error.
    if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
    if (rc != GGML_STATUS_SUCCESS)
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "%s: decoder step compute failed (%d)", who, int(rc));
    // The counters move only after a successful compute, so a failed step does not count its row
    // as filled.
    kv.used = kv.n_past = pos + 1;
    next = read_token(sg.argmax);
    return AURALITH_STATUS_OK;
}

// Keeps references to the session and the backend set, so both must outlive this object. No graph
// is built here; the first step does that.
EncDecWindowSteps::EncDecWindowSteps(EncDecSession &s, const BackendSet &backends, int32_t cap, StepPlan plan,
                                     Build build, std::string who)
    : s_(s), backends_(backends), cap_(cap), plan_(plan), build_(std::move(build)), who_(std::move(who)) {}

// Builds the graph for the window that holds pos and restores the mask to match it. With cap_ 448
// on a CPU-class device, pos 64 gives 128, and pos 300 gives 512 cut to 448. Other devices take
// cap_ at once, so they build a single graph. pos must be below cap_, since the window never grows
// past it.
auralith_status EncDecWindowSteps::place(int32_t pos) {
    window_ = cap_;
    if (encdec_cpu_class(backends_)) {
        window_ = 64;
        while (window_ <= pos) window_ *= 2;
        window_ = std::min(window_, cap_);
    }
    const StepMessages msg{who_ + ": compute context allocation failed (step) — out of memory.", "",
                           who_ + ": build_step_graph failed", who_ + ": step graph allocation failed — out of memory.",
                           ""};
    StepPlan plan = plan_;
    plan.extent = window_;
    ggml_cgraph *placed = nullptr;
    const auto make = [&](ggml_context *ctx) {
        // Building replaces the context that held the encoder's output, so the pointer is dropped
        // before it can dangle.
        s_.enc_out = nullptr;
        graph_ = build_(ctx, window_);
        return graph_.argmax ? graph_.graph : nullptr;
    };
    if (auralith_status st = place_step(s_, backends_, plan, msg, make, placed)) return st;
    // The rows written before this window stay open.
    mask_.assign(size_t(window_), ggml_fp32_to_fp16(-INFINITY));
    // Rebuilding in mid-decode must not hide history: at pos 64 in a window of 128, entries 0 to
    // 63 open here and encdec_window_step opens entry 64.
    std::fill_n(mask_.begin(), std::min(pos, window_), ggml_fp32_to_fp16(0.0f));
    return AURALITH_STATUS_OK;
}

auralith_status EncDecWindowSteps::step(int32_t token, int32_t pos, int32_t &next) {
    // A null graph marks the first call. Afterwards the graph is replaced only when pos reaches
    // the window's end, so most steps pay no build cost.
    if (!graph_.graph || pos >= window_) {
        if (auralith_status st = place(pos)) return st;
    }
    return encdec_window_step(s_, s_.kv, graph_, mask_, token, pos, who_.c_str(), next);
}

// An unknown kind counts as a CPU, which selects the growing windows instead of one fixed at full
// size.
bool encdec_cpu_class(const BackendSet &backends) {
#ifdef AURALITH_TEST_SEAMS
    if (g_force_device_paths) return false;
#endif
    return backends.kind == BACKEND_KIND_UNKNOWN || backends.kind == BACKEND_KIND_CPU ||
           backends.kind == BACKEND_KIND_ACCEL;
}

#ifdef AURALITH_TEST_SEAMS
void encdec_force_device_paths_for_test(bool on) { g_force_device_paths = on; }
#endif

// A session value of zero or less means no limit, and one above the model's count is ignored. With
// 448 model positions, n_ctx 200 gives 200, while 0 or 1000 gives 448.
int32_t encdec_decoder_context(int32_t model_positions, int32_t n_ctx) {
    const int32_t context = model_positions > 0 ? model_positions : 1024;
    return n_ctx > 0 && n_ctx < context ? n_ctx : context;
}

// At 80 ms per frame, 1500 frames are 120 s and give 1440 tokens; at 20 ms they are 30 s, whose
// 360 tokens rise to the floor of 512.
int32_t encdec_token_budget(double ms_per_frame, int32_t t_enc) {
    if (ms_per_frame <= 0.0) return std::max(t_enc, 512);
    const double b = double(t_enc) * ms_per_frame / 1000.0 * 12.0;
    if (b <= 0.0) return 512;
    // Converting a double beyond the int32 range is undefined behaviour, so the value is capped
    // before the cast.
    if (b >= 2147483647.0) return INT_MAX;
    return std::max(512, int32_t(b));
}

auralith_status copy_encoder_output(const ggml_tensor *out, const char *who, std::vector<float> &host) {
    const int64_t e = out->ne[0], t_enc = out->ne[1];
    if (e < 1 || t_enc < 1) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: encoder output has degenerate shape [%d, %d]", who,
                        int(e), int(t_enc));
    }
    // The vector is resized to exactly this output, so its size divided by the width gives the
    // frame count even when the buffer is reused.
    host.resize(size_t(e * t_enc));
    ggml_backend_tensor_get(out, host.data(), 0, host.size() * sizeof(float));
    return AURALITH_STATUS_OK;
}

int32_t read_token(const ggml_tensor *t) {
    int32_t v = 0;
    ggml_backend_tensor_get(t, &v, 0, sizeof v);
    return v;
}

// Reads just the last row from the backend, at byte offset (n - 1) * nb[1], instead of copying the
// full logits. It needs at least one row.
int32_t last_row_argmax(const ggml_tensor *logits) {
    const int64_t v = logits->ne[0], n = logits->ne[1];
    std::vector<float> row(static_cast<size_t>(v));
    ggml_backend_tensor_get(logits, row.data(), size_t(n - 1) * logits->nb[1], size_t(v) * sizeof(float));
    return greedy_argmax(row.data(), v);
}

void upload_prompt_inputs(ggml_tensor *token_ids, ggml_tensor *pos_ids, ggml_tensor *causal_mask,
                          const std::vector<int32_t> &ids) {
    const size_t n = ids.size();
    std::vector<int32_t> positions(n);
    for (size_t i = 0; i < n; ++i) positions[i] = int32_t(i);
    ggml_backend_tensor_set(token_ids, ids.data(), 0, n * sizeof(int32_t));
    set_input(pos_ids, positions.data(), n * sizeof(int32_t));
    if (!causal_mask) return;
    std::vector<float> mask(n * n, -1e9f);
    // Row i is the query and opens columns 0 to i. For n = 3, row 1 becomes 0, 0, -1e9.
    for (size_t i = 0; i < n; ++i) std::fill_n(mask.begin() + std::ptrdiff_t(i * n), i + 1, 0.0f);
    ggml_backend_tensor_set(causal_mask, mask.data(), 0, mask.size() * sizeof(float));
}

std::vector<float> encdec_pack_encoder_outputs(const std::vector<const std::vector<float> *> &outputs, size_t width,
                                               int32_t t_max) {
    // Slots have a fixed stride, so utterance i begins at i * slot whatever the lengths. With
    // width 512 and t_max 100 a slot is 51200 floats, and utterance 2 starts at 102400.
    const size_t slot = width * size_t(std::max(t_max, 0));
    std::vector<float> in(slot * outputs.size(), 0.0f);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::vector<float> *o = outputs[i];
        // A null entry leaves its slot zero, and an output longer than the slot is cut so that it
        // cannot spill into the next utterance.
        if (o) std::copy_n(o->begin(), std::min(o->size(), slot), in.begin() + std::ptrdiff_t(i * slot));
    }
    return in;
}

std::vector<ggml_fp16_t> encdec_cross_mask(const std::vector<int32_t> &lengths, int32_t t_max) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const size_t row = size_t(std::max(t_max, 0));
    std::vector<ggml_fp16_t> mask(lengths.size() * row, ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Lengths 3 and 0 with t_max 4 give the rows open, open, open, closed and open, closed,
        // closed, closed. The inner minimum keeps the single open frame from being written when
        // t_max is 0.
        const int32_t len = lengths[i] > 0 ? std::min(lengths[i], t_max) : std::min(1, t_max);
        std::fill_n(mask.begin() + std::ptrdiff_t(i * row), len, open);
    }
    return mask;
}

EncDecStepBuilder encdec_batched_step_builder(SessionCore &s, const BackendSet &backends,
                                              std::function<StepPlan(int32_t n_kv)> plan, EncDecBatchedBuild build,
                                              const std::vector<ggml_fp16_t> &cross_mask) {
    // The session, the backends and the mask are captured by reference and must outlive the
    // returned builder; plan and build are moved into it.
    return [&s, &backends, plan = std::move(plan), build = std::move(build), &cross_mask](
               int32_t n_kv, EncDecStepIO &io) -> auralith_status {
        EncDecBatchedStep g;
        const auto make = [&](ggml_context *ctx) {
            g = build(ctx, n_kv);
            return g.argmax ? g.graph : nullptr;
        };
        ggml_cgraph *graph = nullptr;
        if (auralith_status st = place_step(s, backends, plan(n_kv), StepMessages{}, make, graph)) return st;
        // Each new window brings a new graph with its own mask tensor, so the upload is repeated
        // on every build, and only after place_step has given the tensor memory.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io.token_ids = g.token_ids;
        io.positions = g.pos_ids;
        io.cache_rows = g.kv_idx;
        io.self_mask = g.self_mask;
        io.argmax = g.argmax;
        io.graph = graph;
        return AURALITH_STATUS_OK;
    };
}

UtteranceResult encdec_utterance_result(auralith_session &s, bool any_token, std::string text, std::string raw_text,
                                        uint8_t reason, const BatchTimes &times) {
    UtteranceResult r;
    if (any_token) {
        SegmentItem seg;
        // The segment takes a copy, because text itself is moved into the result two lines further
        // down.
        seg.text = text;
        r.segments.push_back(std::move(seg));
        r.text = std::move(text);
        r.raw_text = std::move(raw_text);
        r.code = 0;
        r.has_result = true;
    }
    r.status = reason == ENCDEC_STOP_BUDGET   ? AURALITH_STATUS_TRUNCATED
               : reason == ENCDEC_STOP_REPEAT ? AURALITH_STATUS_REPETITION
                                              : AURALITH_STATUS_OK;
    // Both the budget stop and the repetition stop set this flag; it is never cleared here, so one
    // cut utterance marks the whole batch.
    if (r.status != AURALITH_STATUS_OK) s.truncated = true;
    // The divisor is at least 1, so a batch that decoded nothing does not divide by zero. With
    // three decoded utterances, 900 us becomes 300 us each, and any remainder is dropped.
    const int64_t n = std::max<int64_t>(1, times.n_decoded);
    r.t_features_us = times.features_us / n;
    r.t_encoder_us = times.encoder_us / n;
    r.t_decoder_us = times.decoder_us / n;
    return r;
}

void encdec_log_batch_perf(const char *owner, int32_t n, int32_t t_max, int32_t kv_cap, int32_t n_prompt,
                           const BatchTimes &times) {
    if (!env_flag("AURALITH_PERF_DEBUG")) return;
    auralith_log(AURALITH_LOG_DEBUG,
                 "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                 "(serial x%d)  decode=%.1fms (batched)",
                 owner, n, t_max, kv_cap, n_prompt, double(times.features_us) / 1000.0,
                 double(times.encoder_us) / 1000.0, n, double(times.decoder_us) / 1000.0);
}

}  // namespace auralith
