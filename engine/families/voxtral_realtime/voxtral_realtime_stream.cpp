// Streams of the voxtral_realtime family: audio fed in pieces becomes mel
// frames (recomputed from four frames back, held until their window has
// arrived), stem frames through the carried convolution caches, encoder
// frames against the 1536-row ring of keys and values, and one decoder step
// per new audio token on a decoder cache used as a ring.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml-backend.h"
#include "model/records.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "voxtral_realtime.h"

namespace auralith::voxtral_realtime {
namespace {

// Runs streaming speech recognition in stages that keep their progress in the session's
// StreamState. stream_begin resets that state and allocates the caches, stream_feed appends
// samples and starts a step once enough are new, and stream_finish pads the end and drains what is
// left. Each step goes through stream_process, which calls the mel front end, run_stem,
// run_encoder and run_decoder in that order and then rebuilds the text. Every stage takes up where
// its own counter stopped: mel_consumed, enc_frames, dec_pos. ring_encode sends a complete mel
// through the same stem and encoder, without the decoder.
constexpr int32_t kDefaultStepMs = 1000;

// The "VRST" extension: delay tokens and the audio between steps.
struct StreamExt {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved;
    int32_t delay_tokens;
    int32_t step_ms;
};
// The record is copied bytewise from caller memory, so its layout must not drift: 8 + 4 + 4 + 4 +
// 4 bytes, with no padding.
static_assert(sizeof(StreamExt) == 24, "stream extension layout");

struct Target {
    Session *s = nullptr;
    const Model *m = nullptr;
};

// Compares the arch pointer before the static_casts, since these are valid only for sessions of
// this family. A model with no backend is refused too, as the caches and graphs need one to live
// on.
auralith_status target_of(auralith_session *session, Target &t) {
    if (!session || !session->model || session->model->arch != &voxtral_realtime_ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    t.s = static_cast<Session *>(session);
    t.m = static_cast<const Model *>(session->model);
    return t.m->backends.backends.empty() ? AURALITH_STATUS_INVALID_ARGUMENT : AURALITH_STATUS_OK;
}

// Starts from the defaults and overrides them field by field, so a missing stream record, a
// missing extension and a field of -1 each leave the default standing. On an error the outputs may
// already be partly set and must not be used.
auralith_status resolve(const Model &m, const auralith_stream_params *stream, int32_t &delay, int32_t &step_ms) {
    delay = m.hp.default_delay;
    step_ms = kDefaultStepMs;
    if (!stream) return AURALITH_STATUS_OK;
    // Has to come before the memcpy below, which reads sizeof(StreamExt) bytes from the caller's
    // pointer.
    if (auralith_status st = check_ext_record(stream->ext, kStreamTag, sizeof(StreamExt))) return st;
    if (!stream->ext) return AURALITH_STATUS_OK;
    StreamExt ext;
    std::memcpy(&ext, stream->ext, sizeof(ext));
    if (ext.delay_tokens != -1) {
        // A delay of 6 passes, while 0 and 16 are refused unless one of them equals kOfflineDelay,
        // the single value allowed outside 1 to 15.
        if (!(ext.delay_tokens >= 1 && ext.delay_tokens <= 15) && ext.delay_tokens != kOfflineDelay)
            return AURALITH_STATUS_INVALID_ARGUMENT;
        delay = ext.delay_tokens;
    }
    // Zero is a legal step: stream_feed then finds a threshold of 0 samples and runs a step on
    // each feed.
    if (ext.step_ms < -1) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (ext.step_ms != -1) step_ms = ext.step_ms;
    return AURALITH_STATUS_OK;
}

// The floor of 1 keeps the divisions by the rate defined when the model gives a rate of zero.
int32_t rate_of(const Model &m) { return std::max(m.hp.sample_rate, 1); }

// Samples taken since the stream began, including those already erased from the front of pcm.
// pcm[i] is therefore sample pcm_dropped + i of the stream, and this total does not change when
// the buffer is trimmed.
int64_t received(const StreamState &st) { return st.pcm_dropped + int64_t(st.pcm.size()); }

// Copies as many bytes as the tensor holds, so data must be at least that long. A null tensor, an
// input the graph was built without, is skipped.
void upload(ggml_tensor *t, const void *data) {
    if (t) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
}

// Builds, fills and computes a graph that serves once. The callers keep their graph record outside
// the build lambda because the fill step and the reads after this call use its tensor handles.
// compute_us, when given, receives the compute time apart from the building.
template <class Build, class Fill>
auralith_status stream_graph(Session &s, const Model &m, size_t floor_mib, Build &&build, Fill &&fill,
                             int64_t *compute_us = nullptr) {
    StepMessages msg;
    msg.init = "voxtral_realtime: compute context allocation failed — out of memory.";
    msg.alloc = "voxtral_realtime: stream graph allocation failed — out of memory.";
    msg.compute = "voxtral_realtime: stream graph compute failed";
    StepPlan plan = family_step_plan(graph_nodes(m), floor_mib, "voxtral_realtime", -1, __LINE__);
    plan.compute_us = compute_us;
    return graph_step(s, m.backends, plan, msg, build, fill);
}

// The stem over 2m new mel frames (mel holds frames from first on).
auralith_status run_stem(Session &s, const Model &m, int32_t first, int32_t mel_frames, int32_t count,
                         std::vector<float> &out) {
    // State moves on only after the graph has succeeded: an abort or error before that leaves
    // mel_consumed and both convolution caches as they were.
    StreamState &st = s.st;
    const int32_t M = m.hp.enc_num_mel_bins, D = m.hp.enc_d_model;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    std::vector<float> chunk(size_t(count) * M);
    // Turns the mel from band-major to frame-major. Column 0 of s.mel is absolute frame `first`,
    // so the new frames begin at column mel_consumed - first: with 88 consumed and first at 84,
    // reading starts at column 4.
    for (int32_t t = 0; t < count; ++t)
        for (int32_t b = 0; b < M; ++b)
            chunk[size_t(t) * M + b] = s.mel[size_t(b) * mel_frames + (st.mel_consumed - first) + t];
    EmbedderChunkGraph g;
    const auto build = [&](ggml_context *ctx) {
        g = embedder_chunk_graph(ctx, m, count);
        return g.output ? g.graph : nullptr;
    };
    const auto fill = [&] {
        upload(g.mel_in, chunk.data());
        upload(g.conv0_cache, st.mel_context.data());
        upload(g.conv1_cache, st.conv_state.data());
    };
    if (auralith_status rc = stream_graph(s, m, 64, build, fill)) return rc;
    out.resize(size_t(g.n_out) * D);
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    ggml_backend_tensor_get(g.next_cache, st.conv_state.data(), 0, size_t(D) * sizeof(float));
    // The last two mel frames become the left context of the next chunk, which needs count to be
    // at least 2. The callers pass an even, positive number.
    st.mel_context.assign(chunk.end() - 2 * M, chunk.end());
    st.mel_consumed += count;
    return AURALITH_STATUS_OK;
}

// Moves the newest `keep` rows of each layer to the front of the ring, for keys and values alike.
// Going through a host buffer makes overlapping source and target ranges harmless. The caller must
// then adjust slot_base and write_slot, or rows and frame numbers no longer match.
void shift_ring(Session &s, const Model &m, int32_t keep, int32_t used) {
    KvCache &ring = s.st.ring;
    const size_t row = size_t(m.hp.enc_n_heads) * m.hp.enc_head_dim * ggml_element_size(ring.k);
    std::vector<uint8_t> tmp(row * size_t(keep));
    for (int32_t l = 0; l < m.hp.enc_n_layers; ++l) {
        for (ggml_tensor *t : {ring.k, ring.v}) {
            const size_t base = size_t(l) * ring.n_ctx * row;
            ggml_backend_tensor_get(t, tmp.data(), base + size_t(used - keep) * row, tmp.size());
            ggml_backend_tensor_set(t, tmp.data(), base, tmp.size());
        }
    }
}

// Encoder chunks over the new stem frames; their audio tokens join embeds.
auralith_status run_encoder(Session &s, const Model &m, const std::vector<float> &frames, int32_t count) {
    // Slot i of the ring holds encoder frame slot_base + i, and slot_base + write_slot equals
    // enc_frames between chunks. The positions and the mask below both rest on this.
    StreamState &st = s.st;
    const int32_t D = m.hp.enc_d_model, E = m.dec.hp.hidden, W = m.hp.enc_sliding_window, ds = m.hp.downsample;
    // The largest multiple of the downsampling that fits beside the window.
    const int32_t chunk_max = std::min(kMaxEncoderChunk, kRingSlots - W) / ds * ds;
    for (int32_t done = 0; done < count;) {
        const int32_t n_new = std::min(chunk_max, count - done);
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        // Makes room before the chunk is written. With a window of 750, write_slot at 1500 and 40
        // new frames, 1540 exceeds 1536: the last 750 rows move to the front, slot_base grows by
        // 750 and writing resumes at slot 750, still frame 1500. The bound on chunk_max ensures
        // the chunk now fits.
        if (st.write_slot + n_new > kRingSlots) {
            const int32_t keep = std::min(st.write_slot, W);
            shift_ring(s, m, keep, st.write_slot);
            st.slot_base += st.write_slot - keep;
            st.write_slot = keep;
        }
        // The oldest new frame sees itself and W - 1 frames before it, so nothing earlier is read.
        // With W = 750, write_slot = 1000 and 100 new frames, the view starts at slot 251 and
        // spans 849 rows.
        const int32_t read_start = std::max(st.write_slot - (W - 1), 0);
        const int32_t read_len = st.write_slot + n_new - read_start;
        EncoderChunkGraph g;
        const auto build = [&](ggml_context *ctx) {
            g = encoder_chunk_graph(ctx, m, st.ring, n_new, st.write_slot, read_start, read_len, s.flash_encoder);
            return g.proj_out ? g.graph : nullptr;
        };
        const auto fill = [&] {
            ggml_backend_tensor_set(g.embed_in, frames.data() + size_t(done) * D, 0, size_t(n_new) * D * sizeof(float));
            std::vector<int32_t> pos(static_cast<size_t>(n_new));
            for (int32_t i = 0; i < n_new; ++i) pos[size_t(i)] = st.enc_frames + i;
            upload(g.positions, pos.data());
            // The mask starts closed, and the loop opens only pairs where key frame k is not later
            // than query q and less than W frames older. Both are absolute frame numbers, so a
            // shifted ring gives the same mask as an unshifted one.
            std::vector<ggml_fp16_t> mask(size_t(n_new) * read_len, mask_value(false));
            for (int32_t i = 0; i < n_new; ++i) {
                const int64_t q = st.enc_frames + i;
                for (int32_t j = 0; j < read_len; ++j) {
                    const int64_t k = int64_t(st.slot_base) + read_start + j;
                    if (k <= q && q - k < W) mask[size_t(i) * read_len + j] = mask_value(true);
                }
            }
            upload(g.mask, mask.data());
        };
        int64_t compute_us = 0;
        if (auralith_status rc = stream_graph(s, m, 256, build, fill, &compute_us)) return rc;
        st.t_enc_compute_us += compute_us;
        const size_t held = st.embeds.size();
        st.embeds.resize(held + size_t(g.n_tokens) * E);
        ggml_backend_tensor_get(g.proj_out, st.embeds.data() + held, 0, size_t(g.n_tokens) * E * sizeof(float));
        // These counters advance together, after the tokens have been read back, so the next chunk
        // finds its slot, positions and place in embeds.
        st.write_slot += n_new;
        st.enc_frames += n_new;
        st.embeds_total += g.n_tokens;
        done += n_new;
    }
    return AURALITH_STATUS_OK;
}

void clear_stream(StreamState &st, int32_t delay, int32_t step_ms, const Model &m);

// Takes an absolute audio token index. The row must still be held: an index below embeds_first has
// been erased by stream_process.
const float *embed_row(const Model &m, const StreamState &st, int32_t index) {
    return st.embeds.data() + size_t(index - st.embeds_first) * m.dec.hp.hidden;
}

// Works in two phases. Once there is an audio token for each prompt position, the prompt runs as
// one prefill and yields the first token. After that, each further audio token is added to the
// previous text token's step and gives the next one. It returns without error when there is
// nothing to decode yet, and later calls resume at dec_pos.
auralith_status run_decoder(Session &s, const Model &m, bool final) {
    StreamState &st = s.st;
    const std::vector<int32_t> prompt = prompt_of(m, st.delay);
    const int32_t T_prompt = int32_t(prompt.size());
    if (!st.prefilled && st.embeds_total >= T_prompt) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        std::vector<float> audio(size_t(T_prompt) * m.dec.hp.hidden);
        // Row 0 is still present here: dec_pos stays 0 until the prefill succeeds, so no embedding
        // has been dropped.
        std::copy_n(embed_row(m, st, 0), audio.size(), audio.begin());
        int32_t first = 0;
        DecoderGraph g;
        KvCache &cache = s.kv;
        // The session's decoder cache may hold rows of earlier work, so it is wiped before the
        // prompt is written from row 0.
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.used = cache.n_past = 0;
        const auto build = [&](ggml_context *ctx) {
            g = decoder_graph(ctx, m, cache, s.ada_scales, Pass::prefill, T_prompt, T_prompt, s.flash_decoder, false);
            return g.logits ? g.graph : nullptr;
        };
        const auto fill = [&] {
            upload(g.ids, prompt.data());
            upload(g.audio, audio.data());
            std::vector<int32_t> pos(static_cast<size_t>(T_prompt));
            std::vector<ggml_fp16_t> mask(size_t(T_prompt) * T_prompt, mask_value(false));
            for (int32_t q = 0; q < T_prompt; ++q) {
                pos[size_t(q)] = q;
                // Causal and limited to the window: with a window of 4, query 6 sees keys 3 to 6.
                for (int32_t k = std::max(q - m.hp.dec_sliding_window + 1, 0); k <= q; ++k)
                    mask[size_t(q) * T_prompt + k] = mask_value(true);
            }
            upload(g.positions, pos.data());
            upload(g.mask, mask.data());
        };
        if (auralith_status rc = stream_graph(s, m, 64, build, fill)) return rc;
        cache.used = cache.n_past = T_prompt;
        std::vector<float> logits(static_cast<size_t>(m.dec.hp.vocab));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        first = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
        if (debug_dump_active()) st.dump_prefill_logits = logits;
        // The logits of the prompt's last position already give a token, so the loop below starts
        // at position T_prompt with this token as its input.
        st.tokens.push_back(first);
        st.prefilled = true;
        st.dec_pos = T_prompt;
        st.last_token = first;
        if (first == m.eos_id) st.eos_seen = true;
    }
    // Leaves before a step graph is built when the prompt is still short of audio, the end token
    // has come or all the audio tokens are used.
    if (!st.prefilled || st.eos_seen || st.dec_pos >= st.embeds_total) return AURALITH_STATUS_OK;
    KvCache &cache = s.kv;
    const int32_t n_kv = cache.n_ctx, W = m.hp.dec_sliding_window, E = m.dec.hp.hidden;
    DecoderGraph g;
    ggml_cgraph *graph = nullptr;
    StepMessages msg;
    msg.init = "voxtral_realtime: compute context allocation failed — out of memory.";
    msg.alloc = "voxtral_realtime: stream step graph allocation failed — out of memory.";
    // The step graph is placed once and computed again for each token. Only the inputs change, so
    // all of them are uploaded anew on every pass.
    if (auralith_status rc = place_step(
            s, m.backends, family_step_plan(graph_nodes(m), 64, "voxtral_realtime", -1, __LINE__), msg,
            [&](ggml_context *ctx) {
                g = decoder_graph(ctx, m, cache, s.ada_scales, Pass::step, 1, n_kv, s.flash_decoder, false);
                return g.argmax ? g.graph : nullptr;
            },
            graph))
        return rc;
    // Without `final` all available audio tokens are decoded. At the end final_tokens caps them to
    // what the padded audio accounts for, and limit2 adds the model's position limit. The two
    // limits stay apart so that the warning below can tell a cut-off from a normal end.
    int32_t limit = st.embeds_total;
    if (final && st.final_tokens >= 0) limit = std::min(limit, st.final_tokens);
    const int32_t limit2 = std::min(limit, m.dec.hp.max_positions);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
    while (st.dec_pos < limit2) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        const int32_t pos = st.dec_pos;
        // The cache serves as a ring: position pos overwrites the row of pos - n_kv, which has
        // left the window because stream_begin makes n_kv at least as long as the window.
        const int64_t row = pos % n_kv;
        std::fill(mask.begin(), mask.end(), mask_value(false));
        // Opens the rows of the last W positions, wrapped. With n_kv = 8, W = 6 and pos = 10,
        // positions 5 to 10 lie in rows 5, 6, 7, 0, 1 and 2, while rows 3 and 4 hold older
        // positions and stay closed.
        for (int32_t i = std::max(pos - W + 1, 0); i <= pos; ++i) mask[size_t(i % n_kv)] = mask_value(true);
        upload(g.ids, &st.last_token);
        ggml_backend_tensor_set(g.audio, embed_row(m, st, pos), 0, size_t(E) * sizeof(float));
        upload(g.positions, &pos);
        upload(g.kv_idx, &row);
        upload(g.mask, mask.data());
        const ggml_status rc = compute_decode_step(s, graph);
        if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
        if (rc != GGML_STATUS_SUCCESS) return AURALITH_STATUS_BACKEND_ERROR;
        // The prefill gave token 0 and position T_prompt gives token 1, so this step gives token
        // 8, counted from zero.
        if (debug_dump_active() && pos == T_prompt + 7) {
            st.dump_gen8_logits.resize(size_t(m.dec.hp.vocab));
            ggml_backend_tensor_get(g.logits, st.dump_gen8_logits.data(), 0, ggml_nbytes(g.logits));
        }
        int32_t token = 0;
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof(token));
        cache.used = cache.n_past = std::min(pos + 2, n_kv);
        // Progress is recorded token by token, so an abort on the next pass loses nothing and a
        // later call goes on from here.
        st.dec_pos = pos + 1;
        st.last_token = token;
        if (token == m.eos_id) {
            st.eos_seen = true;
            break;
        }
        st.tokens.push_back(token);
    }
    // Warns once per set truncated flag, and only when audio tokens remained beyond the position
    // limit and no end token had come.
    if (st.dec_pos >= m.dec.hp.max_positions && limit > limit2 && !st.eos_seen && !s.truncated) {
        s.truncated = true;
        auralith_log(AURALITH_LOG_WARN,
                     "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
                     "may be incomplete.",
                     m.dec.hp.max_positions);
    }
    return AURALITH_STATUS_OK;
}

