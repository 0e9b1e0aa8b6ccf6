/*
 * Loads the decoder weights of a CTC or transducer head and runs the predictor and joint networks
 * of the latter one step at a time. build_host_decoder checks tensor sizes and moves the LSTM and
 * joint weights into CPU backend buffers, while the CTC weights and predictor embedding stay in
 * host vectors. The two runtime builders then make small graphs that point at those weights and
 * are computed again for each step. Encoder frames are projected once by project_encoder_frames,
 * and joint_step combines a projected frame with the output of predictor_step. Weights must
 * therefore outlive the runtimes built on them.
 */
#include "parakeet_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "parakeet.h"
#include "runtime/backend_set.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::parakeet {
namespace {

using set_threads_fn = void (*)(ggml_backend_t, int);
using set_threadpool_fn = void (*)(ggml_backend_t, ggml_threadpool *);

// An exception from the backend becomes null, so callers have one failure to test for.
ggml_backend_t new_cpu_backend() {
    try {
        return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    } catch (...) {
        return nullptr;
    }
}

// Looks up an optional CPU backend function by name through the device's registry. A null at any
// stage gives null, and the callers then go without that function.
void *cpu_proc(ggml_backend_t backend, const char *name) {
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

// Creates a context for tensor headers and, if asked, one graph; the third parameter turns off
// data allocation. The tensor count must cover operation results and views as well as inputs,
// since they all take a header from this memory.
ggml_context *new_meta_ctx(size_t tensors, size_t graph_nodes) {
    size_t bytes = tensors * ggml_tensor_overhead() + 256;
    if (graph_nodes) bytes += ggml_graph_overhead_custom(graph_nodes, false);
    ggml_init_params ip = {bytes, nullptr, true};
    return ggml_init(ip);
}

ggml_tensor *f32_1d(ggml_context *ctx, int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); }
ggml_tensor *f32_2d(ggml_context *ctx, int64_t n0, int64_t n1) {
    return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1);
}

// Swapping with an empty vector gives the memory back, which clear() would not do.
void drop(std::vector<float> &v) { std::vector<float>().swap(v); }

// The host copy goes once the tensor holds it.
void upload_and_drop(ggml_tensor *t, std::vector<float> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    drop(v);
}

// Negative dimensions count as zero, so a bad header value gives size 0 instead of a huge one. No
// tensor matches that, since read_tensor_to_f32 refuses empty ones.
size_t prod(int64_t a, int64_t b) { return size_t(std::max<int64_t>(a, 0)) * size_t(std::max<int64_t>(b, 0)); }

// The buffer goes before the backend it was allocated from.
void free_part(ggml_context *&ctx, ggml_backend_buffer_t &buffer, ggml_backend_t &backend) {
    release_buffer_and_ctx(buffer, ctx);
    guarded_backend_free(backend);
    backend = nullptr;
}

// The tensor pointers are cleared because they pointed into the freed context. Host vectors are
// left to free_host_decoder.
void free_joint_part(HostJointPart &j) {
    free_part(j.ctx, j.buffer, j.backend);
    j.enc_w_t = j.enc_b_t = j.pred_w_t = j.pred_b_t = j.out_w_t = j.out_b_t = nullptr;
    j.on_backend = false;
}

void free_predictor_part(HostPredictorPart &p) {
    free_part(p.ctx, p.buffer, p.backend);
    for (LstmLayerWeights &l : p.layers) l.wx_t = l.wh_t = l.bias_t = nullptr;
    p.on_backend = false;
}

// Drops a half-built decoder and passes the status through, so a failed build leaves no parts
// behind.
auralith_status fail_built(HostDecoderWeights &out, auralith_status status) {
    free_host_decoder(out);
    return status;
}

bool convert(const ggml_tensor *t, std::vector<float> &out, size_t want, const char *what) {
    if (!read_tensor_to_f32(t, out)) return false;
    if (out.size() != want) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: %s size %zu != %zu", what, out.size(), want);
        return false;
    }
    return true;
}

