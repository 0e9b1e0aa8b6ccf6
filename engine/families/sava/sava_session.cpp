// sava's sessions: the stream state made on first use, the front end on the
// host, chunks of up to 64 frames through a graph kept while the chunk length
// holds, and one frame for each of many turn sessions in groups.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>

#include "audio/fft.h"
#include "ggml-alloc.h"
#include "model/registry_records.h"
#include "runtime/backend_set.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/host_math.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "sava.h"

namespace auralith::sava {
namespace {

// A serial is taken once by a session's stream and not handed out again, so graph_fits can tell a
// new stream from a destroyed one even when both had the same address.
std::atomic<uint64_t> next_serial{1};

// The arch pointer is compared before the cast because a SessionCore may carry no model or one of
// another family. Both cases give null, which callers treat as an invalid argument or, on reset,
// as nothing to do.
const Model *model_of(const SessionCore &s) {
    return s.model && s.model->arch == &sava_ops ? static_cast<const Model *>(s.model) : nullptr;
}

// Assigning an empty StreamState also clears the tensor pointers and per-block vectors that
// pointed into the freed context, so alloc_state can append to them from scratch.
void release_state(StreamState &st) {
    guarded_buffer_free(st.buffer);
    st.buffer = nullptr;
    if (st.ctx) ggml_free(st.ctx);
    st = StreamState{};
}

// Builds the tensors of one stream on the primary backend. On failure st.buffer stays null, and
// that null is what prepare_stream and reset_stream read as "not made yet", so a later call tries
// again.
auralith_status alloc_state(const Model &m, StreamState &st) {
    const Hparams &hp = m.hp;
    const std::vector<AttnBlock> blocks = attention_blocks(m);
    release_state(st);
    // Upper bound on tensor headers: conv and ssm per layer, keys and values per attention block,
    // the two prev tensors, and one to spare. With 4 layers and 2 blocks that is 2 * (4 + 2 + 1) +
    // 1 = 15. A new kind of state tensor must be counted here, or the context runs out of room.
    const size_t tensors = 2 * (size_t(hp.n_layers()) + blocks.size() + 1) + 1;
    // The last field is no_alloc: the context holds headers only, and the data comes from the
    // backend buffer allocated once all tensors are declared.
    ggml_init_params ip = {tensors * ggml_tensor_overhead(), nullptr, true};
    st.ctx = ggml_init(ip);
    if (!st.ctx) return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "%s: stream state allocation failed", kOwner);
    st.prev_col = ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, hp.in_width, 1);
    st.prev_prob = ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, 1, 1);
    st.conv.assign(size_t(hp.n_layers()), nullptr);
    st.ssm.assign(size_t(hp.n_layers()), nullptr);
    for (int32_t l = 0; l < hp.n_layers(); ++l) {
        // Layers that are not mamba keep null entries, so conv and ssm stay indexed by layer
        // number; write_dumps relies on this and skips the nulls.
        if (!hp.mamba_layer[size_t(l)]) continue;
        st.conv[size_t(l)] = ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, hp.conv_kernel - 1, hp.conv_dim);
        st.ssm[size_t(l)] = ggml_new_tensor_4d(st.ctx, GGML_TYPE_F32, hp.state_size, hp.mamba_head_dim, hp.n_mheads, 1);
    }
    for (const AttnBlock &b : blocks) {
        // The ring is longer than the window because one call writes several columns at once. With
        // a window of 10 and 4 new columns, the first query looks back 9 slots and the last write
        // lies 3 ahead, so 13 slots are needed to keep them apart.
        const int32_t cap = b.p->sliding_window + kCacheSpare;
        const int64_t width = int64_t(b.p->head_dim) * b.p->num_kv_heads;
        st.k_cache.push_back(ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, width, cap));
        st.v_cache.push_back(ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, width, cap));
        st.capacity.push_back(cap);
        st.window.push_back(b.p->sliding_window);
    }
    st.buffer = ggml_backend_alloc_ctx_tensors(st.ctx, m.backends.primary);
    if (!st.buffer) {
        release_state(st);
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "%s: stream state allocation failed", kOwner);
    }
    return AURALITH_STATUS_OK;
}

