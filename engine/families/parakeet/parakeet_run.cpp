// The parakeet offline run: routing, the single pass (features, the encoder
// graph and its inputs) and decoding by head into the session's result.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/frontend_status.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"
#include "parakeet.h"
#include "parakeet_assemble.h"
#include "parakeet_boost.h"
#include "parakeet_decoder.h"
#include "parakeet_graphs.h"
#include "parakeet_longform.h"
#include "parakeet_multitalker.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith::parakeet {
namespace {

// Turns one utterance of samples into the session's result, in one pass or by handing over to the
// multi-talker or long-form road. The single pass computes mel features into the session, builds
// and computes the encoder graph through the two callbacks given to graph_step, copies the encoder
// output to host memory and decodes it by the model's head. Tokens gather in s.emitted and
// assemble_result turns them into the result. Speaker supervision enters at one of two places:
// mode 0 edits the features before the graph, any other mode feeds masks and kept frame indices
// into it.
constexpr size_t kMiB = size_t(1) << 20;
// The run's description context, before the model's depth asks for more.
constexpr size_t kComputeCtxMiB = 4;

// Gating supervision: features outside the speaker's frames become the fill
// value where they are exactly zero and zero elsewhere.
void gate_features(std::vector<float> &feats, int32_t n_mels, int32_t frames, int32_t factor,
                   const SpeakerSupervision &sup) {
    const int32_t f = factor > 0 ? factor : 8;
    for (int32_t b = 0; b < n_mels; ++b) {
        float *row = feats.data() + size_t(b) * size_t(frames);
        for (int32_t j = 0; j < frames; ++j) {
            // Supervision is per encoder frame and features are per mel frame: with f = 8, mel
            // frames 0 to 7 read entry 0 and frame 17 reads entry 2.
            const size_t e = size_t(j / f);
            const bool speaking = e < sup.speaker.size() && sup.speaker[e] > sup.threshold;
            if (row[j] == 0.0f) {
                row[j] = sup.fill;
            } else if (!speaking) {
                row[j] = 0.0f;
            }
        }
    }
}

// The speaker and background masks over the pre-encoded frames, gathered
// through the kept frames.
void speaker_masks(const SpeakerSupervision &sup, int32_t frames, const std::vector<int32_t> &keep,
                   std::vector<float> &spk, std::vector<float> &bg) {
    // The defaults describe a lone speaker talking throughout, so frames the supervision does not
    // reach count as the target's, with no background.
    std::vector<float> s(size_t(frames), 1.0f), g(size_t(frames), 0.0f);
    auto place = [&](const std::vector<float> &src, std::vector<float> &dst) {
        const size_t n = src.size(), t = size_t(frames);
        if (n == 0) return;
        // Both cases line the sequences up at their ends: 3 values over 5 frames fill frames 2 to
        // 4 and leave 0 and 1 at the default, while 7 values over 5 frames lose their first 2.
        if (n <= t) {
            std::copy(src.begin(), src.end(), dst.begin() + long(t - n));
        } else {
            std::copy(src.end() - long(t), src.end(), dst.begin());
        }
    };
    place(sup.speaker, s);
    place(sup.background, g);
    // An empty list means no gathering: the masks keep one value per pre-encoded frame, where
    // otherwise they have one per kept frame.
    if (keep.empty()) {
        spk = s;
        bg = g;
        return;
    }
    spk.assign(keep.size(), 1.0f);
    bg.assign(keep.size(), 0.0f);
    for (size_t i = 0; i < keep.size(); ++i) {
        const int32_t k = keep[i];
        if (k < 0 || k >= frames) continue;
        spk[i] = s[size_t(k)];
        bg[i] = g[size_t(k)];
    }
}

}  // namespace

int32_t parakeet_kv_type(int32_t precision) {
    if (precision == 1) return kFlashKvKeep;
    if (precision == 2) return GGML_TYPE_F16;
    return kFlashKvAuto;
}