// The embeddings are complete here because stream_process does not erase them while dumping is
// active.
void dump_stream(const StreamState &st, const Model &m) {
    const int64_t E = m.dec.hp.hidden, V = m.dec.hp.vocab;
    if (st.embeds_total > 0 && !st.embeds.empty()) {
        const int64_t shape[2] = {E, int64_t(st.embeds.size()) / E};
        dump_host_f32("proj.out", st.embeds.data(), int64_t(st.embeds.size()), shape, 2, "proj");
    }
    const int64_t shape[1] = {V};
    if (!st.dump_prefill_logits.empty())
        dump_host_f32("stream.logits_raw", st.dump_prefill_logits.data(), V, shape, 1, "stream");
    if (!st.dump_gen8_logits.empty())
        dump_host_f32("stream.logits_raw.gen8", st.dump_gen8_logits.data(), V, shape, 1, "stream");
}

// The timers hold microseconds and are printed in milliseconds. The encoder's compute time is part
// of enc, so it is shown beside it and left out of the sum.
void log_stream_timing(const StreamState &st, const Model &m) {
    const double mel = st.t_mel_us / 1000.0, conv = st.t_conv_us / 1000.0, enc = st.t_enc_us / 1000.0;
    const double compute = st.t_enc_compute_us / 1000.0, dec = st.t_dec_us / 1000.0;
    const double sum = mel + conv + enc + dec;
    const auto share = [sum](double v) { return sum > 0.0 ? 100.0 * v / sum : 0.0; };
    auralith_log(AURALITH_LOG_DEBUG,
                 "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
                 "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
                 mel, share(mel), conv, share(conv), enc, share(enc), compute, enc - compute, dec, share(dec), sum);
    auralith_log(AURALITH_LOG_DEBUG,
                 "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
                 st.pcm.size(), double(st.pcm.size()) / rate_of(m), st.embeds.size() / size_t(m.dec.hp.hidden),
                 st.embeds_total);
}

