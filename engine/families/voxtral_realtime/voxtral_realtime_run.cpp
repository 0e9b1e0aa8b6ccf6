// Sessions and offline runs of the voxtral_realtime family: the delay's
// conditioning scales, one clip (silence around it, the whole-clip encoder,
// the prompt prefill, then greedy steps or the speculative decode), and the
// batch (one encoder pass, one batched prefill, batched steps) or its serial
// form.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "blocks/graph_ops.h"
#include "decode/lm_audio_batch.h"
#include "ggml-backend.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "runtime/run_stage.h"
#include "runtime/threads.h"
#include "voxtral_realtime.h"

namespace auralith::voxtral_realtime {
namespace {

// Shared by all steps through messages(), so a failed compute context reads the same wherever it
// happens.
constexpr char kNoContext[] = "voxtral_realtime: compute context allocation failed — out of memory.";
// Rows of a new session's cache and the starting point for doubling in run_clip, which keeps the
// row count strictly above what a clip needs.
constexpr int32_t kInitialCache = 2048;

// The one mapping from session precision to cache type, used for the first cache, the regrown one
// and the batched one so that they agree.
int32_t kv_type_of(const auralith_session &s) { return s.precision == 1 ? 0 : 1; }

// Callers that place a graph and then run it many times pass an empty compute text, because they
// report a failed step themselves.
StepMessages messages(const std::string &alloc, const std::string &compute) {
    StepMessages msg;
    msg.init = kNoContext;
    msg.alloc = alloc;
    msg.compute = compute;
    return msg;
}

// The node budget comes from the model; the memory floor in MiB is the caller's, from 16 for the
// conditioning graph to 256 for the full dump pass.
StepPlan plan_of(const Model &m, size_t floor_mib, int32_t line) {
    return family_step_plan(graph_nodes(m), floor_mib, "voxtral_realtime", -1, line);
}

// A null tensor is skipped, so a graph may lack an input. The size copied is the tensor's, so data
// must hold at least ggml_nbytes(t) bytes.
void upload(ggml_tensor *t, const void *data) {
    if (t) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
}

// Row q may see key k when k <= q and q - k < window; cols columns, rows
// from position first on, keys at columns key_first on.
void fill_window_mask(std::vector<ggml_fp16_t> &mask, int32_t cols, int32_t rows, int32_t first, int32_t key_first,
                      int32_t window) {
    // Starts fully blocked and opens what is allowed. With a window of 3, the row at position 5
    // sees keys 3, 4 and 5; key 2 is too old and key 6 lies ahead.
    mask.assign(size_t(cols) * rows, mask_value(false));
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t q = first + r;
        for (int32_t c = 0; c < cols; ++c) {
            const int32_t k = key_first + c;
            if (k <= q && q - k < window) mask[size_t(r) * cols + c] = mask_value(true);
        }
    }
}

// max_element returns the first of equal maxima, so {1, 3, 3} gives 1. run_batched picks its first
// tokens through the same function, so ties fall the same way there.
int32_t argmax_first(const float *v, int32_t n) { return int32_t(std::max_element(v, v + n) - v); }

// The clip with 32 tokens of silence before it and, after it, silence to a
// whole token plus delay + 11 more.
std::vector<float> padded_clip(const Model &m, const float *samples, int n, int32_t delay) {
    // With 1280 samples per token, a clip of 16000 samples rounds up to 13 tokens. At a delay of
    // 30 the tail is 13 + 30 + 11 = 54 tokens, and with the 32 in front the buffer is 86 tokens
    // long.
    const int64_t U = m.hp.samples_per_token();
    const int64_t left = kLeftPadTokens * U;
    // The tail includes the clip itself. The sum is 64-bit because n plus the padding can pass the
    // int range.
    const int64_t tail = U * ((int64_t(n) + U - 1) / U + delay + kTrailTokens);
    std::vector<float> buf(size_t(left + tail), 0.0f);
    std::copy(samples, samples + n, buf.begin() + left);
    return buf;
}

// Leaves mel bin by bin, not frame by frame; frame_major turns it round for the encoder. Any
// nonzero result of the front end is passed on as a status.
auralith_status mel_of(Session &s, const Model &m, const std::vector<float> &buf, std::vector<float> &mel,
                       int32_t &frames, const char *who) {
    int32_t bins = 0;
    const int32_t st = m.frontend.compute(buf.data(), buf.size(), mel, bins, frames, session_compute_threads(s), 0);
    if (st != 0) {
        return log_fail(auralith_status(st), "%s: mel compute failed (%s)", who,
                        auralith_status_string(auralith_status(st)));
    }
    // The transposing code and the encoder's input both take M from hp, so another bin count would
    // misread the buffer.
    if (bins != m.hp.enc_num_mel_bins) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: mel bins %d != %d", who, bins, m.hp.enc_num_mel_bins);
    }
    return AURALITH_STATUS_OK;
}

// Mel-major [M][frames] of several clips into frame-major [n][frames_max][M].
void frame_major(const std::vector<float> &mel, int32_t M, int32_t frames, float *out) {
    // With two bins and three frames, bin 1 of frame 0 moves from index 3 to index 1. Just frames
    // x M values are written, so a shorter clip in a batch leaves the rest of its slot as it was.
    for (int32_t t = 0; t < frames; ++t)
        for (int32_t b = 0; b < M; ++b) out[size_t(t) * M + b] = mel[size_t(b) * frames + t];
}

// Positions count from 0 and the mask is one T_enc by T_enc square that lets a frame see itself
// and earlier frames within the window. Neither depends on the batch size.
void fill_encoder_inputs(const Model &m, const EncoderGraph &g) {
    std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
    for (int32_t i = 0; i < g.T_enc; ++i) pos[size_t(i)] = i;
    upload(g.positions, pos.data());
    std::vector<ggml_fp16_t> mask;
    fill_window_mask(mask, g.T_enc, g.T_enc, 0, 0, m.hp.enc_sliding_window);
    upload(g.mask, mask.data());
}