// Fills slot index of the batch's outputs. Every list must already have that slot; the frame and
// mel counts are written only on success, though the feature vector may have been overwritten by a
// failed attempt.
bool compute_item_features(ItemFeatures &items, size_t index) {
    const ParakeetModel *m = items.model;
    if (!m || !m->has_frontend || index >= items.samples.size() || index >= items.counts.size() ||
        index >= items.features.size() || index >= items.frames.size() || index >= items.mel_rows.size()) {
        return false;
    }
    const float *x = items.samples[index];
    const int n = items.counts[index];
    if (!x || n <= 0) return false;
    int32_t mels = 0, frames = 0;
    std::vector<float> &feats = items.features[index];
    if (m->frontend.compute(x, size_t(n), feats, mels, frames, 1, 0) != 0 || frames <= 0) return false;
    // With length masking the full count stands; without it the count is cut to what the samples
    // cover, which can leave nothing, hence the second check.
    if (!m->hp.length_masking) frames = mel_trim_frames(m->frontend, feats, frames, size_t(n));
    if (frames <= 0) return false;
    items.frames[index] = frames;
    items.mel_rows[index] = mels;
    return true;
}

// An exact match on the locale decides; a null or empty language takes the automatic id if the
// model has one, else the first entry of the index list. id is -1 until a choice is made, and on a
// range failure it still holds the refused value, so callers must go by the status.
auralith_status parakeet_prompt_id(const ParakeetModel &m, const char *language, int32_t &id, const char *who) {
    const ParakeetHParams &hp = m.hp;
    id = -1;
    if (language && *language) {
        for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
            if (hp.prompt_locales[i] == language) {
                // The index list runs parallel to the locale list and must be as long.
                id = hp.prompt_indices[i];
                break;
            }
        }
        if (id < 0) {
            return log_fail(AURALITH_STATUS_UNSUPPORTED_LANGUAGE, "%s: language %s%s%s not in prompt dictionary", who,
                            "\"", language, "\"");
        }
    } else if (hp.prompt_auto_id >= 0) {
        id = hp.prompt_auto_id;
    } else if (!hp.prompt_indices.empty() && hp.prompt_indices[0] >= 0) {
        id = hp.prompt_indices[0];
    } else {
        return log_fail(AURALITH_STATUS_UNSUPPORTED_LANGUAGE, "%s: language %s%s%s not in prompt dictionary", who, "",
                        "<null>", "");
    }
    if (id < 0 || id >= hp.num_prompts) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: prompt_id %d out of range [0, %d)", who, id,
                        hp.num_prompts);
    }
    return AURALITH_STATUS_OK;
}

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    if (!session || !samples || n <= 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto *s = static_cast<ParakeetSession *>(session);
    const auto *m = static_cast<const ParakeetModel *>(s->model);
    if (!m || m->arch != &parakeet_ops || m->backends.backends.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The old result goes only once the arguments have passed, so a refused call leaves it in
    // place.
    clear_result(s);
    // The order of the roads matters: a diarized run goes to the multi-talker road whatever its
    // length, and on a model without a diarizer the request falls through to the ordinary roads.
    if (params && params->diarize == 2 && m->diarizer) return run_multitalker(*s, *m, samples, n, params);
    if (m->hp.has_vad && needs_long_form(*m, n)) return run_longform(*s, *m, samples, n, params);
    return parakeet_run_single(*s, *m, samples, n, params, nullptr);
}

auralith_status parakeet_run_single(ParakeetSession &s, const ParakeetModel &m, const float *samples, int n,
                                    const auralith_run_params *params, const SpeakerSupervision *sup) {
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const bool dumping = debug_dump_enabled();
    if (!m.has_frontend)
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "parakeet run: model has no MelFrontend (load skipped?)");
    const ParakeetHParams &hp = m.hp;

    const int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, frames = 0;
    const int32_t st = m.frontend.compute(samples, size_t(n), s.features, n_mels, frames, s.n_threads, 0);
    if (st != 0) return frontend_refusal("parakeet run", st, size_t(n));
    s.t_features_us = ggml_time_us() - t0;
    const int32_t computed_frames = frames;
    if (!hp.length_masking) frames = mel_trim_frames(m.frontend, s.features, frames, size_t(n));
    // The upload copies n_mels rows into a tensor sized from the model's parameters, so another
    // band count must stop here.
    if (n_mels != hp.fe.num_mels)
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "parakeet run: the front end gave %d mel bands", n_mels);
    if (frames < 1) {
        return log_fail(AURALITH_STATUS_AUDIO_TOO_SHORT,
                        "parakeet run: audio too short for one feature frame (%d samples)", n);
    }
    if (dumping) {
        const int64_t shape[2] = {n_mels, frames};
        dump_host_f32("enc.mel.in", s.features.data(), int64_t(n_mels) * frames, shape, 2, "encoder.mel");
    }
    if (sup && sup->mode == 0) gate_features(s.features, n_mels, frames, hp.subsampling_factor, *sup);

    int32_t prompt_id = -1;
    if (hp.prompting) {
        if (auralith_status ps = parakeet_prompt_id(m, params ? params->language : nullptr, prompt_id)) return ps;
    }

    const bool multi_talker = sup && sup->mode != 0;
    const bool causal = hp.att_style == ATT_CHUNKED_LIMITED;
    std::vector<int32_t> keep;
    if (multi_talker) {
        int32_t stages[3];
        parakeet_stage_lengths(frames, causal, stages);
        // kept_frames may add an index just past the last frame; anything outside the subsampled
        // length is dropped here because the graph gathers by these indices.
        for (int32_t k : sup->keep)
            if (k >= 0 && k < stages[2]) keep.push_back(k);
    }
    const int32_t kv = parakeet_kv_type(s.precision);
    // Whole hops in the audio, read only under length masking: 16000 samples at a hop of 160 give
    // 100.
    const int32_t m_frames = hp.length_masking ? int32_t(n / std::max(hp.fe.hop_length, 1)) : frames;

    StepPlan plan;
    plan.nodes = parakeet_encoder_nodes(hp, m.w.layers.size());
    plan.ctx_bytes = graph_ctx_bytes(plan.nodes, kComputeCtxMiB * kMiB);
    plan.owner = "parakeet";
    plan.line = __LINE__;
    plan.compute_us = &s.t_encoder_us;
    const StepMessages msg{
        "parakeet run: ggml_init for compute_ctx failed", "parakeet run: ggml_backend_sched_new failed", "",
        "parakeet run: ggml_backend_sched_alloc_graph failed", "parakeet run: ggml_backend_sched_graph_compute failed"};
    ConformerEncoderGraph g;
    // The build callback can only fail by returning null, so this flag carries the reason out to
    // the error message after graph_step.
    bool no_speaker_kernel = false;
    const auto build = [&](ggml_context *ctx) -> ggml_cgraph * {
        parakeet_encoder_graph(g, ctx, m.w, hp, frames, kv, m.backend_name.c_str(), nullptr, 1, hp.length_masking != 0,
                               multi_talker, int32_t(keep.size()));
        if (!g.mel_in || !g.out || !g.graph) return nullptr;
        if (multi_talker && !g.spk_mask_in) {
            no_speaker_kernel = true;
            return nullptr;
        }
        plan.extent = g.T;
        return g.graph;
    };
    // Declared outside the callback because the decoding length below needs valid[0] after the
    // graph has run.
    std::vector<int32_t> valid;
    std::vector<float> scratch;
    const auto upload = [&] {
        ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, size_t(frames) * size_t(n_mels) * sizeof(float));
        const bool masks = hp.length_masking != 0;
        // This must precede the chunked mask, which reads the valid[0] filled here.
        if (masks) fill_encoder_masks(g, causal, {m_frames}, {computed_frames}, g.T, valid);
        if (multi_talker) {
            const int32_t pre = int32_t(g.pre_encode->ne[1]);
            std::vector<float> spk, bg;
            speaker_masks(*sup, pre, keep, spk, bg);
            ggml_backend_tensor_set(g.spk_mask_in, spk.data(), 0, spk.size() * sizeof(float));
            if (g.bg_mask_in) ggml_backend_tensor_set(g.bg_mask_in, bg.data(), 0, bg.size() * sizeof(float));
            if (g.keep_in) ggml_backend_tensor_set(g.keep_in, keep.data(), 0, keep.size() * sizeof(int32_t));
        }
        if (g.prompt_onehot_in) {
            // scratch can serve several inputs in turn because ggml_backend_tensor_set has copied
            // the data when it returns.
            fill_prompt_onehot(scratch, hp.num_prompts, g.T, 1, prompt_id);
            ggml_backend_tensor_set(g.prompt_onehot_in, scratch.data(), 0, scratch.size() * sizeof(float));
        }
        if (g.pos_emb_in) {
            parakeet_pos_emb(g.geometry, hp.d_model, s.pos_inv_freq, s.pos_table);
            ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
            if (dumping) dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
        }
        if (g.chunked_mask_in) {
            // Every input is written: a padded tail keeps finite rows.
            const int32_t v = masks && !valid.empty() ? valid[0] : g.T;
            parakeet_chunked_mask(g.geometry, hp, g.T, v, scratch);
            ggml_backend_tensor_set(g.chunked_mask_in, scratch.data(), 0, scratch.size() * sizeof(float));
            if (dumping) dump_tensor("enc.attn.chunked_mask", g.chunked_mask_in, "encoder.attn.chunked_mask");
        }
    };
    plan.extent = frames;
    if (auralith_status gs = graph_step(s, m.backends, plan, msg, build, upload)) {
        if (no_speaker_kernel) {
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                            "parakeet run: speaker supervision requested but model has no spk kernel");
        }
        return gs;
    }
    // Zeroed here so that a failed decode does not leave the previous run's time.
    s.t_decoder_us = 0;
    if (dumping) dump_encoder_stages(g, hp.length_masking != 0);
    const int64_t d = g.out->ne[0], t = g.out->ne[1];
    if (d < 1 || t < 1) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]",
                        int(d), int(t));
    }
    // The output is copied to session memory before the graph is destroyed, since g.out belongs to
    // it.
    s.enc_host.resize(size_t(d * t));
    ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    // Only the valid frames are decoded under length masking, so the padded tail cannot produce
    // tokens.
    const int32_t used = hp.length_masking && !valid.empty() ? std::min(int32_t(t), valid[0]) : int32_t(t);
    destroy_conformer_encoder_graph(g);
    return parakeet_decode_encoder_output(s, m, params, s.enc_host.data(), used, int32_t(d), -1,
                                          hp.prompting ? "dec.enc_out_prompted" : nullptr);
}