// One step over the audio held so far. Positions are samples on a padded timeline: kLeftPadTokens
// tokens of silence, then the received audio, then, when final, trailing silence. Sample i of the
// stream lies at left + i. A step may end early with success when too little audio is there,
// leaving the samples for a later one.
auralith_status stream_process(Session &s, const Model &m, bool final, bool &changed) {
    StreamState &st = s.st;
    changed = false;
    const std::string before = s.text;
    const bool dumping = debug_dump_active();
    if (!m.has_frontend) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (st.pcm.empty() && !final) return AURALITH_STATUS_OK;
    const int64_t U = m.hp.samples_per_token(), hop = m.hp.hop_length;
    const int32_t D = st.delay, M = m.hp.enc_num_mel_bins, ds = m.hp.downsample;

    const int32_t s0 = std::max(st.mel_consumed - 4, 0);
    const int64_t start = int64_t(s0) * hop, left = kLeftPadTokens * U, total = received(st);
    // The final end rounds the audio up to whole tokens before adding the delay and the trailing
    // tokens, so the decoder can catch up with the last speech. With 1280 samples per token, 2000
    // samples count as 2 tokens.
    const int64_t end = final ? left + U * ((total + U - 1) / U + D + kTrailTokens) : left + total;
    if (start >= end) return AURALITH_STATUS_OK;
    std::vector<float> buf(size_t(end - start), 0.0f);
    // The buffer is already zero, so only received samples are copied and the padding on both
    // sides stays silent. With left = 1000 and start = 1480, sample 480 goes to buf[0].
    for (int64_t i = std::max(st.pcm_dropped, start - left); i < total && left + i < end; ++i)
        buf[size_t(left + i - start)] = st.pcm[size_t(i - st.pcm_dropped)];
    // mel_consumed does not go back within a stream, so samples before `start` will not be read
    // again and can go. The clamp covers a start still inside the left padding, where nothing may
    // be dropped.
    const int64_t drop = std::min<int64_t>(std::max<int64_t>(start - left - st.pcm_dropped, 0), int64_t(st.pcm.size()));
    st.pcm.erase(st.pcm.begin(), st.pcm.begin() + drop);
    st.pcm_dropped += drop;

    int32_t bins = 0, frames = 0;
    int64_t t0 = ggml_time_us();
    const int32_t fst = m.frontend.compute(buf.data(), buf.size(), s.mel, bins, frames, session_compute_threads(s), 0);
    st.t_mel_us += ggml_time_us() - t0;
    if (fst != 0) return auralith_status(fst);
    if (bins != M) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    // Frame numbers become absolute here, since the front end counted from s0.
    int64_t avail = int64_t(s0) + frames;
    if (!final) {
        // Holds back frames whose window reaches past the received audio, as their values would
        // change with the next samples. With a window of 400, a hop of 160 and end at 2000, (2000
        // - 400) / 160 + 1 = 11 frames are final.
        avail = std::min<int64_t>(avail, std::max<int64_t>((end - m.hp.win_length) / hop + 1, 0));
        if (avail <= 4) return AURALITH_STATUS_OK;
    } else {
        if (avail <= 4) return AURALITH_STATUS_OK;
        st.final_tokens = int32_t(encoder_frames(int32_t(avail)) / ds);
    }

    // Two mel frames make one stem frame, and only whole audio tokens go on. With ds = 4, 107
    // frames available and 88 consumed, 19 / 8 gives 2 groups: 8 stem frames from 16 mel frames.
    // The other 3 are computed again next time.
    const int32_t count = int32_t((avail - st.mel_consumed) / (2 * ds)) * ds;
    if (count > 0) {
        std::vector<float> stem_frames;
        t0 = ggml_time_us();
        if (auralith_status rc = run_stem(s, m, s0, frames, 2 * count, stem_frames)) return rc;
        st.t_conv_us += ggml_time_us() - t0;
        t0 = ggml_time_us();
        if (auralith_status rc = run_encoder(s, m, stem_frames, count)) return rc;
        st.t_enc_us += ggml_time_us() - t0;
    }
    t0 = ggml_time_us();
    if (auralith_status rc = run_decoder(s, m, final)) return rc;
    st.t_dec_us += ggml_time_us() - t0;
    if (final && env_flag("AURALITH_VOXTRAL_REALTIME_STREAM_TIMING")) log_stream_timing(st, m);
    if (final && dumping) dump_stream(st, m);
    if (!dumping) {
        // Rows before dec_pos have been decoded and can go. embeds_first advances by the same
        // number of rows, which keeps embed_row's absolute indices right.
        const int32_t drop_rows = std::max(st.dec_pos - st.embeds_first, 0);
        const size_t n = std::min(st.embeds.size(), size_t(drop_rows) * m.dec.hp.hidden);
        st.embeds.erase(st.embeds.begin(), st.embeds.begin() + n);
        st.embeds_first += int32_t(n / size_t(m.dec.hp.hidden));
    }
    // The text is made anew from the full token list each time, so changed can compare it with the
    // copy taken at the start.
    set_text_result(s, tokens_to_text(m, st.tokens),
                    tokenizer_decode(m.tok, st.tokens.data(), int32_t(st.tokens.size())), total * 1000 / rate_of(m));
    changed = s.text != before || final;
    return AURALITH_STATUS_OK;
}