// The whole-clip encoder over frame-major features into audio tokens.
auralith_status encode_clip(Session &s, const Model &m, const std::vector<float> &feats, int32_t frames,
                            int32_t n_batch, bool dumping, std::vector<float> &tokens, int32_t &n_tokens,
                            const char *who) {
    // Declared outside the lambdas because build stores the tensor handles in it, fill uploads
    // through them, and the reads after the step use them too.
    EncoderGraph g;
    const auto build = [&](ggml_context *ctx) {
        g = encoder_graph(ctx, m, frames, n_batch, s.flash_encoder);
        // A null graph tells graph_step that building failed.
        return g.output ? g.graph : nullptr;
    };
    const auto fill = [&] {
        upload(g.mel_in, feats.data());
        fill_encoder_inputs(m, g);
    };
    if (auralith_status st =
            graph_step(s, m.backends, plan_of(m, 64, __LINE__),
                       messages(std::string(who) + ": encoder graph allocation failed — out of memory.",
                                std::string(who) + ": encoder compute failed"),
                       build, fill))
        return st;
    // The intermediate tensors belong to this graph, so they are dumped here, before the function
    // returns.
    if (dumping) {
        for (ggml_tensor *b : g.blocks) dump_tensor(ggml_get_name(b), b, "enc.block");
        dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        dump_tensor("enc.out", g.encoder_out, "enc");
        dump_tensor("proj.out", g.output, "proj");
    }
    n_tokens = g.n_tokens;
    // The host copy holds the clips one after another, n_tokens rows each; run_batched steps
    // through it by that stride.
    tokens.resize(size_t(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, tokens.data(), 0, ggml_nbytes(g.output));
    return AURALITH_STATUS_OK;
}

// The prompt through the decoder; its greedy choice.
auralith_status prefill(Session &s, const Model &m, KvCache &cache, const std::vector<int32_t> &prompt,
                        const float *audio, int32_t &first, std::vector<float> *logits_out, const char *who) {
    // The number of rows written and also the number of cache columns attended over, as nothing
    // precedes the prompt.
    const int32_t T = int32_t(prompt.size());
    // A cache outlives one clip, so the rows and counters of the previous one are wiped before
    // positions start from 0 again.
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.used = cache.n_past = 0;
    DecoderGraph g;
    const auto build = [&](ggml_context *ctx) {
        // The last argument is false, so one row of logits comes back, the one read into a
        // vocabulary-sized vector below.
        g = decoder_graph(ctx, m, cache, s.ada_scales, Pass::prefill, T, T, s.flash_decoder, false);
        return g.logits ? g.graph : nullptr;
    };
    const auto fill = [&] {
        upload(g.ids, prompt.data());
        upload(g.audio, audio);
        std::vector<int32_t> pos(static_cast<size_t>(T));
        for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
        upload(g.positions, pos.data());
        std::vector<ggml_fp16_t> mask;
        fill_window_mask(mask, T, T, 0, 0, m.hp.dec_sliding_window);
        upload(g.mask, mask.data());
    };
    if (auralith_status st =
            graph_step(s, m.backends, plan_of(m, 64, __LINE__),
                       messages(std::string(who) + ": prefill graph allocation failed — out of memory.",
                                std::string(who) + ": prefill compute failed"),
                       build, fill))
        return st;
    cache.used = cache.n_past = T;
    std::vector<float> logits(static_cast<size_t>(m.dec.hp.vocab));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    first = argmax_first(logits.data(), m.dec.hp.vocab);
    // Moved out after the choice has been made; the local vector is not read again.
    if (logits_out) *logits_out = std::move(logits);
    return AURALITH_STATUS_OK;
}

// One token per step from position T_prompt until the end token or the last
// audio position.
auralith_status greedy_decode(Session &s, const Model &m, int32_t n_audio, int32_t T_prompt,
                              std::vector<int32_t> &out) {
    // The prefill's choice may already be the end token; then no step graph is needed.
    if (out.back() == m.eos_id) return AURALITH_STATUS_OK;
    DecoderGraph g;
    ggml_cgraph *graph = nullptr;
    // The graph is built and placed once and run again for each token. Its shapes are therefore
    // fixed: one query row against n_audio cache columns, with the mask hiding what does not count
    // yet.
    if (auralith_status st = place_step(
            s, m.backends, plan_of(m, 128, __LINE__),
            messages("voxtral_realtime run: step graph allocation failed — out of memory.", ""),
            [&](ggml_context *ctx) {
                g = decoder_graph(ctx, m, s.kv, s.ada_scales, Pass::step, 1, n_audio, s.flash_decoder, false);
                return g.argmax ? g.graph : nullptr;
            },
            graph))
        return st;
    const int32_t E = m.dec.hp.hidden, W = m.hp.dec_sliding_window;
    std::vector<ggml_fp16_t> mask(size_t(n_audio), mask_value(false));
    // Opens what the first step may see of the prompt, leaving room in the window for the step's
    // own row. With W = 4 and a prompt of 10, columns 7, 8 and 9 open, and the loop adds 10.
    for (int32_t c = std::max(T_prompt - W + 1, 0); c < T_prompt; ++c) mask[size_t(c)] = mask_value(true);
    int32_t token = out.back();
    // Each pass feeds the token chosen for pos and yields the one for pos + 1. The bound is
    // n_audio since each position needs its own audio row.
    for (int32_t pos = T_prompt; pos < n_audio; ++pos) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        // The cache row is the position itself, but the graph takes its index as a 64-bit value.
        const int64_t row = pos;
        upload(g.ids, &token);
        // Copies just the audio row of this position, from a host array of E floats per row.
        ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + size_t(pos) * E, 0, size_t(E) * sizeof(float));
        upload(g.positions, &pos);
        upload(g.kv_idx, &row);
        // The window slides by one: the current column opens and the one W back closes. With W =
        // 4, position 11 opens 11 and closes 7. Updating in place avoids refilling the whole mask
        // for each token.
        mask[size_t(pos)] = mask_value(true);
        if (pos - W >= 0) mask[size_t(pos - W)] = mask_value(false);
        upload(g.mask, mask.data());
        const ggml_status rc = compute_decode_step(s, graph);
        // Tested before the general error, because a stopped compute would otherwise be reported
        // as a backend failure.
        if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
        if (rc != GGML_STATUS_SUCCESS)
            return log_fail(AURALITH_STATUS_BACKEND_ERROR, "voxtral_realtime run: step compute failed");
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof(token));
        s.kv.used = s.kv.n_past = pos + 2;
        // The end token stops the loop without being stored.
        if (token == m.eos_id) break;
        out.push_back(token);
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