// Decodes rows of encoder output with the model's head and assembles the result. batch_index and
// dump_name affect only the dumps: index 2 adds the suffix .b2 to the name and a negative index
// adds none.
auralith_status parakeet_decode_encoder_output(ParakeetSession &s, const ParakeetModel &m,
                                               const auralith_run_params *params, const float *enc_out,
                                               int32_t n_frames, int32_t d_model, int32_t batch_index,
                                               const char *dump_name) {
    if (!m.decoder) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (debug_dump_active()) {
        std::string name = dump_name && *dump_name ? dump_name : "dec.enc_out";
        if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
        const int64_t shape[2] = {n_frames, d_model};
        dump_host_f32(name.c_str(), enc_out, int64_t(n_frames) * d_model, shape, 2,
                      dump_name && *dump_name ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    s.emitted.clear();
    const int64_t t0 = ggml_time_us();
    auralith_run_params defaults;
    auralith_run_params_init(&defaults);
    const auralith_run_params &p = params ? *params : defaults;
    const HostDecoderWeights &dw = *m.decoder;
    auralith_status st = AURALITH_STATUS_OK;
    // The CTC head gets no booster; a head kind that is neither CTC nor TDT is decoded as RNN-T.
    // The booster object is made on first need and stays with the session.
    if (dw.head_kind == HEAD_CTC) {
        st = decode_ctc_greedy(dw, enc_out, n_frames, d_model, s.n_threads, s.emitted);
    } else {
        if (!s.booster) s.booster = std::make_unique<VocabularyBooster>();
        const VocabularyBooster *booster = build_vocabulary_booster(*s.booster, m, p);
        st = dw.head_kind == HEAD_TDT
                 ? decode_tdt_greedy(dw, enc_out, n_frames, d_model, s.n_threads, s.emitted, booster, &s)
                 : decode_rnnt_greedy(dw, enc_out, n_frames, d_model, s.n_threads, s.emitted, booster, &s);
    }
    // A failure leaves before assembly, so no result is made from partial tokens.
    if (st != AURALITH_STATUS_OK) return st;
    s.t_decoder_us = ggml_time_us() - t0;
    return assemble_result(s, m, p);
}

}  // namespace auralith::parakeet