// Returns counters, buffers and carried context to the start of a stream; zeroed convolution
// caches stand for silence before the first frame. It leaves the ring's memory, the timers and the
// begun and finished flags to the callers.
void clear_stream(StreamState &st, int32_t delay, int32_t step_ms, const Model &m) {
    st.pcm.clear();
    st.delay = delay;
    st.step_ms = step_ms;
    st.pcm_at_last_step = 0;
    st.write_slot = st.slot_base = st.enc_frames = 0;
    st.mel_context.assign(size_t(2) * m.hp.enc_num_mel_bins, 0.0f);
    st.conv_state.assign(size_t(m.hp.enc_d_model), 0.0f);
    st.mel_consumed = 0;
    st.pcm_dropped = 0;
    st.embeds_first = st.embeds_total = 0;
    st.embeds.clear();
    st.prefilled = st.eos_seen = false;
    st.dec_pos = st.last_token = 0;
    st.tokens.clear();
    st.final_tokens = -1;
}

// Does nothing without a record. Pending time is derived from the two rounded values, so committed
// plus pending equals audio_ms exactly.
void fill_update(const Session &s, auralith_stream_update *out, bool changed, int64_t committed_ms) {
    if (!out) return;
    out->changed = changed ? 1 : 0;
    out->revision = s.stream_revision;
    out->audio_ms = s.stream_received_us / 1000;
    out->committed_ms = committed_ms;
    out->pending_ms = out->audio_ms - committed_ms;
}

