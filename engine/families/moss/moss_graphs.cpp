// The audio path: each window's log-mel frames through the Whisper-style
// encoder, the frames the audio covers kept, merged in groups of `merge`
// and passed through the adaptor into the decoder's width.
#include <algorithm>
#include <cstdio>
#include <string>

#include "audio/frontend_status.h"
#include "blocks/graph_ops.h"
#include "blocks/whisper_windows.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "moss.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::moss {
// Takes the largest of the encoder's, the adaptor's and the decoder's node counts, so one
// scheduler sized by it can hold whichever graph a run builds next. moss_encode, family_of and the
// profiling setup in run all ask here and so agree on the size.
size_t moss_graph_nodes(const MossModel &m) {
    return std::max({whisper_encoder_nodes(m.hparams.enc_n_layers), kAdaptorNodes, lm_graph_nodes(m.dec)});
}

// Appends window w's features to out and leaves what is already there, so the caller clears out
// first and passes the windows in order. moss_encode later finds window w by a fixed stride, which
// is why a window of another shape is refused here.
auralith_status moss_window_features(const MossModel &m, const float *samples, int64_t n, int32_t w, int32_t threads,
                                     std::vector<float> &out) {
    const MossHParams &hp = m.hparams;
    const int64_t W = hp.window_samples;
    std::vector<float> window, mel, frame_major;
    // The min keeps the start pointer within the samples even if w lies past their end, and
    // widening w to 64 bits first keeps the product from overflowing on long audio. With n =
    // 1000000 and W = 480000, window 2 starts at sample 960000 and has 40000 samples left; the
    // padding fills the rest.
    whisper_pad_windows(samples + std::min(n, int64_t(w) * W), whisper_window_fill(n, W, w), W, window);
    int32_t rows = 0, frames = 0;
    if (const int32_t st = m.frontend.compute(window.data(), window.size(), mel, rows, frames, threads, 0))
        return frontend_refusal("moss encode", st, size_t(W));
    if (rows != hp.num_mel_bins || frames != hp.window_frames ||
        !whisper_window_features(mel.data(), rows, frames, hp.window_frames, 1, frame_major)) {
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "moss encode: front end gave [%d, %d], expected [%d, %d]", rows,
                        frames, hp.num_mel_bins, hp.window_frames);
    }
    out.insert(out.end(), frame_major.begin(), frame_major.end());
    return AURALITH_STATUS_OK;
}

// Builds the encoder for one full window, whatever part of it holds audio; moss_encode cuts the
// padded tail off afterwards. The two output names set here are the ones moss_encode passes to
// dump_tensor, so a rename has to be made in both places.
WhisperEncoderGraph moss_encoder_graph(ggml_context *ctx, const MossModel &m, bool flash) {
    WhisperEncoderStyle style;
    style.owner = "moss";
    style.graph_nodes = moss_graph_nodes(m);
    style.stem_names = false;
    style.embed_name = "enc.pos_add.out";
    style.final_name = "enc.ln_post.out";
    style.block_names = WhisperBlockNames::ends;
    style.f32_conv_input = true;
    return whisper_encoder_graph(ctx, m.tensors.enc, m.hparams, m.hparams.window_frames, flash, style);
}

// Builds the adaptor over the kept frames of all windows at once. A failure returns an empty
// struct whose graph is null, and moss_encode's build callback passes that null on to the graph
// step.
MossAdaptorGraph moss_adaptor_graph(ggml_context *ctx, const MossModel &m, int32_t T_trim) {
    const MossHParams &hp = m.hparams;
    const MossTensors &t = m.tensors;
    // merge is tested before the remainder is taken, so a zero never reaches the modulo. T_trim
    // must be a whole number of groups, or the reshape below would not cover the input exactly.
    if (!ctx || T_trim < 1 || hp.merge < 1 || T_trim % hp.merge != 0) {
        auralith_log(AURALITH_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, hp.merge);
        return {};
    }
    MossAdaptorGraph g;
    // With merge = 4 and T_trim = 1500 this gives 375 audio frames; at an encoder width of 1024
    // each merged row is 4096 values wide, which is what fc1 takes.
    const int64_t n_audio = T_trim / hp.merge;
    g.merge_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T_trim), "enc.merge.in");
    // Each audio frame is `merge` consecutive encoder frames side by side.
    g.merged = debug_named_output(
        ggml_cont(ctx, ggml_reshape_2d(ctx, g.merge_in, int64_t(hp.merge) * hp.enc_d_model, n_audio)), "enc.merge.out");
    ggml_tensor *x = ggml_silu(ctx, linear(ctx, t.fc1_w, t.fc1_b, g.merged));
    x = linear(ctx, t.fc2_w, t.fc2_b, x);
    // A layer norm spelled out: ggml_norm only normalises, so the learned scale and shift follow
    // as separate operations. Its epsilon is borrowed from the decoder's rms_eps.
    x = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, m.dec.hp.attn.rms_eps), t.norm_w), t.norm_b);
    g.out = debug_named_output(x, "enc.adaptor.out");
    // Marking the result as an output keeps the allocator from reusing its memory, so it can still
    // be read after the compute.
    ggml_set_output(g.out);
    g.graph = new_graph_checked(ctx, kAdaptorNodes);
    if (!g.graph) {
        auralith_log(AURALITH_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.out);
    if (debug_dump_active()) ggml_build_forward_expand(g.graph, g.merged);
    return g;
}

