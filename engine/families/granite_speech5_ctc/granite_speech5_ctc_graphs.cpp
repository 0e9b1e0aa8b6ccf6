// Granite Speech 5 CTC's features and encoder graph: stacked log-mel frames
// with deltas, the input projection, the Granite conformer layers at their
// frame rates, the intermediate CTC feedback and the CTC projection.
#include <algorithm>
#include <string>

#include "audio/frame_stack.h"
#include "blocks/graph_ops.h"
#include "granite_speech5_ctc.h"
#include "runtime/log.h"

namespace auralith::granite5_ctc {

// Pads the clip, computes its log-mel frames and stacks them in pairs, with deltas when the model
// asks for them. frames is written only on success, so callers must check the status before using
// it.
auralith_status compute_features(const MelFrontend &fe, const Granite5CtcHParams &hp, const float *samples, int64_t n,
                                 int32_t threads, std::vector<float> &out, int32_t &frames) {
    std::vector<float> padded;
    PaddedAudio audio;
    if (!pad_audio_to_frames(samples, n, hp.hop_length, hp.stack_factor, padded, audio))
        return AURALITH_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t mels = 0, produced = 0;
    // The padded audio's frame count is passed as the wanted number of frames, and the result is
    // then checked against it.
    if (const int32_t st = fe.compute(audio.samples, size_t(audio.count), mel, mels, produced, threads, audio.frames))
        return static_cast<auralith_status>(st);
    // The stacking below reads mel using hp.num_mels and produced as its shape, so a mismatch has
    // to stop here or it would read the buffer in the wrong layout.
    if (mels != hp.num_mels || produced != audio.frames)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend produced [%d, %d], expected [%d, %d]", kOwner,
                        mels, produced, hp.num_mels, audio.frames);
    const int32_t T = stack_frame_pairs(mel.data(), produced, hp.num_mels, hp.deltas, out);
    if (T < 1) return AURALITH_STATUS_INVALID_ARGUMENT;
    frames = T;
    return AURALITH_STATUS_OK;
}

