// The audio graph of one utterance: the stacked frames scaled and given
// their positions, the SANM stacks, then the adaptor's two linears and its
// pre-norm blocks. And the chat prompt around the audio's placeholders.
#include <cmath>
#include <cstring>
#include <string>

#include "blocks/graph_ops.h"
#include "funasr_nano.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"

namespace auralith::funasr_nano {
namespace {

// Returns the tensor that dump_point hands back, so a call can wrap an expression in place while
// the point is added to g.named.
ggml_tensor *named(FunAsrAudioGraph &g, ggml_tensor *t, const char *name, const char *stage) {
    return dump_point(g.named, t, name, stage);
}

// F16 weights multiply at F32 precision.
ggml_tensor *affine(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    // Weights are stored [in, out], so x of [in, T] gives [out, T]; the bias of [out] is then
    // broadcast over the T frames.
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_add(ctx, y, b);
}

// Normalises each frame over its width, then applies the learned scale and, when b is not null,
// the learned shift.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    ggml_tensor *y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *heads(ggml_context *ctx, ggml_tensor *x, int64_t hd, int64_t H, int64_t T) {
    // Splits [hd * H, T] into [hd, H, T] and swaps the last two axes to [hd, T, H], the layout
    // ggml's flash attention takes. The copy makes the permuted view contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, H, T, 1), 0, 2, 1, 3));
}

ggml_tensor *adaptor_block(ggml_context *ctx, ggml_tensor *h, const AdaptorBlock &b, const FunAsrNanoHParams &hp,
                           int64_t T) {
    const int64_t hd = hp.ad_head_dim, H = hp.ad_heads;
    ggml_tensor *t = norm(ctx, h, b.norm_attn_w, b.norm_attn_b, hp.ad_eps);
    ggml_tensor *q = heads(ctx, affine(ctx, b.q_w, b.q_b, t), hd, H, T);
    ggml_tensor *k = heads(ctx, affine(ctx, b.k_w, b.k_b, t), hd, H, T);
    ggml_tensor *v = heads(ctx, affine(ctx, b.v_w, b.v_b, t), hd, H, T);
    // The null mask lets each frame attend to the whole clip, later frames included.
    ggml_tensor *o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(float(hd)), 0.0f, 0.0f);
    // Flash attention returns [hd, H, T], with heads already next to their width, so a plain
    // reshape joins them. It needs hd * H == llm_dim, which check_hparams enforces at load.
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), hp.llm_dim, T);
    // The residual adds to the unnormalised h; the feed-forward half below then normalises this
    // updated sum, not the block's input.
    h = ggml_add(ctx, h, affine(ctx, b.out_w, b.out_b, o));
    t = norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b, hp.ad_eps);
    return ggml_add(ctx, h, affine(ctx, b.fc2_w, b.fc2_b, ggml_relu(ctx, affine(ctx, b.fc1_w, b.fc1_b, t))));
}

}  // namespace

size_t funasr_nano_graph_nodes(const FunAsrNanoModel &m) {
    const FunAsrNanoHParams &hp = m.hparams;
    // Takes the larger of the audio graph's and the decoder graph's needs, so one count covers
    // either. The sum is widened first so that three large block counts cannot overflow int32.
    return std::max(graph_nodes_for(kEncoderGraph, int64_t(hp.n_blocks) + hp.tp_blocks + hp.ad_blocks),
                    lm_graph_nodes(m.dec));
}

int32_t funasr_nano_audio_tokens(int32_t T_lfr, bool low_frame_rate) {
    if (!low_frame_rate) return T_lfr;
    // Rounds up: 1 to 8 frames give 1 position, 9 give 2. Zero needs its own case because (0 - 1)
    // / 8 truncates to 0 and would yield 1.
    return T_lfr < 1 ? 0 : (T_lfr - 1) / kLowFrameRate + 1;
}