// The value is added to attention scores before the softmax: 0 leaves a score alone, and minus
// infinity brings its weight to zero. Half precision can hold both.
ggml_fp16_t mask_value(bool allowed) { return ggml_fp32_to_fp16(allowed ? 0.0f : -INFINITY); }

// Replaces any earlier result with one segment that covers the whole clip. text goes into both the
// result and the segment, while raw is moved in.
void set_text_result(Session &s, const std::string &text, std::string raw, int64_t end_ms) {
    s.text = text;
    s.raw_text = std::move(raw);
    s.segments.clear();
    SegmentItem seg;
    seg.text = text;
    seg.t1_ms = end_ms;
    s.segments.push_back(seg);
    s.code = 0;
    s.has_result = true;
}

Model::~Model() { lm_decoder_free(dec); }

// A session that never ran a batch holds a kv_batched that was never set up, so kv_free must cope
// with that. The ada buffer goes before the context that describes its tensor.
Session::~Session() {
    kv_free(kv);
    kv_free(kv_batched);
    kv_free(st.ring);
    guarded_buffer_free(ada_buffer);
    if (ada_ctx) ggml_free(ada_ctx);
}

// The lambda finishes what the shared opener starts. Flash attention defaults to on for both
// halves before the environment is applied, and the first cache is made here so that short clips
// need no allocation later.
auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<Session>(voxtral_realtime_ops, model, params, out, [&](Session &s) -> auralith_status {
        const auto &m = *static_cast<const Model *>(model);
        s.flash_encoder = s.flash_decoder = true;
        apply_flash_attn_env(s.flash_encoder, s.flash_decoder);
        return lm_session_cache(s.kv, m.backends, m.dec, kInitialCache, kv_type_of(s), "voxtral_realtime");
    });
}

// Cosines fill the first half and sines the second. With frequencies {1, 0.1} and t = 30 the
// result is cos 30, cos 3, sin 30, sin 3. The frequencies are read back from the backend, so the
// weights must already be loaded.
std::vector<float> time_embedding(const Model &m, int32_t t) {
    const int32_t E = m.dec.hp.hidden, h = m.hp.time_embed_dim / 2;
    std::vector<float> f(static_cast<size_t>(h));
    ggml_backend_tensor_get(m.w.inv_freq, f.data(), 0, f.size() * sizeof(float));
    std::vector<float> e(size_t(E), 0.0f);
    for (int32_t i = 0; i < h; ++i) {
        // The product and the trigonometry are done in double and rounded once at the end.
        e[size_t(i)] = float(std::cos(double(t) * double(f[size_t(i)])));
        e[size_t(h + i)] = float(std::sin(double(t) * double(f[size_t(i)])));
    }
    return e;
}

// Computes one scale vector per decoder layer for a given delay and keeps it in the session. Runs
// with the same delay reuse it; another delay rebuilds it. It must come before any decoder graph,
// since those take s.ada_scales as an argument.
auralith_status ada_scale_all(Session &s, const Model &m, int32_t t) {
    if (s.ada_scales && s.ada_delay == t) return AURALITH_STATUS_OK;
    const int32_t E = m.dec.hp.hidden, L = m.dec.hp.n_layers;
    const std::vector<float> e = time_embedding(m, t);
    // The old tensor is given up before anything new is tried. Clearing ada_scales and ada_delay
    // here means that a failure further down leaves no stale pointer for the early return to
    // accept.
    guarded_buffer_free(s.ada_buffer);
    s.ada_buffer = nullptr;
    if (s.ada_ctx) ggml_free(s.ada_ctx);
    s.ada_scales = nullptr;
    s.ada_delay = -1;
    // The true asks for a context without data memory: it holds just the tensor's description, and
    // the values live in the backend buffer allocated next.
    s.ada_ctx = ggml_init({4 * ggml_tensor_overhead(), nullptr, true});
    if (!s.ada_ctx)
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime: ada-scale context allocation failed — out of memory.");
    ggml_tensor *scales = name_tensor(ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, E, L), "ada.scale_all");
    s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.backends.primary);
    if (!s.ada_buffer)
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime: ada-scale buffer allocation failed — out of memory.");

    ggml_tensor *e_in = nullptr, *all = nullptr;
    // Every layer gets the same time embedding through its own two matrices with a GELU between.
    // The results are joined as columns, giving E rows by L layers, the shape of scales.
    const auto build = [&](ggml_context *ctx) -> ggml_cgraph * {
        ggml_cgraph *gf = new_graph_checked(ctx, graph_nodes(m));
        if (!gf) return nullptr;
        e_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E), "ada.time_embed");
        for (int32_t l = 0; l < L; ++l) {
            const AdaBlock &a = m.w.ada[size_t(l)];
            ggml_tensor *y = mul_mat_f32acc(ctx, a.linear_2, ggml_gelu_erf(ctx, mul_mat_f32acc(ctx, a.linear_1, e_in)));
            y = ggml_reshape_2d(ctx, y, E, 1);
            all = all ? ggml_concat(ctx, all, y, 1) : y;
        }
        // Makes the result contiguous so that it can be read back in one piece; marking it as an
        // output keeps the allocator from reusing its memory.
        all = ggml_cont(ctx, all);
        ggml_set_output(all);
        ggml_build_forward_expand(gf, all);
        return gf;
    };
    if (auralith_status st = graph_step(s, m.backends, plan_of(m, 16, __LINE__),
                                        messages("voxtral_realtime: ada-scale graph allocation failed — out of memory.",
                                                 "voxtral_realtime: ada-scale compute failed"),
                                        build, [&] { upload(e_in, e.data()); }))
        return st;
    std::vector<float> a(size_t(E) * L);
    ggml_backend_tensor_get(all, a.data(), 0, a.size() * sizeof(float));
    // The layers give an offset from one: a zero becomes the factor 1, which leaves a value
    // unchanged.
    for (float &v : a) v += 1.0f;
    ggml_backend_tensor_set(scales, a.data(), 0, a.size() * sizeof(float));
    // Set last, after the values are in place, so that the pair is valid only when everything
    // above succeeded.
    s.ada_scales = scales;
    s.ada_delay = t;
    return AURALITH_STATUS_OK;
}