// Needs an allocated buffer. The tensors are zeroed in place rather than remade, so the serial and
// a graph cached for this stream stay valid across a reset. Position 0 also makes the masks hide
// whatever the rings held.
void clear_stream(const Model &m, Stream &s) {
    ggml_backend_buffer_clear(s.state.buffer, 0);
    s.carry.assign(size_t(m.hp.context_samples), 0.0f);
    s.position = 0;
}

// Wiping g also forgets sched_nodes, which describes the scheduler released here; the two must go
// together.
void drop_graph(SessionCore &core, CallGraph &g) {
    release_sched_and_ctx(core.run_sched, core.run_ctx);
    g = CallGraph{};
}

// The cached graph serves this call when it was built for the same streams in
// the same order and the same columns.
bool graph_fits(const CallGraph &g, const GraphInputs &in) {
    // real is compared as well as cps because short chunks are padded: two calls can have equal
    // cps and columns but a different number of real frames.
    if (!g.graph || g.columns != in.columns || g.cps != in.cps || g.real != in.real ||
        g.serials.size() != in.streams.size())
        return false;
    for (size_t i = 0; i < in.streams.size(); ++i)
        if (g.serials[i] != in.streams[i]->serial) return false;
    return true;
}

// Leaves a graph for this call in g, reusing the cached one when it fits. A rebuild keeps the
// scheduler if it is large enough.
auralith_status ensure_graph(SessionCore &core, CallGraph &g, const Model &m, const GraphInputs &in) {
    if (graph_fits(g, in) && core.run_sched && core.run_ctx) return AURALITH_STATUS_OK;
    const size_t nodes = graph_nodes(m, in.streams.size());
    // A scheduler made for smaller graphs cannot hold this one.
    if (core.run_sched && size_t(g.sched_nodes) < nodes) release_sched_and_ctx(core.run_sched, core.run_ctx);
    // Read before g is wiped on the next line. A kept scheduler retains its own size: one made for
    // 4000 nodes that now serves a graph of 3000 is still recorded as 4000, so a later graph of
    // 3500 does not force a new one.
    const int64_t sched_nodes = core.run_sched ? g.sched_nodes : int64_t(nodes);
    g = CallGraph{};
    if (auralith_status st =
            place_cached_graph(core, m.backends, nodes, kOwner, 410, std::to_string(in.columns) + " columns", g,
                               [&](ggml_context *ctx) { return build_call_graph(ctx, m, in); })) {
        // A failed build leaves nothing cached, so the next call starts from an empty graph
        // instead of matching a partial one.
        drop_graph(core, g);
        return st;
    }
    g.sched_nodes = sched_nodes;
    return AURALITH_STATUS_OK;
}

void upload(ggml_tensor *t, const void *data, size_t bytes) { ggml_backend_tensor_set(t, data, 0, bytes); }

// The ring slots of one stream's columns and the window each query sees.
void attention_inputs(const CallGraph &g, const GraphInputs &in, size_t block, size_t stream, int32_t capacity,
                      int32_t window) {
    // position is the stream's frame count before this call, so column f of the call is frame p +
    // f. Rows are padded up to kMinColumns even when cps is 1, as it is in a batch.
    const int64_t p = in.streams[stream]->position, rows = std::max(in.cps, kMinColumns);
    std::vector<int64_t> idx(size_t(in.cps));
    // With capacity 10, position 8 and 4 columns, the slots are 8, 9, 0 and 1.
    for (int32_t f = 0; f < in.cps; ++f) idx[size_t(f)] = (p + f) % capacity;
    std::vector<float> mask(size_t(capacity) * size_t(rows), -INFINITY);
    for (int64_t r = 0; r < rows; ++r) {
        // Padding rows repeat the last query, so they have open slots too; a row of nothing but
        // -INFINITY would turn a softmax into NaN.
        const int64_t q = p + std::min<int64_t>(in.cps - 1, r);
        // Opens the query's own slot and the ones before it, stopping at frame 0. With window 3,
        // capacity 5 and q = 6, slots 1, 0 and 4 open; with q = 1, just slots 1 and 0. Since
        // nothing after q is opened, real queries do not see padding columns written further along
        // the ring.
        for (int64_t k = 0; k < window && q - k >= 0; ++k) mask[size_t(r * capacity + (q - k) % capacity)] = 0.0f;
    }
    // Inputs are ordered by block, then by stream: with 3 streams, block 2 of stream 1 is at 2 * 3
    // + 1 = 7.
    const size_t at = block * in.streams.size() + stream;
    upload(g.write_idx[at], idx.data(), idx.size() * sizeof(int64_t));
    upload(g.mask[at], mask.data(), mask.size() * sizeof(float));
}

