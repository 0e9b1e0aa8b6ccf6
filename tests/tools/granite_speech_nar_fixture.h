// Non-autoregressive Granite model files for tests: the keys, a small
// vocabulary with its end of stream, and every tensor of a narrow encoder,
// projector and decoder, random weights.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fastconformer_fixture.h"
#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"
#include "tokenizer_builders.h"

namespace granite_nar_test {

// Builds a small random non-autoregressive Granite model in a ModelWriter. fill_model first calls
// set_keys for the metadata and the tokenizer, then adds the encoder, projector and decoder
// tensors from one seeded generator. Both functions read the same Dims and the same vocabulary
// counts, which is what keeps keys and shapes in agreement. The encoder and the decoder share one
// width, hidden, and the projector works at its own width between them.
struct Dims {
    int layers = 2, hidden = 16, heads = 2, head_dim = 8, ctc_dim = 5, bpe_window = 2, ff_mult = 2, kernel = 3;
    int expansion = 2, max_pos = 4, context = 4;
    // The number of entries matters as much as their values: it sets num_encoder_layers, the count
    // of prj.layer_norms and the input width of the layer projector.
    std::vector<int32_t> captures = {1, -1};
    // block / downsample gives the number of query rows, 4 / 2 = 2, in integer division, so keep
    // block a multiple of downsample.
    int prj_layers = 1, prj_hidden = 16, prj_ratio = 2, prj_heads = 2, block = 4, downsample = 2;
    int dec_layers = 1, dec_ff = 32, dec_heads = 2, dec_kv_heads = 1, dec_head_dim = 8, positions = 64;
    int num_mels = 8, n_fft = 128, win_length = 100, hop_length = 40;
};

// Ids into pieces(), so the two lists must keep the same order and length.
enum : int32_t { kUnk, kEos, kA, kB, kC, kDe };
// Pieces carrying the word-start mark open a word and the bare "c" continues one: kA then kC
// spells "ac", while kA then kB spells "a b".
inline std::vector<std::string> pieces() {
    const std::string w = vellicor::fixtures::kWordStart;
    return {"<unk>", "</s>", w + "a", w + "b", "c", w + "de"};
}
// Six at present. The BPE head has one class more for its blank, so token kA, id 2, is class 3
// there.
inline int vocab() { return int(pieces().size()); }
// The BPE head's classes: the blank 0, then the vocabulary one up.
inline int bpe_classes() { return vocab() + 1; }

using File = vellicor::fixtures::ModelWriter;

inline void set_keys(gguf_context *k, const Dims &d) {
    gguf_set_val_str(k, "general.architecture", "granite_speech_nar");
    auto u32 = [&](const std::string &key, int v) { gguf_set_val_u32(k, key.c_str(), uint32_t(v)); };
    auto f32 = [&](const std::string &key, float v) { gguf_set_val_f32(k, key.c_str(), v); };
    // The tables below hold key endings; each group is joined to its prefix when written.
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    // input_dim is 2 * 8 = 16 and bpe_output_dim is 6 + 1 = 7, the same expressions that shape
    // enc.input_linear and enc.ctc_bpe in fill_model.
    const std::pair<const char *, int> enc[] = {{"n_layers", d.layers},
                                                {"hidden", d.hidden},
                                                {"n_heads", d.heads},
                                                {"head_dim", d.head_dim},
                                                {"input_dim", 2 * d.num_mels},
                                                {"output_dim", d.ctc_dim},
                                                {"bpe_output_dim", bpe_classes()},
                                                {"bpe_pool_window", d.bpe_window},
                                                {"bpe_blank_id", 0},
                                                {"self_cond_layer", 1},
                                                {"feedforward_mult", d.ff_mult},
                                                {"conv_kernel_size", d.kernel},
                                                {"conv_expansion", d.expansion},
                                                {"max_pos_emb", d.max_pos},
                                                {"context_size", d.context}};
    for (const auto &[key, v] : enc) u32(e + key, v);
    // Written as signed integers, which the entry -1 needs; the u32 helper would wrap it.
    gguf_set_arr_data(k, (e + "layer_indices").c_str(), GGUF_TYPE_INT32, d.captures.data(), d.captures.size());
    // encoder_dim and llm_dim are both d.hidden, since the projector starts from encoder states
    // and ends at the decoder's width.
    const std::pair<const char *, int> prj[] = {
        {"n_layers", d.prj_layers}, {"hidden", d.prj_hidden},          {"mlp_ratio", d.prj_ratio},
        {"n_heads", d.prj_heads},   {"encoder_dim", d.hidden},         {"num_encoder_layers", int(d.captures.size())},
        {"block_size", d.block},    {"downsample_rate", d.downsample}, {"llm_dim", d.hidden}};
    for (const auto &[key, v] : prj) u32(p + key, v);
    f32(p + "layernorm_eps", 1e-5f);
    // The start and end of stream share id 1, and the padding id 0 is the same piece as kUnk.
    const std::pair<const char *, int> text[] = {{"n_layers", d.dec_layers},
                                                 {"hidden", d.hidden},
                                                 {"intermediate", d.dec_ff},
                                                 {"n_heads", d.dec_heads},
                                                 {"n_kv_heads", d.dec_kv_heads},
                                                 {"head_dim", d.dec_head_dim},
                                                 {"max_position_embeddings", d.positions},
                                                 {"vocab_size", vocab()},
                                                 {"bos_id", kEos},
                                                 {"eos_id", kEos},
                                                 {"pad_id", 0}};
    for (const auto &[key, v] : text) u32(t + key, v);
    gguf_set_val_str(k, (t + "hidden_act").c_str(), "silu");
    f32(t + "rms_norm_eps", 1e-5f);
    f32(t + "rope_theta", 10000.0f);
    // None of the four scales is 1, so one that is dropped changes the decoder's numbers. The
    // attention multiplier also differs from 1 / sqrt(8), about 0.354, the usual factor for this
    // head width.
    f32(t + "embedding_multiplier", 2.0f);
    f32(t + "logits_scaling", 1.5f);
    f32(t + "attention_multiplier", 0.3f);
    f32(t + "residual_multiplier", 0.5f);
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    const std::pair<const char *, int> fe[] = {{"stt.frontend.sample_rate", 16000},
                                               {"stt.frontend.num_mels", d.num_mels},
                                               {"stt.frontend.n_fft", d.n_fft},
                                               {"stt.frontend.win_length", d.win_length},
                                               {"stt.frontend.hop_length", d.hop_length}};
    // These names are already whole, so no prefix is joined.
    for (const auto &[key, v] : fe) u32(key, v);
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "per_utterance");
    // kEos is listed as a control piece as well as being the end-of-stream id.
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(pieces(), {kEos}, kUnk, kEos));
}