// The begin token, then a streaming pad for each of the 32 silent tokens and each token of delay.
// A delay of 30 gives 1 + 32 + 30 = 63 ids, so decoding starts at position 63.
std::vector<int32_t> prompt_of(const Model &m, int32_t delay) {
    std::vector<int32_t> p(size_t(1 + kLeftPadTokens + delay), m.streaming_pad_id);
    p[0] = m.bos_id;
    return p;
}

// Control tokens are dropped before decoding, so pads leave no trace in the text, and the ends are
// trimmed. The raw text is made elsewhere from the unfiltered ids.
std::string tokens_to_text(const Model &m, const std::vector<int32_t> &tokens) {
    std::vector<int32_t> kept;
    for (int32_t id : tokens) {
        if (!tokenizer_is_control(m.tok, id)) kept.push_back(id);
    }
    return segment_text(tokenizer_decode(m.tok, kept.data(), int32_t(kept.size())), SegmentText::trim);
}

namespace {

// The decoded sequence (cut or padded with id 11 to every audio position)
// through one prefill, its intermediate tensors and two logits rows dumped.
auralith_status teacher_forced_dump(Session &s, const Model &m, int32_t n_audio, const std::vector<int32_t> &prompt,
                                    const std::vector<int32_t> &out) {
    // Prompt and output stand in position order, so row p of this pass sees the same earlier
    // tokens as the step that decoded at p.
    std::vector<int32_t> seq = prompt;
    seq.insert(seq.end(), out.begin(), out.end());
    seq.resize(size_t(n_audio), 11);
    // Wipes the session's own cache, which is why run_clip calls this only after decoding has
    // finished.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.used = s.kv.n_past = 0;
    DecoderGraph g;
    const auto build = [&](ggml_context *ctx) {
        // The last argument is true here, so logits come back for each position and the two rows
        // below can be picked out by offset.
        g = decoder_graph(ctx, m, s.kv, s.ada_scales, Pass::prefill, n_audio, n_audio, s.flash_decoder, true);
        return g.logits ? g.graph : nullptr;
    };
    const auto fill = [&] {
        upload(g.ids, seq.data());
        // After a speculative decode the array has extra rows at its end; the upload takes the
        // tensor's size and so stops at n_audio.
        upload(g.audio, s.audio_embeds.data());
        std::vector<int32_t> pos(seq.size());
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = int32_t(i);
        upload(g.positions, pos.data());
        std::vector<ggml_fp16_t> mask;
        fill_window_mask(mask, n_audio, n_audio, 0, 0, m.hp.dec_sliding_window);
        upload(g.mask, mask.data());
    };
    if (auralith_status st =
            graph_step(s, m.backends, plan_of(m, 256, __LINE__),
                       messages("voxtral_realtime run: tail-forward graph allocation failed — out of memory.",
                                "voxtral_realtime run: teacher-forced dump compute failed"),
                       build, fill))
        return st;
    const int32_t L = m.dec.hp.n_layers, V = m.dec.hp.vocab;
    std::vector<std::string> names = {"dec.token_emb", "dec.audio_injected", "dec.block.0.out"};
    // Small decoders make these names repeat: with two layers, L / 2 and L - 1 are both 1. The
    // loop below skips a name equal to the one before it.
    for (int32_t l : {L / 2, L - 1}) names.push_back("dec.block." + std::to_string(l) + ".out");
    names.emplace_back("dec.out_before_head");
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0 && names[i] == names[i - 1]) continue;
        dump_tensor(names[i].c_str(), ggml_graph_get_tensor(g.graph, names[i].c_str()), "dec");
    }
    std::vector<float> logits(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    const int64_t shape[1] = {V};
    const int32_t T = int32_t(prompt.size());
    // Row T - 1, the prompt's last, holds the scores for the first generated token, so row T + 7
    // holds those for generated token 8 counted from 0. Short clips have no such row.
    dump_host_f32("dec.logits_raw", logits.data() + size_t(T - 1) * V, V, shape, 1, "dec");
    if (T + 7 < n_audio) dump_host_f32("dec.logits_raw.gen8", logits.data() + size_t(T + 7) * V, V, shape, 1, "dec");
    return AURALITH_STATUS_OK;
}

}  // namespace