// Feed and finish need a begun stream, and a feed one not yet finished (a
// second finish only reports again): nothing is touched otherwise.
auralith_status begun_stream(auralith_session *session, Target &t, bool feeding) {
    if (auralith_status st = target_of(session, t)) return st;
    if (!t.s->st.begun || !t.s->st.ring.k || (feeding && t.s->st.finished))
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "voxtral_realtime: no stream is open (stream_begin first)");
    return AURALITH_STATUS_OK;
}

}  // namespace

// Expects s.mel to hold all `frames` columns. It borrows the session's stream state, so an open
// stream is ended and must be begun again. The ring is freed and the state cleared on success and
// on failure; tokens and n_tokens are set only on success.
auralith_status ring_encode(Session &s, const Model &m, int32_t frames, std::vector<float> &tokens, int32_t &n_tokens) {
    StreamState &st = s.st;
    clear_stream(st, -1, -1, m);
    st.begun = false;
    kv_free(st.ring);
    if (!kv_init(st.ring, m.backends.primary, kRingSlots, m.hp.enc_n_heads, m.hp.enc_head_dim, m.hp.enc_n_layers, 0))
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime run: encoder KV cache allocation failed — out of memory.");
    ggml_backend_buffer_clear(st.ring.buffer, 0);
    const int32_t ds = m.hp.downsample;
    // Stem frames per stem graph: a few thousand, whole audio tokens.
    const int32_t piece = std::max(4096 / ds, 1) * ds;
    // Mel frames that do not fill an audio token are left out: with ds = 4, 3005 frames give 1500
    // stem frames and the last 5 are unused.
    const int32_t total = frames / (2 * ds) * ds;
    auralith_status rc = AURALITH_STATUS_OK;
    std::vector<float> stem_frames;
    for (int32_t done = 0; done < total && !rc; done += piece) {
        const int32_t count = std::min(piece, total - done);
        rc = run_stem(s, m, 0, frames, 2 * count, stem_frames);
        if (!rc) rc = run_encoder(s, m, stem_frames, count);
    }
    if (!rc) {
        tokens = std::move(st.embeds);
        n_tokens = st.embeds_total;
    }
    clear_stream(st, -1, st.step_ms, m);
    kv_free(st.ring);
    return rc;
}