// The CTC head stays in host vectors and needs no backend. Its blank is the last class: with 100
// classes it is 99.
auralith_status build_ctc(const ParakeetHParams &hp, const ParakeetWeights &w, HostDecoderWeights &out) {
    HostCtcPart &c = out.ctc;
    c.n_classes = hp.ctc_classes;
    c.enc_dim = hp.d_model;
    if (c.n_classes < 2 || c.enc_dim < 1) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: CTC head of %d classes and width %d",
                        c.n_classes, c.enc_dim);
    }
    if (!read_tensor_to_f32(w.ctc_w, c.weight) || !read_tensor_to_f32(w.ctc_b, c.bias))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    const size_t want = prod(c.n_classes, c.enc_dim);
    if (c.weight.size() != want) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", c.weight.size(), want);
    }
    if (c.bias.size() != size_t(c.n_classes)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d",
                        c.bias.size(), c.n_classes);
    }
    out.durations.clear();
    // Set here because free_host_decoder leaves these two fields alone, and they could hold the
    // values of an earlier transducer build.
    out.max_symbols = 0;
    out.global_budget = false;
    c.blank = c.n_classes - 1;
    out.blank_id = out.blank_id_joint = c.blank;
    return AURALITH_STATUS_OK;
}

// Reads and checks the weights first, then creates the backend and uploads the LSTM layers. The
// embedding stays on the host, where predictor_step copies one row of it for each token.
auralith_status build_predictor(const ParakeetHParams &hp, const ParakeetWeights &w, HostPredictorPart &p) {
    p.hidden = hp.pred_hidden;
    p.vocab = hp.pred_vocab;
    const int64_t P = p.hidden;
    if (!read_tensor_to_f32(w.pred_embed, p.embed)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (p.embed.size() != prod(p.vocab, P)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", p.embed.size(),
                        prod(p.vocab, P));
    }
    // A negative count becomes zero, which is refused below once the embedding has been read.
    const int32_t n_layers = std::max(hp.pred_layers, 0);
    if (w.pred_lstm.size() < size_t(n_layers)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: %zu LSTM layers bound, %d declared",
                        w.pred_lstm.size(), n_layers);
    }
    p.layers.assign(size_t(n_layers), {});
    for (int32_t i = 0; i < n_layers; ++i) {
        LstmLayerWeights &l = p.layers[size_t(i)];
        const LstmTensors &t = w.pred_lstm[size_t(i)];
        if (!read_tensor_to_f32(t.wx, l.wx) || !read_tensor_to_f32(t.wh, l.wh) || !read_tensor_to_f32(t.bias, l.bias))
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        // The four gates are stacked in one matrix, hence 4 * P rows of P inputs.
        if (l.wx.size() != prod(P, 4 * P) || l.wh.size() != prod(P, 4 * P)) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", i);
        }
        if (l.bias.size() != prod(4, P)) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", i);
        }
    }
    const char *failed = "parakeet decoder: predictor ggml weight build failed";
    if (p.layers.empty() || P < 1) return log_fail(AURALITH_STATUS_BACKEND_ERROR, "%s", failed);
    p.backend = new_cpu_backend();
    if (!p.backend) {
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
    }
    p.ctx = new_meta_ctx(3 * p.layers.size() + 1, 0);
    if (p.ctx) {
        for (LstmLayerWeights &l : p.layers) {
            l.wx_t = f32_2d(p.ctx, P, 4 * P);
            l.wh_t = f32_2d(p.ctx, P, 4 * P);
            l.bias_t = f32_1d(p.ctx, 4 * P);
        }
        // Gives the tensors above their memory in one buffer, so they must be created before this
        // and filled after it.
        p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    }
    if (!p.ctx || !p.buffer) {
        free_predictor_part(p);
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "%s", failed);
    }
    for (LstmLayerWeights &l : p.layers) {
        upload_and_drop(l.wx_t, l.wx);
        upload_and_drop(l.wh_t, l.wh);
        upload_and_drop(l.bias_t, l.bias);
    }
    // Set last, since build_predictor_runtime takes it as the sign that the tensors hold data.
    p.on_backend = true;
    return AURALITH_STATUS_OK;
}

