// A tiny decoder file's weights as the double-precision decoder reference
// reads them: matrices, vectors and the blocks of an LmFixture (its q/k
// norms and head as the fixture writes them).
#pragma once

#include <string>
#include <vector>

#include "canary_qwen_ref.h"
#include "lm_block_ref.h"
#include "lm_fixture.h"
#include "model_writer.h"

namespace lm_test {

// The shape lists the fastest-varying size first, as ggml does, so shape[0] is the row length and
// shape[1] the number of rows: a {16, 64} weight reads as 64 rows of 16. The values keep the
// file's order and widen from float to double without rounding. The tensor must exist, since
// find's result is dereferenced at once.
inline lmref::Matrix matrix(vellicor::fixtures::ModelWriter &f, const std::string &name) {
    const vellicor::fixtures::WriterTensor &t = *f.find(name);
    lmref::Matrix m;
    m.cols = t.shape[0];
    m.rows = t.shape[1];
    const std::vector<float> &v = f.values(name);
    m.data.assign(v.begin(), v.end());
    return m;
}
inline std::vector<double> vec(vellicor::fixtures::ModelWriter &f, const std::string &name) {
    const std::vector<float> &v = f.values(name);
    return {v.begin(), v.end()};
}

// Blocks are appended in layer order, so d.blocks[l] holds layer l. The fixture must be the one
// that filled f, because it supplies both the tensor names and the choice of optional parts.
inline lmref::DecoderWeights decoder(vellicor::fixtures::ModelWriter &f, const LmFixture &lm) {
    lmref::DecoderWeights d;
    for (int l = 0; l < lm.n_layers; ++l) {
        lmref::BlockWeights b;
        b.attn_norm = vec(f, lm.block(l, "norm_attn.weight"));
        b.ffn_norm = vec(f, lm.block(l, "norm_ffn.weight"));
        // Read only when the fixture has these norms; otherwise both fields keep their default
        // state.
        if (lm.qk_norm) {
            b.q_norm = vec(f, lm.block(l, "attn.q_norm.weight"));
            b.k_norm = vec(f, lm.block(l, "attn.k_norm.weight"));
        }
        b.wq = matrix(f, lm.block(l, "attn.q.weight"));
        b.wk = matrix(f, lm.block(l, "attn.k.weight"));
        b.wv = matrix(f, lm.block(l, "attn.v.weight"));
        b.wo = matrix(f, lm.block(l, "attn.o.weight"));
        b.gate = matrix(f, lm.block(l, "ffn.gate.weight"));
        b.up = matrix(f, lm.block(l, "ffn.up.weight"));
        b.down = matrix(f, lm.block(l, "ffn.down.weight"));
        d.blocks.push_back(b);
    }
    d.output_norm = vec(f, "dec.output_norm.weight");
    // Without an output head of its own the decoder scores against the token embedding, the same
    // tensor prompt_logits reads its inputs from.
    d.head = matrix(f, lm.output_head ? "dec.output.weight" : "dec.token_embd.weight");
    return d;
}

inline lmref::BlockParams block_params(const LmFixture &lm) {
    lmref::BlockParams bp;
    bp.n_head = lm.n_heads;
    bp.n_head_kv = lm.n_kv_heads;
    bp.head_dim = lm.head_dim;
    bp.rms_eps = lm.rms_eps;
    bp.rope_theta = lm.rope_theta;
    return bp;
}

// The reference logits of a prompt's last token, the n_audio frames (hidden
// values each) standing at audio_first.
inline std::vector<double> prompt_logits(vellicor::fixtures::ModelWriter &f, const LmFixture &lm,
                                         const std::vector<int32_t> &prompt, int audio_first,
                                         const std::vector<float> &audio, int n_audio) {
    const std::vector<int> ids(prompt.begin(), prompt.end());
    const auto x = canary_qwen_ref::prompt_inputs(matrix(f, "dec.token_embd.weight"), ids, audio_first,
                                                  std::vector<double>(audio.begin(), audio.end()), n_audio);
    std::vector<int> positions;
    // One position per prompt id, counted from 0; the audio frames add none of their own.
    for (int i = 0; i < int(ids.size()); ++i) positions.push_back(i);
    // back() takes the last row, so the prompt must not be empty.
    return lmref::run_decoder(block_params(lm), decoder(f, lm), x, positions).back();
}

}  // namespace lm_test