// Only checks the parameters; the resolved values are discarded and the session is not changed.
auralith_status stream_info(auralith_session *session, const void *, const auralith_stream_params *stream) {
    Target t;
    if (auralith_status st = target_of(session, t)) return st;
    int32_t delay = 0, step = 0;
    return resolve(*t.m, stream, delay, step);
}

auralith_status stream_begin(auralith_session *session, const auralith_run_params *,
                             const auralith_stream_params *stream) {
    Target t;
    if (auralith_status st = target_of(session, t)) return st;
    Session &s = *t.s;
    const Model &m = *t.m;
    int32_t delay = 0, step = 0;
    if (auralith_status st = resolve(m, stream, delay, step)) return st;
    // The parameters are checked before this point, so a refused call leaves an open stream
    // untouched. From here begun stays false until everything has succeeded, and a failed
    // allocation cannot leave a half-prepared stream that accepts audio.
    s.st.begun = s.st.finished = false;
    clear_stream(s.st, delay, step, m);
    s.st.t_mel_us = s.st.t_conv_us = s.st.t_enc_us = s.st.t_enc_compute_us = s.st.t_dec_us = 0;
    kv_free(s.st.ring);
    if (!kv_init(s.st.ring, m.backends.primary, kRingSlots, m.hp.enc_n_heads, m.hp.enc_head_dim, m.hp.enc_n_layers,
                 0)) {
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
    }
    ggml_backend_buffer_clear(s.st.ring.buffer, 0);
    // The decoder's ring holds its window, and the prompt written whole.
    const int32_t rows = std::max(m.hp.dec_sliding_window, int32_t(prompt_of(m, delay).size()));
    // A cache that is large enough is kept. It may have more rows than asked for, which is why
    // run_decoder takes its ring length from n_ctx.
    if (s.kv.n_ctx < rows || !s.kv.k) {
        kv_free(s.kv);
        if (!kv_init(s.kv, m.backends.primary, rows, m.dec.hp.attn.n_head_kv, m.dec.hp.attn.head_dim, m.dec.hp.n_layers,
                     s.precision == 1 ? 0 : 1)) {
            return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                            "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
        }
    }
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.used = s.kv.n_past = 0;
    s.stream_received_us = s.stream_committed_us = 0;
    s.stream_revision = 0;
    // The scales depend on the delay, so they are set for each stream before the first decoder
    // graph uses them.
    if (auralith_status st = ada_scale_all(s, m, delay)) return st;
    debug_dump_enabled();
    s.st.begun = true;
    s.stream_state = 1;
    return AURALITH_STATUS_OK;
}