void append_columns(std::vector<float> &to, const float *from, size_t rows, size_t columns) {
    to.insert(to.end(), from, from + rows * columns);
}

// The call's real columns of every named intermediate, the front end's and
// the look-ahead logits after the no-speech rule.
void keep_dumps(const CallGraph &g, const Model &m, const GraphInputs &in, const std::vector<float> &mel,
                const std::vector<float> &energy, const std::vector<float> &la) {
    // Takes the first stream and columns from 0 up, so it holds for calls with one stream. It must
    // run before run_call advances position, because the look-ahead rule below compares frame
    // numbers with it.
    Stream &s = *in.streams[0];
    const size_t real = size_t(in.real), mels = size_t(m.hp.num_mels) * size_t(m.hp.t);
    append_columns(s.dumps["fe.mel"], mel.data(), mels, real);
    append_columns(s.dumps["fe.log_energy"], energy.data(), 1, real);
    for (const auto &[name, t] : g.dumps) {
        const size_t rows = size_t(t->ne[0]);
        std::vector<float> v(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        append_columns(s.dumps[name], v.data(), rows, real);
    }
    std::vector<float> &rule = s.dumps["head.vad.logit_la"];
    for (size_t k = 0; k < real; ++k)
        rule.push_back(s.position + int64_t(k) < m.hp.lookahead_frames ? m.hp.no_speech_logit : la[k]);
    // write_dumps divides each history's length by this count to recover its rows, so each name
    // has to gain exactly real columns per call.
    s.dumps.frames += int64_t(real);
}

const char *dump_stage(const std::string &name) {
    if (name.rfind("fe.", 0) == 0 || name == "mixer.out") return "frontend";
    if (name.rfind("trunk.", 0) == 0) return "trunk";
    return "heads";
}

std::vector<float> sigmoid_of(const float *v, size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = sigmoid_clamped(v[i]);
    return out;
}

void dump(const char *name, const std::vector<float> &v, std::initializer_list<int64_t> shape, const char *stage) {
    dump_host_f32(name, v.data(), int64_t(v.size()), shape.begin(), int32_t(shape.size()), stage);
}

// The stream since the last reset, one file per intermediate, and the
// outputs as a caller lines them up (speech lags by the look-ahead).
void write_dumps(const Model &m, Stream &s) {
    // The history is dropped at the end even when dumping is off, so frames of one stream do not
    // run into the next.
    DumpHistory &d = s.dumps;
    if (debug_dump_active() && d.frames > 0) {
        const int64_t c = d.frames, L = m.hp.lookahead_frames, H = m.hp.n_turn_horizons;
        for (const auto &[name, v] : d.values) {
            const int64_t rows = int64_t(v.size()) / c;
            if (rows == 1)
                dump(name.c_str(), v, {c}, dump_stage(name));
            else
                dump(name.c_str(), v, {c, rows}, dump_stage(name));
        }
        for (int32_t l = 0; l < m.hp.n_layers(); ++l) {
            const ggml_tensor *t = s.state.ssm[size_t(l)];
            if (!t) continue;
            std::vector<float> v(size_t(ggml_nelements(t)));
            ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            const std::string name = "trunk." + std::to_string(l) + ".ssm_state";
            // ggml lists the fastest-varying dimension first, and the dump shape lists it last,
            // hence the reverse of the order in alloc_state.
            dump(name.c_str(), v, {m.hp.n_mheads, m.hp.mamba_head_dim, m.hp.state_size}, "trunk");
        }
        const std::vector<float> &la = d["head.vad.logit_la"], &turn = d["head.turn.logits"], &on = d["head.vad.logit"];
        const std::vector<float> speech = sigmoid_of(la.data(), la.size()),
                                 turns = sigmoid_of(turn.data(), turn.size());
        dump("stream.speech", speech, {c}, "stream");
        dump("stream.turn", turns, {c, H}, "stream");
        // A speech value at frame t speaks of frame t - L, so the first L are cut off and the
        // other outputs lose their last L to match. With 10 frames and L = 4, speech 4 to 9 pairs
        // with on-time and turn rows 0 to 5, and turn rows 6 to 9 go to flush_turns. A stream no
        // longer than L has nothing to line up.
        if (L < c) {
            dump("sava.speech", std::vector<float>(speech.begin() + L, speech.end()), {c - L}, "output");
            dump("sava.speech_on_time", sigmoid_of(on.data(), size_t(c - L)), {c - L}, "output");
            dump("sava.turn", std::vector<float>(turns.begin(), turns.begin() + (c - L) * H), {c - L, H}, "output");
            dump("sava.flush_turns", std::vector<float>(turns.begin() + (c - L) * H, turns.end()), {L, H}, "output");
        }
    }
    d = DumpHistory{};
}

}  // namespace