// Loads the encoder and predictor projections and the output layer into one backend buffer. The
// output row has pred_vocab entries plus joint_extra_outputs, so with 100 and 5 there are 105.
auralith_status build_joint(const ParakeetHParams &hp, const ParakeetWeights &w, HostJointPart &j) {
    j.enc_dim = hp.d_model;
    j.pred_dim = hp.pred_hidden;
    j.hidden = hp.joint_hidden;
    j.n_out = hp.pred_vocab + hp.joint_extra_outputs;
    j.activation = hp.joint_activation;
    const int64_t D = j.enc_dim, P = j.pred_dim, J = j.hidden;
    if (!convert(w.joint_enc_w, j.enc_w, prod(D, J), "joint.enc.weight") ||
        !convert(w.joint_enc_b, j.enc_b, size_t(std::max<int64_t>(J, 0)), "joint.enc.bias") ||
        !convert(w.joint_pred_w, j.pred_w, prod(P, J), "joint.pred.weight") ||
        !convert(w.joint_pred_b, j.pred_b, size_t(std::max<int64_t>(J, 0)), "joint.pred.bias") ||
        !convert(w.joint_out_b, j.out_b, size_t(std::max(j.n_out, 0)), "joint.out.bias")) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    const ggml_tensor *out_w = w.joint_out_w;
    if (!out_w) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: joint out_w missing");
    // The shape is checked as well as the element count: a transposed matrix, say 105 by 64
    // instead of 64 by 105, has the same 6720 elements and would pass a check of size alone.
    if (out_w->ne[0] != J || out_w->ne[1] != j.n_out || ggml_nelements(out_w) != int64_t(prod(J, j.n_out))) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]", int(out_w->ne[0]),
                        int(out_w->ne[1]), j.hidden, j.n_out);
    }
    // A local copy, unlike the other weights, which pass through the fields of the part.
    std::vector<float> out_host;
    if (!read_tensor_to_f32(out_w, out_host)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    j.backend = new_cpu_backend();
    if (!j.backend) return log_fail(AURALITH_STATUS_BACKEND_ERROR, "parakeet decoder: ggml CPU backend init failed");
    j.ctx = new_meta_ctx(8, 0);
    if (j.ctx) {
        j.enc_w_t = f32_2d(j.ctx, D, J);
        j.enc_b_t = f32_1d(j.ctx, J);
        j.pred_w_t = f32_2d(j.ctx, P, J);
        j.pred_b_t = f32_1d(j.ctx, J);
        j.out_w_t = f32_2d(j.ctx, J, j.n_out);
        j.out_b_t = f32_1d(j.ctx, j.n_out);
        j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
    }
    if (!j.ctx || !j.buffer) {
        free_joint_part(j);
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "parakeet decoder: joint ggml weight build failed");
    }
    // From here on the backend tensors are the one copy of these weights in the part.
    upload_and_drop(j.out_w_t, out_host);
    upload_and_drop(j.enc_w_t, j.enc_w);
    upload_and_drop(j.enc_b_t, j.enc_b);
    upload_and_drop(j.pred_w_t, j.pred_w);
    upload_and_drop(j.pred_b_t, j.pred_b);
    upload_and_drop(j.out_b_t, j.out_b);
    j.on_backend = true;
    return AURALITH_STATUS_OK;
}

// Accepts a null tensor and reports it as unfit.
bool f32_input(const ggml_tensor *t, int64_t n) { return t && t->type == GGML_TYPE_F32 && ggml_nelements(t) == n; }

}  // namespace

HostDecoderWeights::~HostDecoderWeights() { free_host_decoder(*this); }

// Frees both backend parts and the host copies, but leaves the scalar settings as they are. It
// also runs on a new or half-built decoder, at the start of a build and after a failed one.
void free_host_decoder(HostDecoderWeights &w) {
    w.ctc = HostCtcPart{};
    w.durations.clear();
    free_joint_part(w.joint);
    drop(w.joint.enc_w);
    drop(w.joint.enc_b);
    drop(w.joint.pred_w);
    drop(w.joint.pred_b);
    drop(w.joint.out_b);
    free_predictor_part(w.pred);
    w.pred.layers.clear();
    drop(w.pred.embed);
}