auralith_status stream_feed(auralith_session *session, const float *samples, int n, auralith_stream_update *update) {
    Target t;
    if (auralith_status st = begun_stream(session, t, true)) return st;
    // The record's slot has refused a bad count and samples that are not finite.
    if (n < 0 || (n > 0 && !samples)) return AURALITH_STATUS_INVALID_ARGUMENT;
    Session &s = *t.s;
    const Model &m = *t.m;
    StreamState &st = s.st;
    st.pcm.insert(st.pcm.end(), samples, samples + n);
    s.stream_received_us = received(st) * 1000000 / rate_of(m);
    // Asked after the samples are taken: 13 always means taken, and the next
    // feed or the finish does the work.
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    bool changed = false;
    // The step length in samples: 1000 ms at 16 kHz is 16000.
    const int64_t due = int64_t(rate_of(m)) * st.step_ms / 1000;
    if (int64_t(st.pcm.size()) - st.pcm_at_last_step >= due) {
        if (auralith_status rc = stream_process(s, m, false, changed)) return rc;
        // Taken after the step because stream_process trims pcm. The next difference then counts
        // just the samples fed since.
        st.pcm_at_last_step = int64_t(st.pcm.size());
        if (changed) ++s.stream_revision;
    }
    s.stream_received_us = received(st) * 1000000 / rate_of(m);
    // The text stands for the audio whose tokens the delay has let out.
    const int64_t spoken = std::max<int64_t>(st.dec_pos - kLeftPadTokens - 1 - st.delay, 0) * m.hp.samples_per_token();
    // Capped by the audio received, since decoded tokens can run ahead of it. If dec_pos is 17
    // past the left padding and the delay is 6, 10 tokens are spoken; at 1280 samples each and 16
    // kHz that is 800 ms.
    const int64_t committed_us = std::min<int64_t>(spoken, received(st)) * 1000000 / rate_of(m);
    // The committed time does not go back from one update to the next, nor past the received time.
    s.stream_committed_us = std::max(s.stream_committed_us, std::min(committed_us, s.stream_received_us));
    fill_update(s, update, changed, s.stream_committed_us / 1000);
    return AURALITH_STATUS_OK;
}