inline void fill_model(File &f, const Dims &d, ggml_type matrix = GGML_TYPE_F32, uint32_t seed = 5) {
    set_keys(f.keys(), d);
    // Tensors draw from it in the order they are added, so inserting one changes the values of
    // those after it for the same seed.
    std::mt19937 rng(seed);
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) {
        return vellicor::fixtures::uniform_values(rng, n, scale, centre);
    };
    // Only tensors added through this helper take the `matrix` type. The scale is 1 / sqrt(in), so
    // 0.25 for 16 inputs, which keeps sums over wide rows from growing.
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add(name, {in, out}, matrix, rnd(size_t(in * out), 1.0f / std::sqrt(float(in))));
    };
    // Vectors stay F32 whatever `matrix` is.
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    // Gains sit around 1 and offsets around 0, so a norm starts close to leaving its input's scale
    // alone.
    auto norm = [&](const std::string &name, int64_t n) {
        vec(name + ".weight", n, 0.2f, 1.0f);
        vec(name + ".bias", n, 0.1f);
    };
    // At the defaults D = 16, F = 32 and Q = 2 * 8 = 16; Q is the attention width and needn't
    // equal D.
    const int64_t D = d.hidden, F = int64_t(d.ff_mult) * D, Q = int64_t(d.heads) * d.head_dim;
    const int64_t In = int64_t(d.expansion) * D, K = d.kernel, P = d.prj_hidden, L = int64_t(d.captures.size());
    mat("enc.input_linear.weight", 2 * d.num_mels, D);
    vec("enc.input_linear.bias", D, 0.1f);
    mat("enc.ctc_proj.weight", D, d.ctc_dim);
    vec("enc.ctc_proj.bias", d.ctc_dim, 0.1f);
    // The reverse shape of enc.ctc_proj: it brings the CTC output back to the encoder's width.
    mat("enc.ctc_bypass.weight", d.ctc_dim, D);
    vec("enc.ctc_bypass.bias", D, 0.1f);
    mat("enc.ctc_bpe.weight", D, bpe_classes());
    vec("enc.ctc_bpe.bias", bpe_classes(), 0.1f);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        norm(p + "norm_ff1", D);
        mat(p + "ff1_up.weight", D, F);
        vec(p + "ff1_up.bias", F, 0.1f);
        mat(p + "ff1_down.weight", F, D);
        vec(p + "ff1_down.bias", D, 0.1f);
        norm(p + "norm_attn", D);
        mat(p + "attn_q.weight", D, Q);
        // Keys and values share one matrix, hence twice the width of attn_q.
        mat(p + "attn_kv.weight", D, 2 * Q);
        mat(p + "attn_out.weight", Q, D);
        vec(p + "attn_out.bias", D, 0.1f);
        // Distances from -4 to 4 make 2 * 4 + 1 = 9 rows of 8 values, 72 in all. It is F32 and
        // doesn't follow `matrix`.
        f.add(p + "attn_rel_pos_emb.weight", {d.head_dim, 2 * d.max_pos + 1}, GGML_TYPE_F32,
              rnd(size_t(d.head_dim * (2 * d.max_pos + 1)), 0.5f));
        norm(p + "norm_conv", D);
        // 2 * In = 64 channels come out and the depthwise step takes In = 32, the halving of a
        // gated linear unit.
        f.add(p + "conv_pointwise1.weight", {1, D, 2 * In}, GGML_TYPE_F32, rnd(size_t(2 * In * D), 0.25f));
        vec(p + "conv_pointwise1.bias", 2 * In, 0.1f);
        // The middle dimension is 1 because each of the In channels has its own kernel: 3 * 32 =
        // 96 values.
        f.add(p + "conv_depthwise.weight", {K, 1, In}, GGML_TYPE_F32, rnd(size_t(K * In), 0.5f));
        vec(p + "conv_bn.weight", In, 0.2f, 1.0f);
        vec(p + "conv_bn.bias", In, 0.1f);
        vec(p + "conv_bn.running_mean", In, 0.1f);
        // Centred on 1, as batch normalisation divides by the root of the variance.
        vec(p + "conv_bn.running_var", In, 0.2f, 1.0f);
        f.add(p + "conv_pointwise2.weight", {1, In, D}, GGML_TYPE_F32, rnd(size_t(In * D), 0.2f));
        vec(p + "conv_pointwise2.bias", D, 0.1f);
        norm(p + "norm_ff2", D);
        mat(p + "ff2_up.weight", D, F);
        vec(p + "ff2_up.bias", F, 0.1f);
        mat(p + "ff2_down.weight", F, D);
        vec(p + "ff2_down.bias", D, 0.1f);
        norm(p + "norm_post", D);
    }
    // Takes the captured layers side by side: 2 * 16 = 32 values in, P = 16 out.
    mat("prj.layer_projector.weight", L * D, P);
    vec("prj.layer_projector.bias", P, 0.1f);
    norm("prj.out_norm", P);
    mat("prj.out_linear.weight", P, D);
    vec("prj.out_linear.bias", D, 0.1f);
    // Has block / downsample = 2 rows, while the position table below has one for each of the 4
    // places in a block.
    f.add("prj.query", {P, d.block / d.downsample, 1}, GGML_TYPE_F32, rnd(size_t(P * (d.block / d.downsample)), 0.5f));
    f.add("prj.window_positions", {P, d.block, 1}, GGML_TYPE_F32, rnd(size_t(P * d.block), 0.5f));
    // One norm for each captured layer, of the encoder's width D and not of P.
    for (int64_t i = 0; i < L; ++i) norm("prj.layer_norms." + std::to_string(i), D);
    for (int i = 0; i < d.prj_layers; ++i) {
        const std::string p = "prj.blocks." + std::to_string(i) + ".";
        norm(p + "norm_attn", P);
        // Keys and values are P wide too, since the layer projector has already brought the
        // encoder states to that width.
        for (const char *n : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) {
            mat(p + n + ".weight", P, P);
            vec(p + n + ".bias", P, 0.1f);
        }
        norm(p + "norm_ffn", P);
        mat(p + "ffn_fc1.weight", P, P * d.prj_ratio);
        vec(p + "ffn_fc1.bias", P * d.prj_ratio, 0.1f);
        mat(p + "ffn_fc2.weight", P * d.prj_ratio, P);
        vec(p + "ffn_fc2.bias", P, 0.1f);
    }
    // Hq = 2 * 8 = 16 but Hk = 1 * 8 = 8: with fewer key and value heads, each of those heads
    // serves several query heads.
    const int64_t Hq = int64_t(d.dec_heads) * d.dec_head_dim, Hk = int64_t(d.dec_kv_heads) * d.dec_head_dim;
    // Also the output head: no separate dec.output tensor is added.
    mat("dec.token_embd.weight", D, vocab());
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        // Gains without a bias, as RMS normalisation has no offset.
        vec(p + "norm_attn.weight", D, 0.2f, 1.0f);
        vec(p + "norm_ffn.weight", D, 0.2f, 1.0f);
        mat(p + "attn.q.weight", D, Hq);
        mat(p + "attn.k.weight", D, Hk);
        mat(p + "attn.v.weight", D, Hk);
        mat(p + "attn.o.weight", Hq, D);
        mat(p + "ffn.gate.weight", D, d.dec_ff);
        mat(p + "ffn.up.weight", D, d.dec_ff);
        mat(p + "ffn.down.weight", d.dec_ff, D);
    }
    vec("dec.output_norm.weight", D, 0.2f, 1.0f);
}

}  // namespace granite_nar_test