// Copies a tensor to host floats, converting other types through ggml's own to_float. On failure
// it logs the cause, returns false and leaves out empty.
bool read_tensor_to_f32(const ggml_tensor *t, std::vector<float> &out) {
    out.clear();
    if (!t) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t bytes = ggml_nbytes(t);
    if (bytes == 0) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
        return false;
    }
    const int64_t n = ggml_nelements(t);
    if (n <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, (long long)n);
        return false;
    }
    if (!t->buffer && !t->data) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: tensor \"%s\" has no data", t->name);
        return false;
    }
    auto read = [&](void *dst) {
        // A tensor in a backend buffer may lie in device memory, so it is read through the
        // backend; one without a buffer is plain host memory.
        if (t->buffer)
            ggml_backend_tensor_get(t, dst, 0, bytes);
        else
            std::memcpy(dst, t->data, bytes);
    };
    if (t->type == GGML_TYPE_F32) {
        if (bytes != size_t(n) * sizeof(float)) {
            auralith_log(AURALITH_LOG_ERROR,
                         "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name, bytes,
                         size_t(n) * sizeof(float));
            return false;
        }
        out.resize(size_t(n));
        read(out.data());
        return true;
    }
    const ggml_type_traits *traits = ggml_get_type_traits(t->type);
    // The whole tensor is converted as one long row, which holds just when its bytes equal that
    // row's size, with no gaps between rows.
    if (!traits || !traits->to_float || bytes != ggml_row_size(t->type, n)) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name,
                     ggml_type_name(t->type));
        return false;
    }
    std::vector<uint8_t> raw(bytes);
    read(raw.data());
    out.resize(size_t(n));
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