// Finds a history by linear search and adds an empty one when the name is new, so even a read
// creates the entry.
std::vector<float> &DumpHistory::operator[](const std::string &name) {
    for (auto &[n, v] : values)
        if (n == name) return v;
    values.emplace_back(name, std::vector<float>());
    return values.back().second;
}

Stream::~Stream() { release_state(state); }

void GraphCache::drop() { drop_graph(*this, g); }

VadSession::VadSession() { stream.serial = next_serial.fetch_add(1); }
// The destructor body runs before members are destroyed, so the graph goes before the stream whose
// state it was built on.
VadSession::~VadSession() { drop_graph(*this, g); }
void VadSession::reset_run_state() { drop_graph(*this, g); }

TurnSession::TurnSession() { stream.serial = next_serial.fetch_add(1); }
TurnSession::~TurnSession() {
    drop_graph(*this, g);
    // The batch graph was built on the streams of other sessions as well. Those may be destroyed
    // earlier; the serial check in graph_fits keeps such a graph from being run for their
    // successors.
    batch.drop();
}
// Drops both cached graphs but leaves the stream alone: carry, position and state tensors survive,
// and the next step rebuilds the graph and goes on from there.
void TurnSession::reset_run_state() {
    drop_graph(*this, g);
    batch.drop();
}

// Cheap to repeat: once the buffer exists it returns without touching the stream, so a running
// stream is not cleared.
auralith_status prepare_stream(const Model &m, Stream &s) {
    if (s.state.buffer) return AURALITH_STATUS_OK;
    if (auralith_status st = alloc_state(m, s.state)) return st;
    clear_stream(m, s);
    return AURALITH_STATUS_OK;
}

void reset_stream(const Model &m, Stream &s) {
    // Must come before clear_stream, which zeroes the ssm tensors that the dump reads back.
    write_dumps(m, s);
    if (!s.state.buffer) {
        if (auralith_status st = alloc_state(m, s.state)) {
            auralith_log(AURALITH_LOG_ERROR, "%s: stream reset failed (status %d); the next step retries it", kOwner,
                         int(st));
            return;
        }
    }
    clear_stream(m, s);
}

// Turns one frame of new samples into hp.t mel columns and one log energy, then moves carry on.
// Calls for a stream must therefore follow time order, one per frame, and carry must hold
// context_samples values.
void frontend_frame(const Model &m, std::vector<float> &carry, const float *samples, float *mel, float *log_energy) {
    const Hparams &hp = m.hp;
    const size_t X = size_t(hp.context_samples), F = size_t(hp.frame_samples), N = size_t(hp.n_fft);
    std::vector<double> work(X + F);
    std::copy(carry.begin(), carry.end(), work.begin());
    std::copy(samples, samples + F, work.begin() + long(X));
    std::vector<double> in(2 * N);
    std::vector<std::complex<double>> out(4 * N);
    std::vector<double> power(size_t(hp.n_bins));
    for (int32_t i = 0; i < hp.t; ++i) {
        // Windows start hop_length apart in the joined context and new samples, so (t - 1) *
        // hop_length + n_fft must not exceed context_samples + frame_samples.
        const double *x = work.data() + size_t(i) * size_t(hp.hop_length);
        for (size_t k = 0; k < N; ++k) in[k] = x[k] * m.window[k];
        mel_fft_f64(in.data(), hp.n_fft, out.data(), m.cos_table.data(), m.sin_table.data(), hp.n_fft);
        for (size_t k = 0; k < power.size(); ++k) power[k] = std::norm(out[k]);
        for (int32_t b = 0; b < hp.num_mels; ++b) {
            const double *w = m.mel_fb.data() + size_t(b) * power.size();
            double e = 0.0;
            for (size_t k = 0; k < power.size(); ++k) e += w[k] * power[k];
            // The floor keeps log10 away from zero on silence. The scaling maps an energy of 1 to
            // 1.0 and, if the floor is no higher, 0.0001 to 0.0.
            mel[size_t(i) * size_t(hp.num_mels) + size_t(b)] =
                float((std::log10(std::max(double(hp.mel_floor), e)) + 4.0) * 0.25);
        }
    }
    // Keeps the last X samples of the joined buffer, which also works when the context is longer
    // than a frame: with X = 4 and F = 2, two old samples and the two new ones remain.
    for (size_t k = 0; k < X; ++k) carry[k] = float(work[F + k]);
    double sum = 0.0;
    for (size_t k = 0; k < F; ++k) sum += double(samples[k]) * double(samples[k]);
    // Root mean square of the new samples alone, without the context, floored before the natural
    // logarithm so that silence gives a finite value.
    const float r = float(std::sqrt(sum / double(F)));
    *log_energy = std::log(std::max(hp.log_energy_floor, r));
}