// Runs the encoder window by window, gathers the kept frames on the host, then runs the adaptor
// once over all of them. feats must hold window_frames x num_mel_bins values for each window that
// n samples make. audio is overwritten, while encoder_us is added to, so the caller sets it to
// zero first.
auralith_status moss_encode(MossSession &s, const MossModel &m, const float *feats, int64_t n, bool dumping,
                            const char *who, std::vector<float> &audio, int64_t &encoder_us) {
    const MossHParams &hp = m.hparams;
    const int64_t W = hp.window_samples;
    if (n < 1 || W < 1) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "moss encode: bad T_trim_total=%d", 0);
    const size_t window_values = size_t(hp.window_frames) * size_t(hp.num_mel_bins);
    // The encoder gives one frame for two mel frames: a window of 3000 becomes 1500.
    const int32_t T_enc = hp.window_frames / 2;
    std::vector<float> merged, out(size_t(hp.enc_d_model) * size_t(T_enc));
    int32_t T_trim = 0;
    int64_t us = 0;
    for (int64_t w = 0; w < whisper_window_count(n, W); ++w) {
        // Checked between windows, so a cancelled run stops before the next encoder pass.
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        // Rounds up to whole audio frames and counts back in encoder frames. With a hop of 160 and
        // merge = 4, 40000 samples give 32 audio frames and keep = 128. validate has made sure
        // that a full window's count fits in the encoder's output, so the copy below stays inside
        // out.
        const int32_t keep = moss_audio_token_count(whisper_window_fill(n, W, w), hp) * hp.merge;
        WhisperEncoderGraph eg;
        StepPlan plan = family_step_plan(moss_graph_nodes(m), 16, "moss", hp.window_frames, __LINE__);
        plan.compute_us = &us;
        // The first callback builds the graph and leaves its tensors in eg; the second fills the
        // input through eg. Both capture by reference, which also lets the dumps and the read
        // below reach the output.
        if (auralith_status st = graph_step(
                s, m.backends, plan, family_step_messages(who, "encoder"),
                [&](ggml_context *ctx) {
                    eg = moss_encoder_graph(ctx, m, s.encoder_flash);
                    return eg.out ? eg.graph : nullptr;
                },
                [&] {
                    ggml_backend_tensor_set(eg.mel_in, feats + size_t(w) * window_values, 0,
                                            window_values * sizeof(float));
                }))
            return st;
        encoder_us += us;
        // Dumps cover the first window alone. Block numbers start at zero, so 24 layers make the
        // last one enc.block.23.out; with a single layer it is the first block, which has been
        // dumped already.
        if (dumping && w == 0) {
            char last[64];
            std::snprintf(last, sizeof last, "enc.block.%d.out", hp.enc_n_layers - 1);
            dump_tensor("enc.pos_add.out", eg.embed, "enc.pos_add");
            dump_tensor("enc.block.0.out", eg.first_block, "enc.block.0");
            if (hp.enc_n_layers > 1) dump_tensor(last, eg.last_block, "enc.block.last");
            dump_tensor("enc.ln_post.out", eg.out, "enc.ln_post");
        }
        ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
        // Frames past keep come from padding and are dropped. Because keep is a multiple of merge
        // in each window, no group merged by the adaptor straddles two windows.
        merged.insert(merged.end(), out.begin(), out.begin() + size_t(keep) * size_t(hp.enc_d_model));
        T_trim += keep;
    }
    MossAdaptorGraph ag;
    StepPlan plan = family_step_plan(moss_graph_nodes(m), 16, "moss", T_trim, __LINE__);
    plan.compute_us = &us;
    if (auralith_status st = graph_step(
            s, m.backends, plan, family_step_messages(who, "adaptor"),
            [&](ggml_context *ctx) {
                ag = moss_adaptor_graph(ctx, m, T_trim);
                return ag.graph;
            },
            [&] { ggml_backend_tensor_set(ag.merge_in, merged.data(), 0, merged.size() * sizeof(float)); }))
        return st;
    encoder_us += us;
    if (dumping) {
        dump_tensor("enc.merge.out", ag.merged, "enc.merge");
        dump_tensor("enc.adaptor.out", ag.out, "enc.adaptor");
    }
    // Sized from the tensor itself: the decoder's width times the audio frames. run divides by
    // that width to get the frame count back.
    audio.resize(size_t(ggml_nelements(ag.out)));
    ggml_backend_tensor_get(ag.out, audio.data(), 0, audio.size() * sizeof(float));
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::moss