// Replaces whatever out held. The head kind picks the parts: CTC fills its own alone, while a
// transducer needs predictor and joint together, and an error in either frees both.
auralith_status build_host_decoder(const ParakeetHParams &hp, const ParakeetWeights &w, HostDecoderWeights &out) {
    free_host_decoder(out);
    out.head_kind = hp.head_kind;
    if (hp.head_kind == HEAD_CTC) {
        const auralith_status st = build_ctc(hp, w, out);
        return st ? fail_built(out, st) : st;
    }
    if (!is_transducer(hp)) {
        return fail_built(
            out, log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet decoder: unknown head kind %d", hp.head_kind));
    }
    if (auralith_status st = build_predictor(hp, w, out.pred)) return fail_built(out, st);
    if (auralith_status st = build_joint(hp, w, out.joint)) return fail_built(out, st);
    // Durations, the model's own symbol limit and the global budget belong to the TDT head;
    // another transducer head gets no durations and the default limit.
    out.durations = hp.head_kind == HEAD_TDT ? hp.durations : std::vector<int32_t>{};
    out.max_symbols = hp.head_kind == HEAD_TDT ? hp.max_symbols : kDefaultMaxSymbols;
    out.global_budget = hp.head_kind == HEAD_TDT && hp.global_budget;
    // The blank is the last of the pred_vocab entries; with 100 entries it is 99, and the joint's
    // extra outputs start at 100.
    out.blank_id = out.blank_id_joint = hp.pred_vocab - 1;
    return AURALITH_STATUS_OK;
}

auralith_status build_host_decoder(const ParakeetModel &model, HostDecoderWeights &out) {
    return build_host_decoder(model.hp, model.w, out);
}

// Builds the graph for one token through the stacked LSTM layers, with inputs for the old state
// and outputs for the new. It returns nothing: on failure ready stays false, and predictor_step
// then refuses to run.
void build_predictor_runtime(PredictorRuntime &rt, const HostPredictorPart &pred, int32_t threads) {
    free_predictor_runtime(rt);
    rt.hidden = pred.hidden;
    rt.n_layers = int32_t(pred.layers.size());
    if (!pred.on_backend || pred.layers.empty() || pred.hidden < 1) return;
    for (const LstmLayerWeights &l : pred.layers) {
        if (!l.wx_t || !l.wh_t || !l.bias_t) return;
    }
    rt.backend = new_cpu_backend();
    if (!rt.backend) return;
    // Where the free processors hold it: a step graph is small, and a thread
    // more than the processors left only waits in ggml's spinning barrier.
    threads = std::min(std::max(threads, 1), free_processor_count());
    if (auto set_threads = reinterpret_cast<set_threads_fn>(cpu_proc(rt.backend, "ggml_backend_set_n_threads")))
        set_threads(rt.backend, threads);
    // The pool is optional: without the function or a pool the backend keeps its own threading.
    if (auto attach = reinterpret_cast<set_threadpool_fn>(cpu_proc(rt.backend, "ggml_backend_cpu_set_threadpool"))) {
        ggml_backend_dev_t dev = ggml_backend_get_device(rt.backend);
        if (ggml_threadpool *pool = kept_pool_for(rt.pool, dev ? ggml_backend_dev_backend_reg(dev) : nullptr, threads))
            attach(rt.backend, pool);
    }
    const int64_t P = pred.hidden;
    const size_t layers = pred.layers.size();
    const size_t nodes = graph_nodes_for(16, 32, int64_t(layers));
    // The loop below makes 19 tensors per layer, views and intermediate results included, so 32
    // per layer leaves some to spare.
    rt.ctx = new_meta_ctx(32 * layers + 16, nodes);
    if (!rt.ctx) return free_predictor_runtime(rt);
    ggml_context *ctx = rt.ctx;
    rt.x = f32_1d(ctx, P);
    ggml_set_input(rt.x);
    ggml_tensor *x = rt.x;
    for (size_t i = 0; i < layers; ++i) {
        const LstmLayerWeights &l = pred.layers[i];
        ggml_tensor *h_in = f32_1d(ctx, P), *c_in = f32_1d(ctx, P);
        ggml_set_input(h_in);
        ggml_set_input(c_in);
        // One vector of 4 * P values holds the gates in the order input, forget, cell, output. The
        // matrices and bias must be stored in that order, as the views cut it by position: with P
        // 64, gate 2 starts at element 128, byte 512.
        ggml_tensor *gates =
            ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.wx_t, x), ggml_mul_mat(ctx, l.wh_t, h_in)), l.bias_t);
        auto gate = [&](int64_t k) { return ggml_view_1d(ctx, gates, P, size_t(k * P) * sizeof(float)); };
        ggml_tensor *in_gate = ggml_sigmoid(ctx, gate(0));
        ggml_tensor *forget = ggml_sigmoid(ctx, gate(1));
        ggml_tensor *cell = ggml_tanh(ctx, gate(2));
        ggml_tensor *out_gate = ggml_sigmoid(ctx, gate(3));
        ggml_tensor *c_out = ggml_add(ctx, ggml_mul(ctx, forget, c_in), ggml_mul(ctx, in_gate, cell));
        ggml_tensor *h_out = ggml_mul(ctx, out_gate, ggml_tanh(ctx, c_out));
        ggml_set_output(h_out);
        ggml_set_output(c_out);
        rt.h_in.push_back(h_in);
        rt.c_in.push_back(c_in);
        rt.h_out.push_back(h_out);
        rt.c_out.push_back(c_out);
        // The hidden output of this layer is the input of the next.
        x = h_out;
    }
    // Gives inputs, intermediate results and outputs fixed memory, so the graph can be computed
    // again and again without a new allocation. The weights belong to another context and are not
    // touched.
    rt.buffer = ggml_backend_alloc_ctx_tensors(ctx, rt.backend);
    rt.graph = rt.buffer ? new_graph_checked(ctx, nodes) : nullptr;
    if (!rt.graph) return free_predictor_runtime(rt);
    for (size_t i = 0; i < layers; ++i) {
        ggml_build_forward_expand(rt.graph, rt.h_out[i]);
        ggml_build_forward_expand(rt.graph, rt.c_out[i]);
    }
    rt.ready = true;
}

// Works on an empty runtime too, as the builder calls it first. The pool must be detached before
// it is released, and the backend must still exist for that.
void free_predictor_runtime(PredictorRuntime &rt) {
    release_buffer_and_ctx(rt.buffer, rt.ctx);
    rt.graph = nullptr;
    if (rt.pool) {
        // The backend must not keep a pointer to a freed pool.
        if (auto attach = reinterpret_cast<set_threadpool_fn>(cpu_proc(rt.backend, "ggml_backend_cpu_set_threadpool")))
            attach(rt.backend, nullptr);
    }
    release_kept_pool(rt.pool);
    guarded_backend_free(rt.backend);
    rt.backend = nullptr;
    rt.x = nullptr;
    rt.h_in.clear();
    rt.c_in.clear();
    rt.h_out.clear();
    rt.c_out.clear();
    rt.ready = false;
}