// Runs in.real frames for each stream through one graph. Column i * cps + k belongs to frame k of
// stream i; columns past the real ones are padding with zero features. The graph is secured first,
// so a failed build returns before any carry has moved.
auralith_status run_call(SessionCore &core, CallGraph &g, const Model &m, const GraphInputs &in,
                         const float *const *frames, float *turn_probs, float *vad_probs, size_t out_stride) {
    const int64_t t0 = ggml_time_us();
    if (auralith_status st = ensure_graph(core, g, m, in)) return st;
    const Hparams &hp = m.hp;
    const size_t N = size_t(in.columns), mels = size_t(hp.num_mels) * size_t(hp.t);
    std::vector<float> mel(mels * N, 0.0f), energy(N, 0.0f);
    for (size_t i = 0; i < in.streams.size(); ++i) {
        for (int32_t k = 0; k < in.real; ++k) {
            const size_t col = i * size_t(in.cps) + size_t(k);
            frontend_frame(m, in.streams[i]->carry, frames[i] + size_t(k) * size_t(hp.frame_samples),
                           mel.data() + col * mels, energy.data() + col);
        }
    }
    upload(g.mel, mel.data(), mel.size() * sizeof(float));
    upload(g.energy, energy.data(), energy.size() * sizeof(float));
    const int32_t zero = 0;
    upload(g.state_index, &zero, sizeof zero);
    const size_t half = size_t(hp.attn.head_dim / 2);
    std::vector<float> cosv(half * N), sinv(half * N);
    // Column f gets the rotary angles of its own frame number. Columns beyond the last stream
    // borrow the first stream's position, merely to hold finite values.
    for (size_t f = 0; f < N; ++f) {
        const size_t stream = f / size_t(in.cps);
        const int64_t p = stream < in.streams.size() ? in.streams[stream]->position + int64_t(f % size_t(in.cps))
                                                     : in.streams[0]->position;
        for (size_t k = 0; k < half; ++k) {
            // The product is taken in double because positions grow with the stream; in float the
            // phase would get coarser as it runs on.
            const double a = double(m.rope_freqs[k]) * double(p);
            cosv[f * half + k] = float(std::cos(a));
            sinv[f * half + k] = float(std::sin(a));
        }
    }
    upload(g.rope_cos, cosv.data(), cosv.size() * sizeof(float));
    upload(g.rope_sin, sinv.data(), sinv.size() * sizeof(float));
    // Ring sizes come from the model's blocks, so the first stream's capacities and windows hold
    // for the others too.
    const StreamState &first = in.streams[0]->state;
    for (size_t b = 0; b < first.capacity.size(); ++b)
        for (size_t i = 0; i < in.streams.size(); ++i)
            attention_inputs(g, in, b, i, first.capacity[b], first.window[b]);
    const ggml_status rc = compute_on_session(core, core.run_sched, g.graph, 0, true);
    if (rc != GGML_STATUS_SUCCESS)
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "%s: graph compute failed (%d)", kOwner, int(rc));
    const size_t H = size_t(hp.n_turn_horizons);
    std::vector<float> la(N), turn(H * N);
    ggml_backend_tensor_get(g.la_logit, la.data(), 0, la.size() * sizeof(float));
    ggml_backend_tensor_get(g.turn_logits, turn.data(), 0, turn.size() * sizeof(float));
    // Taken before dumping and output, so the time covers graph preparation, front end, uploads,
    // compute and readback.
    const int64_t elapsed = ggml_time_us() - t0;
    // Dumps run one stream a call (the batch step steps each session alone then).
    if (debug_dump_active() && in.streams.size() == 1) keep_dumps(g, m, in, mel, energy, la);
    for (size_t i = 0; i < in.streams.size(); ++i) {
        Stream &s = *in.streams[i];
        for (int32_t k = 0; k < in.real; ++k) {
            // out_stride is the gap between streams in the output arrays. A batch passes 1 with
            // one real frame, so stream i writes element i; a single stream passes 0 and k alone
            // counts.
            const size_t col = i * size_t(in.cps) + size_t(k), out = i * out_stride + size_t(k);
            // The first lookahead_frames outputs have no frame to speak of yet and report no
            // speech. With a look-ahead of 4, position 2 and 5 frames, the first two use
            // no_speech_logit and the other three the model's logit.
            const float l = s.position + k < hp.lookahead_frames ? hp.no_speech_logit : la[col];
            if (vad_probs) vad_probs[out] = sigmoid_clamped(l);
            // Each column holds H horizon logits, and callers get the first; the full set shows up
            // in the dumps.
            if (turn_probs) turn_probs[out] = sigmoid_clamped(turn[col * H]);
        }
        // Advances by real frames, not by padded columns, so the next call reuses the ring slots
        // that padding was written to.
        s.position += in.real;
    }
    core.t_encoder_us += elapsed;
    return AURALITH_STATUS_OK;
}