auralith_status stream_finish(auralith_session *session, auralith_stream_update *update) {
    Target t;
    if (auralith_status st = begun_stream(session, t, false)) return st;
    Session &s = *t.s;
    const Model &m = *t.m;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    bool changed = false;
    // The finished flag is set only after this succeeds, so a finish that returned an error can be
    // called again.
    if (auralith_status rc = stream_process(s, m, true, changed)) return rc;
    ++s.stream_revision;
    s.stream_received_us = received(s.st) * 1000000 / rate_of(m);
    // No more audio can follow, so all of it counts as committed and nothing is pending.
    s.stream_committed_us = s.stream_received_us;
    s.stream_state = 0;
    s.st.finished = true;
    fill_update(s, update, true, s.stream_committed_us / 1000);
    return AURALITH_STATUS_OK;
}

// Checks the family itself because target_of would also refuse a model without backends, which can
// still be reset. The encoder ring is freed, while the decoder cache stays for the next
// stream_begin to reuse.
void stream_reset(auralith_session *session) {
    Target t;
    if (!session || !session->model || session->model->arch != &voxtral_realtime_ops) return;
    t.s = static_cast<Session *>(session);
    t.m = static_cast<const Model *>(session->model);
    StreamState &st = t.s->st;
    clear_stream(st, -1, st.step_ms, *t.m);
    st.mel_context.clear();
    st.conv_state.clear();
    kv_free(st.ring);
    st.begun = st.finished = false;
    t.s->stream_state = 0;
}

}  // namespace auralith::voxtral_realtime