// Builds the graph for one joint step. The backend and pool are borrowed, not owned, so they must
// stay alive as long as this runtime is used.
void build_joint_runtime(JointRuntime &rt, const HostJointPart &joint, ggml_backend_t backend, KeptPool *pool) {
    free_joint_runtime(rt);
    if (!backend || !joint.on_backend || !joint.pred_w_t || !joint.pred_b_t || !joint.out_w_t || !joint.out_b_t) return;
    const size_t nodes = 64;
    rt.ctx = new_meta_ctx(16, nodes);
    if (!rt.ctx) return;
    ggml_context *ctx = rt.ctx;
    rt.g = f32_1d(ctx, joint.pred_dim);
    rt.f = f32_1d(ctx, joint.hidden);
    ggml_set_input(rt.g);
    ggml_set_input(rt.f);
    // The encoder bias is already inside f.
    ggml_tensor *z = ggml_add(ctx, rt.f, ggml_add(ctx, ggml_mul_mat(ctx, joint.pred_w_t, rt.g), joint.pred_b_t));
    // A name other than "relu" or "sigmoid" selects tanh.
    ggml_tensor *a = joint.activation == "relu"      ? ggml_relu(ctx, z)
                     : joint.activation == "sigmoid" ? ggml_sigmoid(ctx, z)
                                                     : ggml_tanh(ctx, z);
    rt.out = ggml_add(ctx, ggml_mul_mat(ctx, joint.out_w_t, a), joint.out_b_t);
    ggml_set_output(rt.out);
    rt.buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    rt.graph = rt.buffer ? new_graph_checked(ctx, nodes) : nullptr;
    if (!rt.graph) return free_joint_runtime(rt);
    ggml_build_forward_expand(rt.graph, rt.out);
    rt.backend = backend;
    rt.pool = pool;
    rt.ready = joint.on_backend;
}

// Drops the borrowed backend and pool without freeing them; just the buffer and context belong to
// the runtime.
void free_joint_runtime(JointRuntime &rt) {
    release_buffer_and_ctx(rt.buffer, rt.ctx);
    rt.graph = nullptr;
    rt.g = rt.f = rt.out = nullptr;
    rt.backend = nullptr;
    rt.pool = nullptr;
    rt.ready = false;
}

// Applies the encoder half of the joint to T frames in one pass, so that several joint steps on a
// frame need not repeat it. The result has joint.hidden floats per frame: with hidden 64 and T 10
// that is 640, and frame 3 starts at 192. On failure out is empty.
bool project_encoder_frames(const HostJointPart &joint, ggml_backend_t backend, const float *frames, int32_t T,
                            int32_t D, std::vector<float> &out) {
    out.clear();
    if (!backend || !frames || T < 1 || D != joint.enc_dim || D < 1 || !joint.enc_w_t || !joint.enc_b_t) return false;
    const size_t nodes = 16;
    ggml_context *ctx = new_meta_ctx(6, nodes);
    if (!ctx) return false;
    ggml_tensor *x = f32_2d(ctx, D, T);
    ggml_set_input(x);
    // The bias has one value per hidden unit and is broadcast over the T frames.
    ggml_tensor *y = ggml_add(ctx, ggml_mul_mat(ctx, joint.enc_w_t, x), joint.enc_b_t);
    ggml_set_output(y);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_cgraph *graph = buffer ? new_graph_checked(ctx, nodes) : nullptr;
    bool ok = false;
    if (graph) {
        ggml_build_forward_expand(graph, y);
        ggml_backend_tensor_set(x, frames, 0, prod(D, T) * sizeof(float));
        if (ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS) {
            out.resize(prod(joint.hidden, T));
            ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
            ok = true;
        }
    }
    // Reached on success and failure alike; the result has been copied out, and the graph lives in
    // the context freed here.
    release_buffer_and_ctx(buffer, ctx);
    if (!ok) out.clear();
    return ok;
}

namespace {

// The state must match the graph in layers and width, because the uploads copy P floats from each
// vector unchecked.
bool state_fits(const PredictorState &s, size_t layers, int32_t P) {
    if (s.h.size() != layers || s.c.size() != layers) return false;
    for (size_t i = 0; i < layers; ++i) {
        if (s.h[i].size() != size_t(P) || s.c[i].size() != size_t(P)) return false;
    }
    return true;
}

}  // namespace