// Works in three steps: it follows the frame count through the layers, creates the inputs for each
// rate, then chains the layers. Every failure returns with g.graph still null, and that is the
// sign callers must test.
void build_encoder_graph(Granite5CtcEncoderGraph &g, ggml_context *ctx, const Granite5CtcWeights &w,
                         const Granite5CtcHParams &hp, int32_t T, const std::vector<int32_t> &lengths) {
    g = {};
    const int32_t B = lengths.empty() ? 1 : int32_t(lengths.size());
    const int32_t c = hp.context_size, d = hp.hidden;
    g.batch = B;
    // Frame masks are created only if some utterance is shorter than T. A batch of equal lengths,
    // or a single clip without lengths, gets none.
    const bool padded = std::any_of(lengths.begin(), lengths.end(), [&](int32_t l) { return l != T; });
    std::vector<int32_t> work(size_t(B), T);
    for (size_t b = 0; b < lengths.size(); ++b) work[b] = std::clamp(lengths[b], 0, T);

    // The stage of each layer: a new one wherever a halving changed the rate.
    std::vector<size_t> stage_of(size_t(hp.n_layers));
    std::vector<std::pair<int32_t, std::vector<int32_t>>> rates;
    int32_t M = T;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        // The stage is chosen before the layer's own halving, so a subsampling layer still belongs
        // to the rate it receives. With T = 100 and three layers of which layer 1 halves, the
        // rates are 100 and 50 and the layers map to stages 0, 0 and 1.
        if (rates.empty() || rates.back().first != M) rates.emplace_back(M, work);
        stage_of[size_t(i)] = rates.size() - 1;
        if (!hp.subsamples(i)) continue;
        // Valid lengths shrink in step with the frame count and round down: 75 valid frames of 100
        // become 37 of 50. Starting at most at T, they never exceed M.
        for (int32_t &l : work) l /= 2;
        if (M < 2) {
            auralith_log(AURALITH_LOG_ERROR,
                         "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling "
                         "block %d (T_enc=%d)",
                         i, T);
            return;
        }
        M /= 2;
    }
    // If the last layer halves the rate, no stage exists for the final one, so the output length
    // and the valid lengths are kept separately.
    g.t_out = M;
    g.lengths = work;

    g.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.input_dim, T, B), "mel.in");
    // Without layers nothing reads the position rows, and an input outside
    // the graph gets no memory.
    if (hp.n_layers > 0) g.pos_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * int64_t(c) - 1), "enc.pos_rows");
    for (size_t s = 0; s < rates.size(); ++s) {
        Granite5CtcStage st;
        const int32_t frames = rates[s].first;
        const std::string k = std::to_string(s);
        st.blocks =
            shaw_block_inputs(ctx, d, c, frames, B, ("enc.pad_mask." + k).c_str(), ("enc.zero_pad." + k).c_str());
        if (padded)
            st.frame_mask =
                input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, frames, B), ("enc.frame_mask." + k).c_str());
        st.lengths = rates[s].second;
        g.stages.push_back(std::move(st));
    }
    dump_point(g.named, g.mel_in, "mel.in", "encoder");

    ggml_tensor *x = linear(ctx, w.input_w, w.input_b, g.mel_in);
    // The mask is 1 wide, so ggml_mul repeats it across the hidden width of each frame.
    if (!g.stages.empty() && g.stages[0].frame_mask) x = ggml_mul(ctx, x, g.stages[0].frame_mask);
    dump_point(g.named, x, "enc.input_linear.out", "encoder");
    // subsample_layers is sorted, so its last entry is the highest. With layers 3 and 7, blocks 0
    // to 8 get the inner dump points; without subsampling only block 0 does.
    const int32_t last_detailed = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const Granite5CtcStage &st = g.stages[stage_of[size_t(i)]];
        GraniteLayerOptions opt;
        opt.n_heads = hp.n_heads;
        opt.head_dim = hp.head_dim;
        opt.context = c;
        opt.pos_rows = g.pos_rows;
        opt.blocks = st.blocks;
        opt.frame_mask = st.frame_mask;
        opt.subsample = hp.subsamples(i);
        opt.direct_conv = true;
        GraniteLayerStages parts;
        x = granite_conformer_layer(ctx, x, w.layers[size_t(i)], opt, &parts);
        if (!x) return;
        const std::string p = "enc.block." + std::to_string(i) + ".";
        if (i <= last_detailed) {
            dump_point(g.named, parts.post_ff1, (p + "post_ff1").c_str(), "encoder");
            dump_point(g.named, parts.post_attn, (p + "post_attn").c_str(), "encoder");
            dump_point(g.named, parts.post_conv, (p + "post_conv").c_str(), "encoder");
            dump_point(g.named, parts.post_ff2, (p + "post_ff2").c_str(), "encoder");
        }
        dump_point(g.named, x, (p + "out").c_str(), "encoder");
        // self_cond_layer counts from 1: a value of 8 acts after the layer with index 7, and 0
        // turns the feedback off. It follows the layer's own halving, so it works at the reduced
        // rate.
        if (i + 1 == hp.self_cond_layer) {
            ggml_tensor *mid = dump_point(g.named, linear(ctx, w.ctc_w, w.ctc_b, x), "enc.ctc.mid_logits", "encoder");
            // The softmax runs over the vocabulary, the first dimension, and the bypass projection
            // brings the probabilities back to the hidden size so they can be added to x.
            ggml_tensor *inj = linear(ctx, w.bypass_w, w.bypass_b, ggml_soft_max(ctx, mid));
            x = ggml_add(ctx, x, dump_point(g.named, inj, "enc.ctc.mid_injection", "encoder"));
        }
    }
    // Its own node: the last block's output keeps its name for the dumps.
    g.out = dump_point(g.named, ggml_cont(ctx, x), "enc.out", "encoder");
    // Marking a tensor as output keeps the allocator from reusing its memory before it is read
    // after the compute.
    ggml_set_output(g.out);
    g.logits = dump_point(g.named, linear(ctx, w.ctc_w, w.ctc_b, x), "enc.ctc_logits", "encoder");
    ggml_set_output(g.logits);
    g.graph = new_graph_checked(ctx, graph_nodes_for(kEncoderGraph, hp.n_layers));
    if (!g.graph) {
        auralith_log(AURALITH_LOG_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(g.graph, g.logits);
    // The logits are computed from x and not from this copy, so expanding them alone would leave
    // g.out outside the graph.
    ggml_build_forward_expand(g.graph, g.out);
}

}  // namespace auralith::granite5_ctc