void funasr_nano_audio_graph(FunAsrAudioGraph &g, ggml_context *ctx, const FunAsrNanoModel &m, int32_t T_lfr) {
    // Resetting first drops tensors and dump points of an earlier context. It also leaves g.graph
    // null on both error returns, which is how the caller learns of a failure, since the method
    // returns nothing.
    g = {};
    if (!ctx || T_lfr <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                     static_cast<void *>(ctx), T_lfr);
        return;
    }
    const FunAsrNanoHParams &hp = m.hparams;
    const FunAsrNanoWeights &w = m.weights;
    SanmParams p;
    p.n_heads = hp.enc_heads;
    p.d_model = hp.d_model;
    p.kernel_size = hp.kernel_size;
    g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_input, T_lfr), "frontend.in");
    ggml_tensor *x = named(g, g.input, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn");
    g.positions = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_input, T_lfr), "pe.in");
    // The scale is the model width's although the frames are d_input wide.
    x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(float(hp.d_model))), g.positions);
    x = named(g, x, "enc.embed.out", "encoder.embed.pos_added");
    const auto mark = [&](ggml_tensor *t, const char *name, const char *stage) { return named(g, t, name, stage); };
    g.encoder_out = sanm_stack_graph(ctx, x, w.encoder, p, mark);

    ggml_tensor *h =
        named(g, affine(ctx, w.linear1_w, w.linear1_b, g.encoder_out), "adaptor.linear1.out", "adaptor.linear1");
    // ReLU sits between the two linears only, so the linear1 dump shows values before it and
    // linear2's output enters the blocks unclipped.
    h = named(g, affine(ctx, w.linear2_w, w.linear2_b, ggml_relu(ctx, h)), "adaptor.linear2.out", "adaptor.linear2");
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        h = adaptor_block(ctx, h, w.blocks[i], hp, T_lfr);
        if (i == 0) h = named(g, h, "adaptor.blocks.0.out", "adaptor.blocks.0");
    }
    g.output = named(g, ggml_cont(ctx, h), "adaptor.out", "adaptor.out");
    // Marking the output keeps the graph allocator from reusing its memory for another node, so it
    // can still be read after the compute.
    ggml_set_output(g.output);
    g.graph = new_graph_checked(ctx, funasr_nano_graph_nodes(m));
    if (!g.graph) {
        auralith_log(AURALITH_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(g.graph, g.output);
}

const char *funasr_nano_language(const auralith_run_params *params) {
    // An empty string counts as no language, so callers have a single null test to make.
    return params && params->language && *params->language ? params->language : nullptr;
}

bool funasr_nano_normalise(const FunAsrNanoModel &m, const auralith_run_params *params) {
    const bool multilingual = m.variant == "fun-asr-mlt-nano-2512";
    // Without params, or with itn at 0, the variant decides: on for the one named above, off for
    // others. Otherwise only 2 turns normalisation on; 1 turns it off.
    if (!params || params->itn == 0) return multilingual;
    return params->itn == 2;
}

auralith_status funasr_nano_vocabulary_prompt(const Tokenizer &tok, const auralith_run_params *params, int32_t budget,
                                              const char *label, PromptTokens &out) {
    static const TermListFormat format = {
        "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**"
        "\n\n\n热词列表：[",
        ", ", "]\n"};
    return build_prompt_tokens(tok, collect_vocabulary_terms(params), format, "", budget, label, out);
}

auralith_status funasr_nano_tokenize_chat(const FunAsrNanoModel &m, std::string_view text, std::vector<int32_t> &ids) {
    static constexpr std::string_view kStart = "<|im_start|>", kEnd = "<|im_end|>";
    std::vector<int32_t> piece;
    const auto encode = [&](std::string_view t) -> auralith_status {
        if (t.empty()) return AURALITH_STATUS_OK;
        piece.clear();
        if (auralith_status s = tokenizer_encode(m.tok, std::string(t), piece)) return s;
        ids.insert(ids.end(), piece.begin(), piece.end());
        return AURALITH_STATUS_OK;
    };
    size_t o = 0;
    while (o < text.size()) {
        // npos is the largest size_t, so the comparison below picks the earlier marker even when
        // the other is absent. For "<|im_end|>\n<|im_start|>assistant\n" the first pass finds the
        // end marker at 0 and moves to 10, the second encodes the newline, pushes the start id and
        // moves to 23, and the third encodes the rest.
        const size_t a = text.find(kStart, o), b = text.find(kEnd, o);
        if (a == std::string_view::npos && b == std::string_view::npos) return encode(text.substr(o));
        const bool start = a < b;
        const size_t at = start ? a : b;
        if (auralith_status s = encode(text.substr(o, at - o))) return s;
        // Markers are pushed as ids and never reach the tokenizer, which could split them into
        // ordinary text pieces.
        ids.push_back(start ? m.im_start_id : m.im_end_id);
        o = at + (start ? kStart : kEnd).size();
    }
    return AURALITH_STATUS_OK;
}

auralith_status funasr_nano_build_prompt(const FunAsrNanoModel &m, const std::string &vocabulary_text,
                                         const char *language, bool normalise, int32_t T_audio,
                                         std::vector<int32_t> &ids, int32_t &prefix_len) {
    ids.clear();
    prefix_len = 0;
    std::string user = vocabulary_text;
    if (language && *language) {
        user += "语音转写成";
        user += language;
    } else {
        user += "语音转写";
    }
    // Only the opt-out is spelled out in the prompt; with normalisation on, the instruction goes
    // straight to the colon.
    if (!normalise) user += "，不进行文本规整";
    user += "：";
    const std::string head = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + user;
    if (auralith_status s = funasr_nano_tokenize_chat(m, head, ids)) return s;
    // Measured before the placeholders go in, so it is the index of the first one: a prefix of 30
    // ids with T_audio = 5 puts audio at 30 to 34 and the suffix from 35. The zeros only hold room
    // and stand for no text.
    prefix_len = int32_t(ids.size());
    if (T_audio > 0) ids.insert(ids.end(), size_t(T_audio), 0);
    return funasr_nano_tokenize_chat(m, "<|im_end|>\n<|im_start|>assistant\n", ids);
}

}  // namespace auralith::funasr_nano
