/*
 * Plays back a scripted answer: load turns metadata keys into fields of the model, and run copies
 * those fields into the session without recognising anything. When the file carries the weight
 * tensor, run first does one small real computation on the model's backends, so the scheduler path
 * is exercised as well. Half-built objects have clear owners: a unique_ptr in load, and the
 * session's own slots during a computation. The family has to be registered before a file with its
 * architecture name can be matched to the function table.
 */
#include "echo_family.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/metadata.h"
#include "runtime/backend_set.h"
#include "runtime/debug_dump.h"
#include "runtime/session.h"
#include "runtime/threads.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace echo {
namespace {

using namespace auralith;

// Nothing resets this, so a test has to compare the count before and after rather than expect an
// absolute value.
std::atomic<int> g_runs{0};

struct EchoModel : auralith_model {
    // Also runs for a half-loaded model when load returns early, hence the null checks. The
    // backends go last because the weight buffers were allocated from them.
    ~EchoModel() override {
        load_common::release_weight_storage(weights);
        if (weight_ctx) ggml_free(weight_ctx);
        if (gguf) gguf_free(gguf);
        free_backend_set(backends);
    }
    const Tokenizer *tokenizer() const override { return has_tokenizer ? &tok : nullptr; }

    BackendSet backends;
    load_common::WeightStorage weights;
    ggml_context *weight_ctx = nullptr;
    gguf_context *gguf = nullptr;
    // Points into weight_ctx and is not freed on its own. Null when the file has no such tensor,
    // and run then keeps a score of 0.
    ggml_tensor *w = nullptr;
    Tokenizer tok;
    bool has_tokenizer = false;
    std::string text;
    int32_t status = 0;
    int32_t code = 0;
    bool fail_session = false;
    bool fail_after_alloc = false;
    bool until_abort = false;
};

struct EchoSession : auralith_session {};

// The unique_ptr owns the model until the last step, so an early return destroys it with whatever
// was acquired so far, and *out is written on success alone.
auralith_status load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    const int64_t t0 = ggml_time_us();
    auto m = std::make_unique<EchoModel>();
    m->arch = &echo_ops;
    m->variant = file->variant;
    const gguf_context *meta = file->gguf;
    if (auralith_status s = read_capabilities(meta, m->caps)) return s;
    if (auralith_status s = read_language_lists(meta, *m)) return s;
    int32_t granularity = 0;
    uint32_t features = 0;
    if (kv_i32_or(meta, "stt.test.granularity", "echo", 0, granularity)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    // Only a wrong type is an error here; a file without the key still loads.
    if (kv_opt_u32(meta, "stt.test.features", features) == KV_WRONG_TYPE) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    m->caps.timestamp_granularity = granularity;
    // The key can add feature bits but cannot take the base ones away.
    m->caps.features = FEATURE_BASE | features;
    if (kv_string_or(meta, "stt.test.text", "echo", "", m->text)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (kv_i32_or(meta, "stt.test.status", "echo", 0, m->status)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    // Has to follow the read of granularity, which serves as the default.
    if (kv_i32_or(meta, "stt.test.code", "echo", granularity, m->code)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    std::string tokenizer_model;
    if (kv_opt_string(meta, "tokenizer.ggml.model", tokenizer_model) == KV_READ) {
        if (auralith_status s = tokenizer_load(m->tok, meta)) return s;
        m->has_tokenizer = true;
    }

    // The first member is no_alloc: this second opening of the file creates tensor descriptors in
    // weight_ctx without data. The data is placed by load_weights once the backends are known.
    gguf_init_params gp = {true, &m->weight_ctx};
    m->gguf = gguf_init_from_file(file->path.c_str(), gp);
    if (!m->gguf || !m->weight_ctx) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_dev_t device = params ? static_cast<ggml_backend_dev_t>(params->device_handle) : nullptr;
    if (auralith_status s = select_backend(params ? params->backend_request : 0, device, "echo", m->backends)) {
        return s;
    }
    m->primary_backend = m->backends.primary;
    m->backend_name = backend_kind_name(m->backends.kind);
    // A file without tensors is valid; weight loading is skipped and w stays null.
    if (ggml_get_first_tensor(m->weight_ctx)) {
        if (auralith_status s =
                load_common::load_weights(file, m->gguf, m->weight_ctx, m->backends, params, "echo", m->weights)) {
            return s;
        }
        m->w = ggml_get_tensor(m->weight_ctx, "echo.w");
    }
    bool fail = false;
    // A malformed key and a scripted failure give the same status.
    if (kv_bool_or(meta, "stt.test.fail_load", "echo", false, fail) || fail) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (kv_bool_or(meta, "stt.test.fail_session", "echo", false, m->fail_session) ||
        kv_bool_or(meta, "stt.test.fail_after_alloc", "echo", false, m->fail_after_alloc) ||
        kv_bool_or(meta, "stt.test.until_abort", "echo", false, m->until_abort)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    m->load_time_us = ggml_time_us() - t0;
    *out = m.release();
    return AURALITH_STATUS_OK;
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    auto s = std::make_unique<EchoSession>();
    s->model = model;
    s->n_threads = params->n_threads;
    s->precision = params->precision;
    // struct_size tells how much of the struct the caller knows about. Below 20, n_ctx is not read
    // and the session keeps its default.
    if (params->struct_size >= 20) s->n_ctx = params->n_ctx;
    *out = s.release();
    // Fails with the session already handed out: the entry point must free it.
    return static_cast<EchoModel *>(model)->fail_session ? AURALITH_STATUS_BACKEND_ERROR : AURALITH_STATUS_OK;
}

// sum(x[0..k) * w) on the model's backends, through the session's per-run slots.
auralith_status weighted_sum(auralith_session *session, EchoModel &m, const float *samples, int n, float &out) {
    // Samples past k are ignored. With w = {1, 2} and samples {3, 4, 5}, the result is 3*1 + 4*2 =
    // 11.
    const int64_t k = ggml_nelements(m.w);
    if (n < k) return AURALITH_STATUS_AUDIO_TOO_SHORT;
    // The context holds descriptors and the graph, not tensor data (no_alloc), so x and y have no
    // memory until the scheduler allocates the graph.
    ggml_init_params ip = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    session->run_ctx = ggml_init(ip);
    if (!session->run_ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    ggml_tensor *x = ggml_new_tensor_1d(session->run_ctx, GGML_TYPE_F32, k);
    // The input and output flags keep the allocator from reusing these two buffers for other
    // tensors, so x survives until it is read and y can be fetched after the computation.
    ggml_set_input(x);
    ggml_tensor *y = ggml_sum(session->run_ctx, ggml_mul(session->run_ctx, x, m.w));
    ggml_set_output(y);
    debug_mark_output(y);
    ggml_cgraph *graph = ggml_new_graph(session->run_ctx);
    ggml_build_forward_expand(graph, y);
    session->run_sched = ggml_backend_sched_new(m.backends.backends.data(), nullptr, int(m.backends.backends.size()),
                                                GGML_DEFAULT_GRAPH_SIZE, false, false);
    if (!session->run_sched) return AURALITH_STATUS_BACKEND_ERROR;
    if (!sched_alloc_and_report(session->run_sched, graph, "echo", __LINE__, k)) return AURALITH_STATUS_OUT_OF_MEMORY;
    // Leaves the scheduler and graph context for the run's end to release.
    if (m.fail_after_alloc) return AURALITH_STATUS_BACKEND_ERROR;
    // Must come after the allocation, since x has no buffer before it.
    ggml_backend_tensor_set(x, samples, 0, size_t(k) * sizeof(float));
    set_backend_threads(session->run_sched, session->n_threads);
    if (ggml_backend_sched_graph_compute(session->run_sched, graph) != GGML_STATUS_SUCCESS) {
        return AURALITH_STATUS_BACKEND_ERROR;
    }
    ggml_backend_tensor_get(y, &out, 0, sizeof out);
    dump_tensor("echo.sum", y, "echo.graph");
    return AURALITH_STATUS_OK;
}

// Counts the run before anything can fail, so failed and aborted runs are included in run_calls.
auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    ++g_runs;
    auto &m = static_cast<EchoModel &>(*session->model);
    debug_dump_enabled();
    if (m.until_abort) {
        // Works on until the abort callback says stop: a test that this hangs is one that the stop never reached.
        session->text = "partial";
        // Set before the wait, so the partial text counts as a result even though the run ends as
        // aborted.
        session->has_result = true;
        while (!(session->abort_callback && session->abort_callback(session->abort_user_data))) {
            std::this_thread::yield();
        }
        session->aborted = true;
        return AURALITH_STATUS_ABORTED;
    }
    float score = 0.0f;
    if (m.w) {
        if (auralith_status s = weighted_sum(session, m, samples, n, score)) return s;
    }
    // Widened to 64 bits before multiplying, so long audio does not overflow; the lower bound of 1
    // avoids dividing by zero. 8000 samples at 16000 Hz give 500 ms.
    const int64_t duration_ms = int64_t(n) * 1000 / std::max(1, m.caps.sample_rate);
    session->text = m.text;
    session->raw_text = "<raw>" + m.text;
    session->language = params->language ? params->language : "";
    session->code = m.code;
    std::istringstream words(m.text);
    std::string word;
    // One token per word, so both lists share an index. For "ab cd" the tokens are 100 at 0 to 10
    // and 101 at 10 to 20; the first carries the computed score, the second 0.5. The index comes
    // from the session's word list, which must be empty on entry for the numbering to start at 0.
    while (words >> word) {
        const int32_t index = int32_t(session->words.size());
        session->tokens.push_back(
            {100 + index, word, index == 0 ? score : 0.5f, index * 10, index * 10 + 10, 0, index});
        session->words.push_back({word, index * 10, index * 10 + 10, 0, index, 1});
    }
    session->segments.push_back(
        {m.text, 0, duration_ms, 0, int32_t(session->words.size()), 0, int32_t(session->tokens.size()), 1});
    // NaN compares unequal even to itself, so a test must check this field with isnan.
    session->speaker_turns.push_back({0, duration_ms, 1, std::numeric_limits<float>::quiet_NaN()});
    session->t_features_us = 1000;
    session->t_encoder_us = 2000;
    session->t_decoder_us = 3000;
    // The result is complete before the scripted status is returned, so even a non-zero status
    // leaves a readable transcript.
    session->has_result = true;
    session->truncated = m.status == AURALITH_STATUS_TRUNCATED;
    session->repetition = m.status == AURALITH_STATUS_REPETITION;
    return m.status;
}

bool accepts_ext(const auralith_model *, int kind, uint32_t tag) { return kind == 0 && tag == kExtTag; }

constexpr arch_ops make_ops() {
    arch_ops ops{};
    ops.name = kArch;
    ops.load = &load;
    ops.init_context = &init_context;
    ops.run = &run;
    ops.accepts_ext = &accepts_ext;
    return ops;
}

}  // namespace

// make_ops is constexpr, so the table is ready before dynamic initialisers run. Its static
// lifetime keeps the registered pointer valid.
const arch_ops echo_ops = make_ops();

void register_echo_family() { auralith::register_test_arch(&echo_ops); }

vellicor::fixtures::GgufFixture echo_file(const std::string &text, int32_t status) {
    auto f = vellicor::fixtures::model_fixture(kArch);
    f.str("stt.test.text", text);
    // A zero status is left out because load defaults to it.
    if (status) f.i32("stt.test.status", status);
    return f;
}

int run_calls() { return g_runs.load(); }

}  // namespace echo