// One clip from samples to text: pad, mel, encoder, conditioning, cache, prefill, decode. It
// leaves the raw text in s.raw_text and the stage times in s, and sets no other result fields; run
// does that. With drafts at 0 it decodes one token per step.
auralith_status run_clip(Session &s, const Model &m, const float *samples, int n, int32_t delay, int32_t drafts,
                         std::string &text) {
    if (!m.has_frontend)
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");
    const bool dumping = debug_dump_active();
    const int64_t t0 = ggml_time_us();
    const std::vector<float> buf = padded_clip(m, samples, n, delay);
    int32_t frames = 0;
    if (auralith_status st = mel_of(s, m, buf, s.mel, frames, "voxtral_realtime run")) return st;
    const int32_t M = m.hp.enc_num_mel_bins;
    if (dumping) {
        const int64_t shape[2] = {M, frames};
        dump_host_f32("enc.mel.in", s.mel.data(), int64_t(M) * frames, shape, 2, "frontend.mel");
    }
    s.t_features_us = ggml_time_us() - t0;

    const int64_t t1 = ggml_time_us();
    int32_t n_audio = 0;
    // Very short inputs go to the whole-clip path without asking encoder_frames. Beyond
    // kWholeEncoderFrames the ring encoder takes over, since the whole-clip mask grows with the
    // square of the frame count.
    if (frames > 4 && encoder_frames(frames) > kWholeEncoderFrames) {
        if (auralith_status st = ring_encode(s, m, frames, s.audio_embeds, n_audio)) return st;
    } else {
        std::vector<float> feats(size_t(M) * frames);
        frame_major(s.mel, M, frames, feats.data());
        if (auralith_status st =
                encode_clip(s, m, feats, frames, 1, dumping, s.audio_embeds, n_audio, "voxtral_realtime run"))
            return st;
    }
    s.t_encoder_us = ggml_time_us() - t1;

    if (auralith_status st = ada_scale_all(s, m, delay)) return st;
    const std::vector<int32_t> prompt = prompt_of(m, delay);
    const int32_t T_prompt = int32_t(prompt.size());
    // At least one audio position must remain after the prompt. With a delay of 30 the prompt is
    // 63 ids, so 64 audio tokens are the fewest accepted.
    if (n_audio <= T_prompt) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", T_prompt, n_audio);
    }
    if (n_audio >= m.dec.hp.max_positions) {
        return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                        "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                        "auralith_capabilities.max_audio_ms.",
                        n_audio + 1, m.dec.hp.max_positions);
    }
    // The verify graph writes its drafts to rows after the current one, so near the end of the
    // clip it can reach rows past n_audio. Those spare rows are counted here.
    const int64_t need = int64_t(n_audio) + drafts;
    if (s.kv.n_ctx <= need) {
        // The doubling starts afresh from the initial size. For 2047 audio tokens and 1 draft,
        // need is 2048, which a cache of 2048 rows does not exceed, so it grows to 4096.
        int64_t size = kInitialCache;
        while (size <= need) size *= 2;
        // The old cache is freed before the new one is made, so both never exist together. Nothing
        // is copied, as the prefill clears the cache anyway.
        kv_free(s.kv);
        if (!kv_init(s.kv, m.backends.primary, int32_t(std::min<int64_t>(size, INT32_MAX)), m.dec.hp.attn.n_head_kv,
                     m.dec.hp.attn.head_dim, m.dec.hp.n_layers, kv_type_of(s))) {
            return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                            "voxtral_realtime run: KV cache allocation failed — out of memory.");
        }
    }

    const int64_t t2 = ggml_time_us();
    int32_t first = 0;
    if (auralith_status st = prefill(s, m, s.kv, prompt, s.audio_embeds.data(), first, nullptr, "voxtral_realtime run"))
        return st;
    // Both decoders read the prefill's choice from out.back(), so out must not be empty when they
    // are called.
    std::vector<int32_t> out = {first};
    auralith_status st = drafts == 0 ? greedy_decode(s, m, n_audio, T_prompt, out)
                                     : speculative_decode(s, m, n_audio, prompt, drafts, out);
    // Recorded before the status is examined, so a failed or aborted decode still leaves its time.
    s.t_decoder_us = ggml_time_us() - t2;
    if (st) return st;
    if (dumping) {
        if (auralith_status rc = teacher_forced_dump(s, m, n_audio, prompt, out)) return rc;
    }
    text = tokens_to_text(m, out);
    s.raw_text = tokenizer_decode(m.tok, out.data(), int32_t(out.size()));
    return AURALITH_STATUS_OK;
}