// Feeds one token through the LSTM and writes the new state to out. The input state is left
// untouched, so the caller can still discard the step; this is why the two must be different
// objects. The returned pointer is the last layer's hidden output inside out, and it holds until
// out is changed or destroyed. Failure gives null.
const float *predictor_step(const HostPredictorPart &pred, PredictorRuntime &rt, int32_t last_token,
                            const PredictorState &in, PredictorState &out, std::vector<float> &scratch) {
    const int32_t P = pred.hidden;
    const size_t layers = rt.h_in.size();
    if (!rt.ready || &in == &out || P != rt.hidden || layers != pred.layers.size() || !state_fits(in, layers, P)) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: predictor step without a matching runtime and state");
        return nullptr;
    }
    if (!state_fits(out, layers, P)) reset_predictor_state(out, int32_t(layers), P);
    scratch.assign(size_t(P), 0.0f);
    // A token outside the vocabulary, such as the -1 set by reset_session_predictor, feeds a zero
    // vector. With P 64, token 2 needs an embedding of at least 192 floats and is copied from 128.
    if (last_token >= 0 && last_token < pred.vocab && pred.embed.size() >= prod(int64_t(last_token) + 1, P)) {
        std::copy_n(pred.embed.begin() + ptrdiff_t(prod(last_token, P)), size_t(P), scratch.begin());
    }
    const size_t bytes = size_t(P) * sizeof(float);
    ggml_backend_tensor_set(rt.x, scratch.data(), 0, bytes);
    for (size_t i = 0; i < layers; ++i) {
        ggml_backend_tensor_set(rt.h_in[i], in.h[i].data(), 0, bytes);
        ggml_backend_tensor_set(rt.c_in[i], in.c[i].data(), 0, bytes);
    }
    const ggml_status rc = compute_on_kept_pool(rt.pool, rt.backend, rt.graph);
    if (rc != GGML_STATUS_SUCCESS) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: predictor compute failed (%d)", int(rc));
        return nullptr;
    }
    for (size_t i = 0; i < layers; ++i) {
        ggml_backend_tensor_get(rt.h_out[i], out.h[i].data(), 0, bytes);
        ggml_backend_tensor_get(rt.c_out[i], out.c[i].data(), 0, bytes);
    }
    return out.h.back().data();
}

// Computes the output row for one projected frame and one predictor output. The frame must come
// from project_encoder_frames, because the graph does not apply the encoder weights.
bool joint_step(const HostJointPart &joint, JointRuntime &rt, const float *projected, const float *g,
                std::vector<float> &out) {
    // The size checks catch a runtime that was built for a joint of other dimensions.
    if (!rt.ready || !projected || !g || !f32_input(rt.g, joint.pred_dim) || !f32_input(rt.f, joint.hidden) ||
        !f32_input(rt.out, joint.n_out)) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: joint step without a matching runtime");
        return false;
    }
    out.resize(size_t(joint.n_out));
    ggml_backend_tensor_set(rt.g, g, 0, size_t(joint.pred_dim) * sizeof(float));
    ggml_backend_tensor_set(rt.f, projected, 0, size_t(joint.hidden) * sizeof(float));
    const ggml_status rc = rt.pool ? compute_on_kept_pool(*rt.pool, rt.backend, rt.graph)
                                   : ggml_backend_graph_compute(rt.backend, rt.graph);
    if (rc != GGML_STATUS_SUCCESS) {
        auralith_log(AURALITH_LOG_ERROR, "parakeet decoder: joint compute failed (%d)", int(rc));
        return false;
    }
    ggml_backend_tensor_get(rt.out, out.data(), 0, out.size() * sizeof(float));
    // While dumping, the raw scores become log probabilities. That shifts the row by one common
    // amount, so the order of the scores stays the same.
    if (debug_dump_active()) log_softmax_rows(out.data(), 1, int64_t(out.size()));
    return true;
}

// Puts the session back to the start of an utterance: zero state sized for the model and no last
// token. Without a decoder the state has no layers.
void reset_session_predictor(ParakeetSession &session, const ParakeetModel &model) {
    const HostDecoderWeights *w = model.decoder.get();
    reset_predictor_state(session.pred_state, w ? int32_t(w->pred.layers.size()) : 0, w ? w->pred.hidden : 0);
    session.pred_last_token = -1;
    session.pred_counter = 0;
    session.pred_fresh = true;
}

}  // namespace auralith::parakeet
