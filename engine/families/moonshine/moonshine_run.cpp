// Sessions and runs: one utterance through the encoder, the cross caches and
// a greedy decode from the start token; a batch one by one on CPU-class
// backends, else encoded one by one and decoded in lock step.
#include <algorithm>
#include <cmath>
#include <string>

#include "decode/encdec_batch.h"
#include "decode/greedy_loop.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"
#include "moonshine.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"

namespace auralith::moonshine {
namespace {

// The truncation line's tail, naming the cap the decode reached.
std::string truncation_note(int32_t cap) {
    return "decode reached the position cap (" + std::to_string(cap) +
           ") before end-of-stream; the transcript may be incomplete. This model is intended for short utterances. "
           "See auralith_capabilities.max_audio_ms.";
}

// The node budget comes from the model's hyperparameters, and each caller passes its own __LINE__,
// so the plans of the encoder, cross and decoder steps carry different call sites.
StepPlan plan_of(const MoonshineModel &m, size_t floor_mib, int64_t extent, int32_t line) {
    return family_step_plan(moonshine_graph_nodes(m.hp), floor_mib, "moonshine", extent, line);
}

// Precision 2 selects half-precision cache rows; any other value falls to F32. Single runs and
// batches both take the type from here, so their caches agree.
int32_t kv_type_of(const auralith_session &s) { return s.precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Positions the decoder holds: the model's own, whatever context the
// session asked for.
int32_t decoder_positions(const MoonshineModel &m) {
    return m.hp.max_position_embeddings > 0 ? m.hp.max_position_embeddings : 512;
}

auralith_status prepare_cache(MoonshineSession &s, const MoonshineModel &m, int32_t t_enc) {
    // The cache geometry includes t_enc, so this can run only once the encoder has told how many
    // frames there are.
    if (kv_reuse_encdec(s.kv, m.backends.primary, decoder_positions(m), t_enc, m.hp.dec_d_model, m.hp.dec_n_layers, 1,
                        kv_type_of(s), false, "moonshine"))
        return AURALITH_STATUS_OK;
    return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "moonshine run: KV cache allocation failed — out of memory.");
}

// Projects the encoder frames held in s.enc_host into the cache's cross rows. It needs
// moonshine_encode to have filled enc_host and prepare_cache to have sized s.kv for the same
// t_enc. Both lambdas share cg by reference: build fills it, and upload then writes to its input
// tensor.
auralith_status fill_cross(MoonshineSession &s, const MoonshineModel &m, int32_t t_enc) {
    const StepMessages msg{"moonshine run: compute context allocation failed (cross_kv) — out of memory.",
                           "moonshine run: ggml_backend_sched_new failed", "",
                           "moonshine run: cross_kv graph allocation failed — out of memory.",
                           "moonshine run: cross_kv compute failed"};
    MoonshineCrossKvGraph cg;
    const auto build = [&](ggml_context *ctx) {
        // The pointer refers to a tensor of the encoder's graph, which this step replaces; from
        // here on the frames are read from the host copy.
        s.enc_out = nullptr;
        cg = moonshine_cross_kv_graph(ctx, m.w, m.hp, s.kv, t_enc);
        return cg.graph;
    };
    const auto upload = [&] {
        // The byte count must match what enc_host holds. With a width of 288 and 100 frames, that
        // is 28800 floats, or 115200 bytes.
        ggml_backend_tensor_set(cg.enc_in, s.enc_host.data(), 0,
                                size_t(m.hp.dec_d_model) * size_t(t_enc) * sizeof(float));
    };
    if (auralith_status st = graph_step(s, m.backends, plan_of(m, 4, t_enc, __LINE__), msg, build, upload)) return st;
    // Set only after the compute has succeeded, so a failed step never marks its rows as ready.
    s.kv.cross_ready = true;
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<MoonshineSession>(moonshine_ops, model, params, out, [&](MoonshineSession &s) {
        init_encdec_session(s, static_cast<const MoonshineModel *>(model)->backends);
        return AURALITH_STATUS_OK;
    });
}

#ifdef AURALITH_TEST_SEAMS
void force_device_paths_for_test(bool on) { encdec_force_device_paths_for_test(on); }
#endif

// Shared by the single run and the batch path. The frames end up in host, which the caller
// chooses, and encoder_us receives the compute time through the plan; who prefixes the failure
// messages so that they name the calling path.
auralith_status moonshine_encode(MoonshineSession &s, const MoonshineModel &m, const float *samples, int32_t n,
                                 bool dumping, const char *who, std::vector<float> &host, int64_t &encoder_us) {
    const std::string w = who;
    const StepMessages msg{w + ": compute context allocation failed (encoder) — out of memory.",
                           w + ": ggml_backend_sched_new failed", "",
                           w + ": encoder graph allocation failed — out of memory.", w + ": encoder compute failed"};
    MoonshineEncoderGraph eg;
    const auto build = [&](ggml_context *ctx) {
        // The last pass's output lived in the context this graph replaces.
        s.enc_out = nullptr;
        eg = moonshine_encoder_graph(ctx, m.w, m.hp, n, s.encoder_flash);
        // The graph is handed on only when both its input and its output exist; otherwise build
        // returns null, since upload writes to audio_in.
        return eg.audio_in && eg.out ? eg.graph : nullptr;
    };
    const auto upload = [&] {
        ggml_backend_tensor_set(eg.audio_in, samples, 0, size_t(n) * sizeof(float));
        // One position per encoder frame, counted from zero: three frames give 0, 1, 2. The count
        // is known only after build has set eg.t_enc.
        std::vector<int32_t> pos(size_t(eg.t_enc));
        for (int32_t i = 0; i < eg.t_enc; ++i) pos[size_t(i)] = i;
        set_input(eg.pos_in, pos.data(), pos.size() * sizeof(int32_t));
    };
    StepPlan plan = plan_of(m, 8, n, __LINE__);
    plan.compute_us = &encoder_us;
    if (auralith_status st = graph_step(s, m.backends, plan, msg, build, upload)) return st;
    // The dumps read tensors of the graph just computed, so they have to come before another step
    // replaces it.
    if (dumping) {
        dump_tensor("enc.audio.in", eg.audio_in, "encoder.audio.in");
        dump_tensor("enc.conv1.out", eg.conv1, "encoder.conv1");
        dump_tensor("enc.groupnorm.out", eg.groupnorm, "encoder.groupnorm");
        dump_tensor("enc.conv2.out", eg.conv2, "encoder.conv2");
        dump_tensor("enc.conv3.out", eg.conv3, "encoder.conv3");
        dump_block_outputs(eg.layer_out, "enc", "encoder");
        dump_tensor("enc.final", eg.out, "encoder.final");
    }
    if (auralith_status st = copy_encoder_output(eg.out, who, host)) return st;
    // Published last: build cleared the pointer, so a failed compute or copy leaves it null
    // instead of pointing at an unusable output.
    s.enc_out = eg.out;
    return AURALITH_STATUS_OK;
}

// Encodes, sizes the cache, fills the cross rows and then decodes greedily. The order is fixed,
// because each stage needs the frame count or the cache contents of the one before.
auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *) {
    if (auralith_status st = encdec_run_checks(session, samples, n, moonshine_ops, "moonshine run", true)) return st;
    auto &s = static_cast<MoonshineSession &>(*session);
    const auto &m = static_cast<const MoonshineModel &>(*session->model);
    // Tested before any graph is built, so an utterance of unacceptable length costs no compute.
    if (auralith_status st = moonshine_check_length(m.hp, n, "moonshine run")) return st;
    const bool dumping = debug_dump_enabled();
    const int64_t t0 = ggml_time_us();
    int64_t compute_us = 0;
    if (auralith_status st = moonshine_encode(s, m, samples, n, dumping, "moonshine run", s.enc_host, compute_us))
        return st;
    // The host copy is a flat array of frames of dec_d_model floats: 28800 floats at width 288
    // make 100 frames.
    const int32_t t_enc = int32_t(s.enc_host.size() / size_t(m.hp.dec_d_model));
    if (auralith_status st = prepare_cache(s, m, t_enc)) return st;
    if (auralith_status st = fill_cross(s, m, t_enc)) return st;
    // Wall time from before the encoder to after the cross projection, so it covers the cache
    // setup too; compute_us holds the encoder step's own figure and is not used here.
    s.t_encoder_us = ggml_time_us() - t0;

    const int64_t t1 = ggml_time_us();
    EncDecWindowSteps steps(
        s, m.backends, s.kv.n_ctx, plan_of(m, 8, 0, __LINE__),
        [&](ggml_context *ctx, int32_t window) {
            return moonshine_step_graph(ctx, m.w, m.hp, s.kv, window, t_enc, s.decoder_flash);
        },
        "moonshine run");
    const MoonshineHParams &hp = m.hp;
    int32_t first = 0;
    // The start token goes in at position 0 and yields the first generated token. That is why the
    // loop below begins with n_past at 1.
    if (auralith_status st = steps.step(hp.decoder_start_token_id, 0, first)) return st;
    GreedyLoop loop;
    loop.eos = hp.eos_token_id;
    // The budget is the smaller of the model's position count and the cache's, so neither limit is
    // exceeded by asking for more tokens.
    loop.max_new = std::min(hp.max_position_embeddings, s.kv.n_ctx);
    loop.n_past = 1;
    loop.n_ctx = s.kv.n_ctx;
    loop.component = "moonshine run";
    // The loop keeps only the raw pointer from c_str(), so this string must stay alive until
    // greedy_decode returns.
    const std::string note = truncation_note(loop.max_new);
    loop.truncation_note = note.c_str();
    std::vector<int32_t> tokens;
    const auralith_status st = greedy_decode(
        s, loop, first, [&](int32_t token, int32_t pos, int32_t &next) { return steps.step(token, pos, next); },
        tokens);
    // A status that still counts as decoded text goes on to set the result, and that same status,
    // not a plain OK, is returned at the end.
    if (!decoded_text(st)) return st;
    s.t_decoder_us = ggml_time_us() - t1;
    // With no tokens no segment is set, yet the status is still returned as it is.
    if (!tokens.empty())
        set_one_segment_result(s, tokenizer_decode(m.tok, tokens.data(), int32_t(tokens.size())),
                               {SegmentText::drop_leading_space, 0, 0, false});
    return st;
}

namespace {

// Describes this family to the shared batch driver through callbacks. They capture s, m and hp by
// reference, which holds because the driver is called before this function returns.
auralith_status run_batched(MoonshineSession &s, const MoonshineModel &m, const float *const *samples,
                            const int *counts, int n) {
    const MoonshineHParams &hp = m.hp;
    EncDecBatchFamily f = encdec_raw_batch_family("moonshine", m, hp.dec_d_model, hp.dec_n_layers, kv_type_of(s),
                                                  moonshine_graph_nodes(hp));
    // The start token takes a position of its own beside the budget.
    f.context = decoder_positions(m) + 1;
    // With 194 positions the budget is 194 and the context 195.
    f.budget = hp.max_position_embeddings;
    f.eos = hp.eos_token_id;
    f.encoder_length = [&](int32_t count) { return moonshine_encoder_frames(hp, count); };
    // An utterance past what the positions transcribe is refused before its encoder.
    f.pos_emb_max_len = moonshine_encoder_frames(hp, int32_t(std::min<int64_t>(moonshine_max_samples(hp), INT32_MAX)));
    f.encode = [&](const float *x, int32_t count, const char *who, std::vector<float> &host, int64_t &us) {
        // Batch members go through the same encoder step as a single run, but without tensor
        // dumps.
        return moonshine_encode(s, m, x, count, false, who, host, us);
    };
    f.cross_graph = [&](ggml_context *ctx, int32_t t_max, int32_t count, ggml_tensor *&in) {
        const MoonshineCrossKvGraph cg = moonshine_batched_cross_kv_graph(ctx, m.w, hp, s.kv, t_max, count);
        in = cg.enc_in;
        return cg.graph;
    };
    f.step_graph = [&](ggml_context *ctx, int32_t n_kv, int32_t t_max, int32_t count) {
        return moonshine_batched_step_graph(ctx, m.w, hp, s.kv, n_kv, t_max, count, s.decoder_flash);
    };
    return encdec_run_batched(s, f, samples, counts, n, {hp.decoder_start_token_id});
}

}  // namespace

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    // Passes both routes on: run takes a single utterance, and run_batched takes the whole set.
    return encdec_raw_run_batch(session, samples, counts, n, params, &run, &run_batched);
}

}  // namespace auralith::moonshine