// The arch comparison comes before the casts, because Session and Model are this family's own
// types and another family's session must not be read as one.
auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    if (!samples || n <= 0 || !session || !session->model || session->model->arch != &voxtral_realtime_ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<Session &>(*session);
    const auto &m = static_cast<const Model &>(*session->model);
    if (m.backends.backends.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    debug_dump_enabled();
    // No params or a negative count means one draft; 0 asks for plain greedy steps; larger values
    // are cut to kMaxDrafts.
    const int32_t K = !params                            ? 1
                      : params->n_speculative_tokens < 0 ? 1
                                                         : std::min(params->n_speculative_tokens, kMaxDrafts);
    std::string text;
    if (auralith_status st = run_clip(s, m, samples, n, kOfflineDelay, K, text)) return st;
    // Taken out of the session first, because set_text_result writes the same field.
    std::string raw = std::move(s.raw_text);
    // The end time comes from the caller's n samples, without the added silence.
    set_text_result(s, text, std::move(raw), samples_to_ms(n, m.hp.sample_rate));
    return AURALITH_STATUS_OK;
}

// Feeds the current token and K drafted ones through the decoder in one pass, then keeps the
// drafts the model itself would have chosen. Wrong drafts cost time but do not enter the output,
// since what is stored is the model's own predictions. hist is prompt plus output, with a token's
// index being its position; cur is its last entry and has not been run through the decoder yet.
auralith_status speculative_decode(Session &s, const Model &m, int32_t n_audio, const std::vector<int32_t> &prompt,
                                   int32_t K, std::vector<int32_t> &out) {
    if (out.back() == m.eos_id) return AURALITH_STATUS_OK;
    const int32_t E = m.dec.hp.hidden, W = m.hp.dec_sliding_window, R = K + 1;
    const int32_t T_prompt = int32_t(prompt.size());
    // The last window may start at n_audio - 1 and still read R rows, so K rows of zeros follow
    // the real audio. Earlier rows are unchanged by the resize.
    s.audio_embeds.resize(size_t(n_audio + K) * E, 0.0f);
    DecoderGraph g;
    ggml_cgraph *graph = nullptr;
    if (auralith_status st = place_step(
            s, m.backends, plan_of(m, 128, __LINE__),
            messages("voxtral_realtime run: verify graph allocation failed — out of memory.", ""),
            [&](ggml_context *ctx) {
                // One fixed graph of R rows; true asks for a choice at every row, not just the
                // last.
                g = decoder_graph(ctx, m, s.kv, s.ada_scales, Pass::verify, R, n_audio, s.flash_decoder, true);
                return g.argmax ? g.graph : nullptr;
            },
            graph))
        return st;
    // A vocabulary without id 32 drafts the streaming pad instead.
    const int32_t filler = kNoDraft < m.dec.hp.vocab ? kNoDraft : m.streaming_pad_id;
    std::vector<int32_t> hist = prompt;
    hist.push_back(out.back());
    std::unordered_map<int32_t, int32_t> last;
    last.reserve(size_t(n_audio));
    for (int32_t i = 0; i < T_prompt; ++i) last[prompt[size_t(i)]] = i;
    int32_t cur = out.back(), cur_pos = T_prompt;
    std::vector<int32_t> ids(static_cast<size_t>(R)), pos(static_cast<size_t>(R)), pred(static_cast<size_t>(R)),
        d(static_cast<size_t>(K));
    std::vector<int64_t> rows(static_cast<size_t>(R));
    std::vector<ggml_fp16_t> mask;
    while (cur != m.eos_id && cur_pos < n_audio) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        const auto found = last.find(cur);
        for (int32_t k = 0; k < K; ++k) {
            const int64_t at = found == last.end() ? -1 : int64_t(found->second) + 1 + k;
            d[size_t(k)] = at >= 0 && at < int64_t(hist.size()) ? hist[size_t(at)] : filler;
        }
        // With K = 2 and cur_pos = 70, cur goes in at row 70 and the drafts at 71 and 72, each
        // with its own position and cache row.
        for (int32_t i = 0; i < R; ++i) {
            ids[size_t(i)] = i == 0 ? cur : d[size_t(i - 1)];
            pos[size_t(i)] = cur_pos + i;
            rows[size_t(i)] = cur_pos + i;
        }
        // Rebuilt for each pass, as the window can move by several positions at once. A row sees
        // the drafts before it but none after it, so a wrong draft cannot affect earlier
        // predictions. Columns stop at n_audio - 1, the mask's width.
        mask.assign(size_t(n_audio) * R, mask_value(false));
        for (int32_t i = 0; i < R; ++i) {
            const int32_t q = cur_pos + i;
            for (int32_t c = std::max(q - W + 1, 0); c <= std::min(q, n_audio - 1); ++c)
                mask[size_t(i) * n_audio + c] = mask_value(true);
        }
        upload(g.ids, ids.data());
        upload(g.positions, pos.data());
        upload(g.kv_idx, rows.data());
        ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + size_t(cur_pos) * E, 0, size_t(R) * E * sizeof(float));
        upload(g.mask, mask.data());
        const ggml_status rc = compute_decode_step(s, graph);
        if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
        if (rc != GGML_STATUS_SUCCESS)
            return log_fail(AURALITH_STATUS_BACKEND_ERROR, "voxtral_realtime run: verify compute failed");
        ggml_backend_tensor_get(g.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
        // pred[c] is the answer at row c and d[c] the draft fed to row c + 1, so equality proves
        // that the next row had the right input. With drafts a, b, c and answers a, b, x, the
        // count stops at 2. The position test keeps the output from running past n_audio.
        int32_t c = 0;
        while (c < K && pred[size_t(c)] == d[size_t(c)] && cur_pos + 1 + c + 1 <= n_audio) ++c;
        bool ended = false;
        size_t committed = 0;
        // Runs to c inclusive: after c matching drafts, the answer at row c also rests on right
        // input. In the example above a, b and x are all stored, and a pass with no match still
        // yields one token.
        for (int32_t i = 0; i <= c; ++i) {
            const int32_t p = cur_pos + 1 + i;
            if (p > n_audio) break;
            // The end token is not stored, and the answers after it are dropped.
            if (pred[size_t(i)] == m.eos_id) {
                ended = true;
                break;
            }
            hist.push_back(pred[size_t(i)]);
            out.push_back(pred[size_t(i)]);
            last[pred[size_t(i)]] = p;
            ++committed;
        }
        last[cur] = cur_pos;
        if (committed == 0) {
            if (!ended) {
                auralith_log(AURALITH_LOG_INFO,
                             "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking",
                             cur_pos, n_audio, pred[0]);
            }
            break;
        }
        // The newest token becomes cur at its own position, and the next pass writes from there.
        // Cache rows left by rejected drafts lie from that position on, so they are overwritten
        // before any row can attend to them.
        cur_pos = int32_t(hist.size()) - 1;
        cur = hist.back();
        s.kv.used = s.kv.n_past = int32_t(hist.size());
        if (ended) break;
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::voxtral_realtime

namespace auralith::voxtral_realtime {
namespace {

// Opens the batch's messages, which sets them apart from the single run's.
constexpr char kBatch[] = "voxtral_realtime run_batch";

// One utterance of a batch as it goes through the stages.
struct Utterance {
    // The reason reported for a clip that is not usable; it stays at this default unless a stage
    // sets something more exact.
    int32_t status = AURALITH_STATUS_INVALID_ARGUMENT;
    // Cleared when a clip drops out. The clip keeps its place in the batch so that indices and
    // results stay in the caller's order.
    bool usable = true;
    std::vector<float> mel;
    int32_t frames = 0;
    // Audio tokens of this clip alone, without what the batch's padding added.
    int32_t n_tok = 0;
    // The token fed at the next step, chosen for position pos.
    int32_t last = 0;
    int32_t pos = 0;
    // A finished clip still takes part in the compute, but its output is ignored.
    bool done = false;
    // The prefill's choice goes in whatever it is; after that an end token is left out.
    std::vector<int32_t> tokens;
};

// Adds exactly one result per clip, in input order, failed ones included. The stage times belong
// to the whole batch and are split evenly: 900 microseconds over three usable clips become 300
// each.
void append_results(Session &s, const Model &m, const std::vector<Utterance> &u, const int *counts, int64_t fe_us,
                    int64_t enc_us, int64_t dec_us) {
    int64_t usable = 0;
    for (const Utterance &x : u) usable += x.usable && !x.tokens.empty();
    // Keeps the divisor from being zero when no clip gave tokens.
    usable = std::max<int64_t>(usable, 1);
    for (size_t i = 0; i < u.size(); ++i) {
        UtteranceResult r;
        if (u[i].usable && !u[i].tokens.empty()) {
            r.text = tokens_to_text(m, u[i].tokens);
            r.raw_text = tokenizer_decode(m.tok, u[i].tokens.data(), int32_t(u[i].tokens.size()));
            SegmentItem seg;
            seg.text = r.text;
            seg.t1_ms = samples_to_ms(counts[i], m.hp.sample_rate);
            r.segments.push_back(seg);
            r.has_result = true;
            r.status = 0;
            r.t_features_us = fe_us / usable;
            r.t_encoder_us = enc_us / usable;
            r.t_decoder_us = dec_us / usable;
        } else {
            // A clip that stayed usable but has no tokens gets the invalid-argument status rather
            // than its own.
            r.status = u[i].usable ? AURALITH_STATUS_INVALID_ARGUMENT : u[i].status;
        }
        s.batch_results.push_back(std::move(r));
    }
}

// Advances the clips together, one token per pass, until none is active. The graph's batch size is
// fixed, so finished and unusable clips are still given valid inputs. The mask holds one row of
// n_kv columns per clip, as clips end at different positions.
auralith_status batched_steps(Session &s, const Model &m, const BatchedGraph &g, ggml_cgraph *graph, int32_t n_kv,
                              const std::vector<std::vector<float>> &audio, std::vector<Utterance> &u) {
    const int32_t n = int32_t(u.size()), E = m.dec.hp.hidden, W = m.hp.dec_sliding_window;
    std::vector<int32_t> ids(static_cast<size_t>(n)), pos(static_cast<size_t>(n)), arg(static_cast<size_t>(n));
    std::vector<int64_t> rows(static_cast<size_t>(n));
    std::vector<float> rows_audio(size_t(n) * E);
    std::vector<ggml_fp16_t> mask(size_t(n) * n_kv, mask_value(false));
    for (int32_t i = 0; i < n; ++i) {
        Utterance &x = u[size_t(i)];
        // A clip may be finished before the first step: not usable, ended by the prefill, or
        // without an audio position left.
        x.done = !x.usable || x.last == m.eos_id || x.pos >= x.n_tok;
        const int32_t p = std::min(x.pos, n_kv - 1);
        // Opens the window up to and including the first position to be run, so the first pass
        // needs no mask update. Unusable clips get an open row as well, since a fully blocked one
        // would leave the softmax nothing finite.
        for (int32_t c = std::max(p - W + 1, 0); c <= p; ++c) mask[size_t(i) * n_kv + c] = mask_value(true);
    }
    for (;;) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        for (int32_t i = 0; i < n; ++i) {
            const Utterance &x = u[size_t(i)];
            ids[size_t(i)] = x.last;
            // A finished clip's position may equal n_kv, one past the last cache row, so it is
            // held at the last one.
            pos[size_t(i)] = std::min(x.pos, n_kv - 1);
            rows[size_t(i)] = pos[size_t(i)];
            float *dst = rows_audio.data() + size_t(i) * E;
            if (x.usable && x.n_tok > 0) {
                // The clamp matters to finished clips, whose pos can be one past their last audio
                // row.
                std::memcpy(dst, audio[size_t(i)].data() + size_t(std::min(x.pos, x.n_tok - 1)) * E,
                            size_t(E) * sizeof(float));
            } else {
                std::fill(dst, dst + E, 0.0f);
            }
        }
        upload(g.ids, ids.data());
        upload(g.audio, rows_audio.data());
        upload(g.positions, pos.data());
        upload(g.kv_idx, rows.data());
        upload(g.mask, mask.data());
        const ggml_status rc = compute_decode_step(s, graph);
        if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
        if (rc != GGML_STATUS_SUCCESS)
            return log_fail(AURALITH_STATUS_BACKEND_ERROR, "%s: step compute failed", kBatch);
        ggml_backend_tensor_get(g.argmax, arg.data(), 0, arg.size() * sizeof(int32_t));
        bool active = false;
        for (int32_t i = 0; i < n; ++i) {
            Utterance &x = u[size_t(i)];
            // Leaves a finished clip's token, position and mask as they are, so it repeats the
            // same harmless input.
            if (x.done) continue;
            x.last = arg[size_t(i)];
            ++x.pos;
            // Having advanced, the clip ends at the end token or when no position is left to run.
            // In the second case the token is still a real choice and is kept, which matches the
            // single run's last step.
            if (x.last == m.eos_id || x.pos >= x.n_tok || x.pos >= n_kv) {
                if (x.last != m.eos_id) x.tokens.push_back(x.last);
                x.done = true;
                continue;
            }
            x.tokens.push_back(x.last);
            // The same sliding as in greedy_decode, done for the next pass: with W = 4, moving to
            // position 11 opens column 11 and closes column 7.
            mask[size_t(i) * n_kv + x.pos] = mask_value(true);
            if (x.pos - W >= 0) mask[size_t(i) * n_kv + x.pos - W] = mask_value(false);
            active = true;
        }
        if (!active) return AURALITH_STATUS_OK;
    }
}

// One encoder pass, one prefill and shared steps for n clips. A clip that cannot be used is marked
// and reported by itself; an error in a shared stage ends the whole batch with that status.
auralith_status run_batched(Session &s, const Model &m, const float *const *samples, const int *counts, int n) {
    const int32_t M = m.hp.enc_num_mel_bins, E = m.dec.hp.hidden;
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t t0 = ggml_time_us();
    int32_t N_frames = 0;
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[size_t(i)];
        // Null or empty input does not stop the others; its result carries the default status.
        if (!samples[i] || counts[i] <= 0) {
            x.usable = false;
            continue;
        }
        const std::vector<float> buf = padded_clip(m, samples[i], counts[i], kOfflineDelay);
        if (mel_of(s, m, buf, x.mel, x.frames, kBatch)) {
            x.usable = false;
            continue;
        }
        N_frames = std::max(N_frames, x.frames);
    }
    const int64_t fe_us = ggml_time_us() - t0;
    // Gives each clip a failed result with its own status while the call as a whole succeeds, so
    // the caller still gets n entries.
    const auto all_empty = [&] {
        for (Utterance &x : u) x.usable = false;
        append_results(s, m, u, counts, 0, 0, 0);
        return AURALITH_STATUS_OK;
    };
    // The same threshold of four frames that run_clip tests before it calls encoder_frames.
    if (N_frames <= 4) return all_empty();

    const int64_t t1 = ggml_time_us();
    // Clips are padded on the right with zeros to the longest one. The slots of unusable clips
    // stay zero throughout.
    std::vector<float> feats(size_t(M) * N_frames * n, 0.0f);
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[size_t(i)];
        if (x.usable) frame_major(x.mel, M, x.frames, feats.data() + size_t(i) * N_frames * M);
    }
    std::vector<float> tokens;
    int32_t N_tok = 0;
    {
        // The inner block limits the mark to the encoder pass.
        const StageMark stage(RunStage::encoder);
        if (auralith_status st = encode_clip(s, m, feats, N_frames, n, false, tokens, N_tok, kBatch)) return st;
    }
    const int64_t enc_us = ggml_time_us() - t1;
    std::vector<std::vector<float>> audio(static_cast<size_t>(n));
    if (auralith_status st = ada_scale_all(s, m, kOfflineDelay)) return st;
    const std::vector<int32_t> prompt = prompt_of(m, kOfflineDelay);
    const int32_t T = int32_t(prompt.size());
    int32_t N_max = 0;
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[size_t(i)];
        if (!x.usable) continue;
        // Counted from the clip's own frames, because N_tok belongs to the longest clip. Integer
        // division drops an incomplete group: 347 encoder frames at a downsample of 4 give 86
        // tokens.
        x.n_tok = std::min(encoder_frames(x.frames) / m.hp.downsample, N_tok);
        // The same rule as in run_clip: the prompt must leave at least one position to decode.
        if (x.n_tok <= T) {
            x.usable = false;
            continue;
        }
        if (x.n_tok >= m.dec.hp.max_positions) {
            auralith_log(AURALITH_LOG_ERROR,
                         "%s: utterance %d input too long — %d audio tokens exceed the model's %d-token absolute "
                         "position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                         "auralith_capabilities.max_audio_ms.",
                         kBatch, i, x.n_tok, m.dec.hp.max_positions);
            x.usable = false;
            x.status = AURALITH_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        // Clips lie N_tok rows apart in the encoder's output, but just the first n_tok rows of
        // each are copied.
        const float *first = tokens.data() + size_t(i) * N_tok * E;
        audio[size_t(i)].assign(first, first + size_t(x.n_tok) * E);
        N_max = std::max(N_max, x.n_tok);
    }
    // A clip that got this far has more than T tokens, so this holds just when none is left.
    if (T >= N_max) return all_empty();
    // Doubles until it exceeds the longest clip: 1500 tokens give 2048, and 1024 also give 2048.
    // The model's position limit then caps it, and remains above N_max because longer clips were
    // refused.
    int32_t capacity = 1024;
    while (capacity <= N_max) capacity *= 2;
    capacity = std::min(capacity, m.dec.hp.max_positions);
    if (!lm_batch_cache(s.kv_batched, m.backends, m.dec, n, capacity, kv_type_of(s))) {
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "%s: batched KV cache allocation failed — out of memory.",
                        kBatch);
    }

    const int64_t t2 = ggml_time_us();
    BatchedGraph pg;
    const auto build_prefill = [&](ggml_context *ctx) {
        pg = batched_prefill_graph(ctx, m, s.kv_batched, s.ada_scales, T, n, s.flash_decoder);
        return pg.argmax ? pg.graph : nullptr;
    };
    const auto fill_prefill = [&] {
        // The prompt is the same for all clips, so ids, positions and cache rows are repeated n
        // times, each copy counting from 0.
        std::vector<int32_t> ids, pos, last(static_cast<size_t>(n));
        std::vector<int64_t> rows;
        std::vector<float> dense(size_t(T) * n * E, 0.0f);
        for (int i = 0; i < n; ++i) {
            ids.insert(ids.end(), prompt.begin(), prompt.end());
            for (int32_t p = 0; p < T; ++p) {
                pos.push_back(p);
                rows.push_back(p);
            }
            // An index into the n x T rows taken as one list. For the clip at index 2 with T = 63
            // it is 2 x 63 + 62 = 188.
            last[size_t(i)] = i * T + T - 1;
            // Unusable clips have no audio copied, so their rows stay at zero.
            if (u[size_t(i)].usable)
                std::copy_n(audio[size_t(i)].data(), size_t(T) * E, dense.data() + size_t(i) * T * E);
        }
        upload(pg.ids, ids.data());
        upload(pg.audio, dense.data());
        upload(pg.positions, pos.data());
        upload(pg.kv_idx, rows.data());
        upload(pg.last_idx, last.data());
        std::vector<ggml_fp16_t> mask;
        // One T by T mask serves the whole batch, since the prompts are equally long.
        fill_window_mask(mask, T, T, 0, 0, m.hp.dec_sliding_window);
        upload(pg.mask, mask.data());
    };
    if (const StageMark stage(RunStage::prefill);
        auralith_status st =
            graph_step(s, m.backends, plan_of(m, 64, __LINE__),
                       messages(std::string(kBatch) + ": prefill graph allocation failed — out of memory.",
                                std::string(kBatch) + ": prefill compute failed"),
                       build_prefill, fill_prefill))
        return st;
    // The first of equal maxima, as the single run's prefill takes it.
    const int32_t V = m.dec.hp.vocab;
    std::vector<float> logits(size_t(V) * n);
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    std::vector<int32_t> first(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) first[size_t(i)] = argmax_first(logits.data() + size_t(i) * V, V);
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[size_t(i)];
        x.last = first[size_t(i)];
        // Set for unusable clips as well, because batched_steps derives its inputs from pos for
        // every entry.
        x.pos = T;
        if (x.usable) x.tokens.push_back(x.last);
    }
    // The steps attend over just as many cache columns as the longest clip needs, not over the
    // rounded-up capacity.
    const int32_t n_kv = std::min(capacity, N_max);
    const StageMark stage(RunStage::step);
    BatchedGraph sg;
    ggml_cgraph *graph = nullptr;
    // As in the single run, the step graph is placed once and then run again for each token.
    if (auralith_status st = place_step(
            s, m.backends, plan_of(m, 32, __LINE__),
            messages(std::string(kBatch) + ": step graph allocation failed — out of memory.", ""),
            [&](ggml_context *ctx) {
                sg = batched_step_graph(ctx, m, s.kv_batched, s.ada_scales, n_kv, n, s.flash_decoder);
                return sg.argmax ? sg.graph : nullptr;
            },
            graph))
        return st;
    if (auralith_status st = batched_steps(s, m, sg, graph, n_kv, audio, u)) return st;
    // The decoder time counted from t2 covers the prefill as well as the steps.
    append_results(s, m, u, counts, fe_us, enc_us, ggml_time_us() - t2);
    return AURALITH_STATUS_OK;
}

}  // namespace

// Hands the shared driver both forms: run for one clip at a time, and run_batched for all at once,
// with together as the test between them. The batched form is not given params, so a requested
// draft count has no effect there. The lambdas hold references to this call's arguments and must
// not be kept after it returns.
auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    const auto together = [n](auralith_session &s) {
        return lm_batch_together(static_cast<Session &>(s).flash_decoder, n);
    };
    const auto batched = [&](auralith_session &base) {
        auto &s = static_cast<Session &>(base);
        return run_batched(s, static_cast<const Model &>(*base.model), samples, counts, n);
    };
    return lm_audio_run_batch(session, samples, counts, n, params, &run, together, batched);
}

}  // namespace auralith::voxtral_realtime
