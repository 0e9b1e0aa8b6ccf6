// The parakeet batched run: every utterance's features in parallel, one
// encoder pass over the zero-padded batch with per-utterance masks, then
// each utterance's rows decoded alone. Long-form utterances or features
// that cannot be computed send the whole batch through single runs.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"
#include "parakeet.h"
#include "parakeet_graphs.h"
#include "parakeet_longform.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::parakeet {
namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kComputeCtxMiB = 4;

// Runs one encoder graph over all utterances, padded to the longest, then decodes each row by
// itself. Needs at least one item, each with its features computed, since the maximum below is
// taken over the frame counts.
auralith_status run_batch_encode(ParakeetSession &s, const ParakeetModel &m, const ItemFeatures &items,
                                 int64_t features_us, const auralith_run_params *params) {
    const ParakeetHParams &hp = m.hp;
    const int n = int(items.samples.size());
    const bool causal = hp.att_style == ATT_CHUNKED_LIMITED;
    const int32_t t_max = *std::max_element(items.frames.begin(), items.frames.end());
    bool masks = hp.length_masking != 0;
    // Equal lengths need no masks unless the model asks for length masking: 100 and 100 frames run
    // without them, 100 and 80 frames with them.
    for (int32_t f : items.frames) masks = masks || f < t_max;

    int32_t prompt_id = -1;
    // One language serves the whole batch, so the prompt id is resolved once, and a failure stops
    // the run before any graph is built.
    if (hp.prompting) {
        if (auralith_status ps =
                parakeet_prompt_id(m, params ? params->language : nullptr, prompt_id, "parakeet run_batch"))
            return ps;
    }

    std::vector<const float *> feats(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) feats[size_t(i)] = items.features[size_t(i)].data();
    pack_batch_features(s.features, feats, std::vector<int>(items.frames.begin(), items.frames.end()), hp.fe.num_mels,
                        t_max);

    std::vector<int32_t> m_frames(static_cast<size_t>(n)), f_frames(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        f_frames[size_t(i)] = items.frames[size_t(i)];
        // With length masking the mask length comes from the samples, not from the frames the
        // front end produced: 16000 samples at a hop of 160 give 100. The max keeps a hop of 0
        // from dividing by zero.
        m_frames[size_t(i)] = hp.length_masking ? int32_t(items.counts[size_t(i)] / std::max(hp.fe.hop_length, 1))
                                                : items.frames[size_t(i)];
    }

    const int32_t kv = parakeet_kv_type(s.precision);
    StepPlan plan;
    plan.nodes = parakeet_encoder_nodes(hp, m.w.layers.size());
    plan.ctx_bytes = graph_ctx_bytes(plan.nodes, kComputeCtxMiB * kMiB);
    plan.owner = "parakeet";
    plan.line = __LINE__;
    plan.extent = t_max;
    int64_t encoder_us = 0;
    // The step's compute time is written through this pointer, so encoder_us has to outlive the
    // graph_step call.
    plan.compute_us = &encoder_us;
    const StepMessages msg{
        "parakeet run_batch: ggml_init for compute_ctx failed", "parakeet run_batch: ggml_backend_sched_new failed", "",
        "parakeet run_batch: ggml_backend_sched_alloc_graph failed", "parakeet run_batch: graph_compute failed"};
    ConformerEncoderGraph g;
    const auto build = [&](ggml_context *ctx) -> ggml_cgraph * {
        parakeet_encoder_graph(g, ctx, m.w, hp, t_max, kv, m.backend_name.c_str(), nullptr, n, masks, false, 0);
        // Without its input, output or graph the encoder cannot run, so the builder hands back
        // null in place of a partial graph.
        if (!g.mel_in || !g.out || !g.graph) return nullptr;
        return g.graph;
    };
    std::vector<int32_t> valid;
    std::vector<float> scratch, block;
    // Fills the graph's inputs. The positions, the prompt and the chunked mask are optional and
    // are written only if the graph was built with them.
    const auto upload = [&] {
        ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
        // Every utterance starts as fully valid and fill_encoder_masks may change that. It must
        // come before the chunked mask below, which reads these lengths, as does the decoding
        // after the run.
        valid.assign(size_t(n), g.T);
        if (masks) fill_encoder_masks(g, causal, m_frames, f_frames, g.T, valid);
        if (g.pos_emb_in) {
            parakeet_pos_emb(g.geometry, hp.d_model, s.pos_inv_freq, s.pos_table);
            ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
        }
        if (g.prompt_onehot_in) {
            fill_prompt_onehot(scratch, hp.num_prompts, g.T, n, prompt_id);
            ggml_backend_tensor_set(g.prompt_onehot_in, scratch.data(), 0, scratch.size() * sizeof(float));
        }
        if (g.chunked_mask_in) {
            // Windowed masks hold one block per utterance; the dense mask is
            // shared by the batch.
            const size_t total = size_t(ggml_nelements(g.chunked_mask_in));
            scratch.clear();
            // A dense mask is filled by the first block, which ends the loop after one utterance;
            // windowed masks take one block for each. The resize then fits the data to the tensor,
            // padding with zeros if it falls short.
            for (int i = 0; i < n && scratch.size() < total; ++i) {
                parakeet_chunked_mask(g.geometry, hp, g.T, std::max(valid[size_t(i)], 1), block);
                scratch.insert(scratch.end(), block.begin(), block.end());
            }
            scratch.resize(total, 0.0f);
            ggml_backend_tensor_set(g.chunked_mask_in, scratch.data(), 0, total * sizeof(float));
        }
    };
    if (auralith_status st = graph_step(s, m.backends, plan, msg, build, upload)) return st;
    const int64_t d = g.out->ne[0], t = g.out->ne[1];
    // The element count must be exactly d * t * n, as the copy and the row stride below depend on
    // it. With d = 512, t = 125 and n = 4 that is 256000 floats, 64000 per utterance.
    if (d < 1 || t < 1 || ggml_nelements(g.out) != d * t * n) {
        destroy_conformer_encoder_graph(g);
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "parakeet run_batch: encoder output has degenerate shape [%d, %d]", int(d), int(t));
    }
    if (debug_dump_active() && debug_dump_internals()) {
        if (g.pre_encode) dump_tensor("enc.pre_encode.out", g.pre_encode, "encoder.pre_encode");
        char name[64];
        for (size_t l = 0; l < g.layer_out.size(); ++l) {
            if (!g.layer_out[l]) continue;
            std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
            dump_tensor(name, g.layer_out[l], "encoder.block.bisect");
        }
    }
    s.enc_host.resize(size_t(d * t * n));
    ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    // The graph may go only now: the dumps and the copy above still read its tensors, while the
    // decoding below works on enc_host.
    destroy_conformer_encoder_graph(g);
    // The output can have fewer frames than g.T, so the lengths are capped to keep the decoder
    // inside its own row.
    for (int32_t &v : valid) v = std::min(int32_t(t), v);
    s.t_encoder_us = encoder_us;
    const char *dump_name = hp.prompting ? "dec.enc_out_prompted" : nullptr;
    // Each utterance is decoded over its valid frames only, so the padding at the end of its row
    // yields no tokens.
    return run_batch_rows(&s, n, s.enc_host.data(), d * t, encoder_us, features_us, [&](int i, const float *row) {
        return parakeet_decode_encoder_output(s, m, params, row, valid[size_t(i)], int32_t(d), i, dump_name);
    });
}

}  // namespace