namespace {

// One stream's frames in chunks of up to 64.
auralith_status stream_frames(SessionCore &core, CallGraph &g, Stream &s, const float *samples, int64_t n_frames,
                              float *turn_probs, float *vad_probs) {
    const Model *m = model_of(core);
    if (!m) return AURALITH_STATUS_INVALID_ARGUMENT;
    debug_dump_enabled();
    // Comes before the frame count check, so a call with zero frames still makes the stream state.
    if (auralith_status st = prepare_stream(*m, s)) return st;
    if (n_frames <= 0) return AURALITH_STATUS_OK;
    if (!samples) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (core.n_threads <= 0) core.n_threads = thread_count_for(8);
    for (int64_t done = 0; done < n_frames;) {
        // Checked between chunks: on abort, the frames of finished chunks have their outputs
        // written and the stream stands right after them.
        if (abort_requested(&core)) return AURALITH_STATUS_ABORTED;
        // 130 frames run as 64, 64 and 2. The first two share one graph and the last needs
        // another, so callers who keep to one length avoid rebuilds.
        const int32_t chunk = int32_t(std::min<int64_t>(kChunkFrames, n_frames - done));
        // Chunks shorter than kMinColumns are padded in the graph while real keeps the true count.
        GraphInputs in{{&s}, std::max(chunk, kMinColumns), chunk, std::max(chunk, kMinColumns)};
        const float *frames = samples + size_t(done) * size_t(m->hp.frame_samples);
        if (auralith_status st = run_call(core, g, *m, in, &frames, turn_probs ? turn_probs + done : nullptr,
                                          vad_probs ? vad_probs + done : nullptr, 0))
            return st;
        done += chunk;
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_vad_session *new_vad_session() { return new VadSession(); }
auralith_turn_session *new_turn_session() { return new TurnSession(); }

void vad_reset(auralith_vad_session *session) {
    VadSession *s = static_cast<VadSession *>(session);
    if (const Model *m = s ? model_of(*s) : nullptr) reset_stream(*m, s->stream);
}

void turn_reset(auralith_turn_session *session) {
    TurnSession *s = static_cast<TurnSession *>(session);
    if (const Model *m = s ? model_of(*s) : nullptr) reset_stream(*m, s->stream);
}

auralith_status vad_process(auralith_vad_session *session, const float *samples, int64_t n_frames, float *probs) {
    VadSession *s = static_cast<VadSession *>(session);
    if (!s) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The output may be null when there are no frames to report.
    if (n_frames > 0 && !probs) return AURALITH_STATUS_INVALID_ARGUMENT;
    return stream_frames(*s, s->g, s->stream, samples, n_frames, nullptr, probs);
}

// Either output may be null; the stream advances all the same.
auralith_status turn_step(auralith_turn_session *session, const float *samples, int64_t n_frames, float *turn_probs,
                          float *vad_probs) {
    TurnSession *s = static_cast<TurnSession *>(session);
    if (!s) return AURALITH_STATUS_INVALID_ARGUMENT;
    return stream_frames(*s, s->g, s->stream, samples, n_frames, turn_probs, vad_probs);
}

// Steps many sessions by one frame each. The arguments are checked for the whole batch before any
// stream moves, and all sessions must share the first one's model because they run in one graph.
auralith_status turn_step_batch(auralith_turn_session *const *sessions, int32_t count, int32_t n_threads,
                                const float *const *samples, float *turn_probs, float *vad_probs) {
    if (count < 0 || (count > 0 && (!sessions || !samples || !turn_probs))) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (count == 0) return AURALITH_STATUS_OK;
    const Model *m = sessions[0] ? model_of(*sessions[0]) : nullptr;
    if (!m) return AURALITH_STATUS_INVALID_ARGUMENT;
    for (int32_t i = 0; i < count; ++i)
        if (!sessions[i] || sessions[i]->model != m || !samples[i]) return AURALITH_STATUS_INVALID_ARGUMENT;
    debug_dump_enabled();
    // keep_dumps records calls with one stream, so while dumping the sessions are stepped one by
    // one.
    if (debug_dump_active()) {
        for (int32_t i = 0; i < count; ++i) {
            TurnSession *s = static_cast<TurnSession *>(sessions[i]);
            const int32_t own = s->n_threads;
            s->n_threads = n_threads;
            const auralith_status st = turn_step(s, samples[i], 1, turn_probs + i, vad_probs ? vad_probs + i : nullptr);
            // Restored before the status is looked at, so a failed step does not leave the batch's
            // thread count in the session.
            s->n_threads = own;
            if (st) return st;
        }
        return AURALITH_STATUS_OK;
    }
    // All states are made, and aborts checked, before the first group runs, so a failure here
    // leaves no stream advanced.
    for (int32_t i = 0; i < count; ++i) {
        TurnSession *s = static_cast<TurnSession *>(sessions[i]);
        if (auralith_status st = prepare_stream(*m, s->stream)) return st;
        if (abort_requested(s)) return AURALITH_STATUS_ABORTED;
    }
    // Deeper models get smaller groups: 4 layers give 384 / 6 = 64 streams, 10 layers 32, 30
    // layers 12. The clamp keeps at least one when the division reaches zero.
    const int32_t group = std::clamp(384 / (m->hp.n_layers() + 2), 1, 64);
    for (int32_t start = 0; start < count; start += group) {
        const int32_t b = std::min(group, count - start);
        TurnSession *lead = static_cast<TurnSession *>(sessions[start]);
        // The first session of a group lends its batch cache, which is separate from its own
        // graph, so single steps and batches do not evict each other. Reuse needs the same
        // sessions in the same order from call to call.
        GraphCache &cache = lead->batch;
        cache.model = lead->model;
        cache.n_threads = n_threads > 0 ? thread_count_for(n_threads) : thread_count_for(8);
        GraphInputs in{{}, 1, 1, std::max(b, kMinColumns)};
        for (int32_t i = 0; i < b; ++i) in.streams.push_back(&static_cast<TurnSession *>(sessions[start + i])->stream);
        const int64_t before = cache.t_encoder_us;
        // An error returns at once; groups that ran before it have already advanced and written
        // their outputs.
        if (auralith_status st = run_call(cache, cache.g, *m, in, samples + start, turn_probs + start,
                                          vad_probs ? vad_probs + start : nullptr, 1))
            return st;
        const int64_t elapsed = cache.t_encoder_us - before;
        // Each session is charged the whole group's time, not a share: a group of 8 that took 4000
        // us adds 4000 us to all 8, so the sums over sessions exceed wall time.
        for (int32_t i = 0; i < b; ++i) sessions[start + i]->t_encoder_us += elapsed;
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::sava