namespace {

// Picks one of three roads: serial runs if any utterance is long-form, serial runs if any features
// fail, else the shared encoder pass.
auralith_status batch_run(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    if (!session || !samples || !counts || n < 1 || !session->model) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<ParakeetSession &>(*session);
    const auto &m = static_cast<const ParakeetModel &>(*session->model);
    // The arch comparison confirms that the model belongs to this family before any parakeet field
    // is read through the cast above.
    if (m.arch != &parakeet_ops || m.backends.backends.empty() || !m.has_frontend)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    debug_dump_enabled();
    if (params && params->diarize == 2 && m.diarizer) {
        auralith_log(AURALITH_LOG_WARN,
                     "parakeet: diarize=ON is not yet supported in auralith_run_batch; utterances are decoded "
                     "single-speaker (use auralith_run for multitalker)");
    }
    // Null samples and counts of zero or less never count as long; they go on to the feature step,
    // which refuses them.
    const auto long_form = [&](const float *x, int count) {
        return m.hp.has_vad && x && count > 0 && needs_long_form(m, count);
    };
    bool any_long = false;
    for (int i = 0; i < n; ++i) any_long = any_long || long_form(samples[i], counts[i]);
    if (any_long) {
        // One long utterance takes the whole batch off the padded pass, but the road is still
        // chosen for each: only the long ones go through run_longform.
        return run_batch_serial_driver(&s, samples, counts, n, [&](const float *x, int count) {
            return long_form(x, count) ? run_longform(s, m, x, count, params)
                                       : parakeet_run_single(s, m, x, count, params, nullptr);
        });
    }

    ItemFeatures items;
    items.model = &m;
    items.samples.assign(samples, samples + n);
    items.counts.assign(counts, counts + n);
    // The result vectors get their full size before the workers start, so each writes to its own
    // index and none of the outer vectors is reallocated meanwhile. The sample pointers are
    // borrowed from the caller.
    items.resize();
    const int64_t t0 = ggml_time_us();
    const bool all = parallel_for_all(n, thread_count_for(s.n_threads),
                                      [&](int i) { return compute_item_features(items, size_t(i)); });
    const int64_t features_us = ggml_time_us() - t0;
    if (!all) {
        // The features already computed are not reused; each single run starts again from the
        // samples.
        return run_batch_serial_driver(&s, samples, counts, n, [&](const float *x, int count) {
            return parakeet_run_single(s, m, x, count, params, nullptr);
        });
    }
    // This is the elapsed time of the whole parallel step, not the sum over the utterances.
    s.t_features_us = features_us;
    return run_batch_encode(s, m, items, features_us, params);
}

}  // namespace

// The arguments are checked inside batch_run, which run_batch_entry receives as a callback.
auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    return run_batch_entry(session, samples, counts, n, [&] { return batch_run(session, samples, counts, n, params); });
}

}  // namespace auralith::parakeet
