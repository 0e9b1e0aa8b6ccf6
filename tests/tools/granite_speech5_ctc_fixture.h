// Granite Speech 5 CTC model files for tests: the keys, a small vocabulary
// with the blank last and every tensor of a narrow encoder, random weights.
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

namespace granite5_ctc_test {

// Sizes read by both set_keys() and fill_model(). heads * head_dim is 16, equal to hidden by
// default, but the two are independent: the attention matrices map between them.
struct Dims {
    int layers = 2, hidden = 16, heads = 2, head_dim = 8, intermediate = 32, expansion = 2, kernel = 3;
    int context = 4, max_pos = 4, self_cond = 1;
    std::vector<int32_t> subsample = {0};
    int num_mels = 8, n_fft = 128, win_length = 100, hop_length = 40;
    bool deltas = true;
    // Mel bins, doubled by the deltas and doubled again by frame stacking: 8 * 2 * 2 = 32, or 16
    // without deltas. The last factor must agree with the stack_factor of 2 in set_keys().
    int input_dim() const { return num_mels * (deltas ? 2 : 1) * 2; }
};

// The blank is a piece of its own here, so classes() is the plain count, 7, and blank() is 6. It
// has to stay last, because blank() is derived from the count.
inline std::vector<std::string> pieces() {
    const std::string w = vellicor::fixtures::kWordStart;
    return {"<unk>", w + "a", w + "b", "c", "d", w + "ef", "<blank>"};
}
inline int classes() { return int(pieces().size()); }
inline int blank() { return classes() - 1; }

using File = vellicor::fixtures::ModelWriter;

// Writes the metadata for the shapes that fill_model() produces from the same Dims.
inline void set_keys(gguf_context *k, const Dims &d) {
    gguf_set_val_str(k, "general.architecture", "granite_speech5_ctc");
    const std::string e = "stt.granite5_ctc.encoder.";
    const std::pair<const char *, int> enc[] = {{"n_layers", d.layers},
                                                {"hidden", d.hidden},
                                                {"n_heads", d.heads},
                                                {"head_dim", d.head_dim},
                                                {"intermediate", d.intermediate},
                                                {"input_dim", d.input_dim()},
                                                {"output_dim", classes()},
                                                {"conv_kernel_size", d.kernel},
                                                {"conv_expansion", d.expansion},
                                                {"context_size", d.context},
                                                {"max_pos_emb", d.max_pos},
                                                {"self_cond_layer", d.self_cond}};
    // The table holds short names, and the prefix is added here. The joined string lives until the
    // call ends, which is enough because gguf copies the key.
    for (const auto &[key, v] : enc) gguf_set_val_u32(k, (e + key).c_str(), uint32_t(v));
    // An empty list leaves the key out instead of storing an array of no elements.
    if (!d.subsample.empty())
        gguf_set_arr_data(k, (e + "subsample_layers").c_str(), GGUF_TYPE_INT32, d.subsample.data(), d.subsample.size());
    gguf_set_val_u32(k, "stt.granite5_ctc.blank_id", uint32_t(blank()));
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    const std::pair<const char *, int> fe[] = {
        {"stt.frontend.sample_rate", 16000},       {"stt.frontend.num_mels", d.num_mels},
        {"stt.frontend.n_fft", d.n_fft},           {"stt.frontend.win_length", d.win_length},
        {"stt.frontend.hop_length", d.hop_length}, {"stt.frontend.delta_win_length", 3},
        {"stt.frontend.stack_factor", 2}};
    for (const auto &[key, v] : fe) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.frontend.window", "hann_periodic");
    gguf_set_val_str(k, "stt.frontend.normalize", "per_utterance");
    gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.logmel_floor_db", -80.0f);
    // The key is written just to switch deltas off. When they are on, nothing is stored, though
    // input_dim() still counts them.
    if (!d.deltas) gguf_set_val_bool(k, "stt.frontend.deltas", false);
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(pieces(), {}, 0, -1));
}

// matrix: the type of the products' weights.
inline void fill_model(File &f, const Dims &d, ggml_type matrix = GGML_TYPE_F32, uint32_t seed = 5) {
    set_keys(f.keys(), d);
    // The fixed seed makes the weights repeatable from run to run.
    std::mt19937 rng(seed);
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) {
        return vellicor::fixtures::uniform_values(rng, n, scale, centre);
    };
    // Q is the attention width over all heads, and In is the channel count inside the convolution
    // module: 16 * 2 = 32 by default.
    const int64_t D = d.hidden, F = d.intermediate, Q = int64_t(d.heads) * d.head_dim,
                  In = int64_t(d.hidden) * d.expansion;
    const int64_t K = d.kernel, V = classes(), bins = d.n_fft / 2 + 1;
    // Row length first, as ggml orders dimensions. The scale shrinks with the input width, so that
    // the size of the products doesn't grow with it.
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add(name, {in, out}, matrix, rnd(size_t(in * out), 1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    mat("enc.input_linear.weight", d.input_dim(), D);
    vec("enc.input_linear.bias", D, 0.1f);
    // These two have mirrored shapes: one maps the hidden state to the 7 classes, the other maps
    // class scores back to the hidden width.
    mat("enc.ctc_proj.weight", D, V);
    vec("enc.ctc_proj.bias", V, 0.1f);
    mat("enc.ctc_bypass.weight", V, D);
    vec("enc.ctc_bypass.bias", D, 0.1f);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        auto norm = [&](const std::string &name) {
            vec(p + name + ".weight", D, 0.2f, 1.0f);
            vec(p + name + ".bias", D, 0.1f);
        };
        norm("norm_ff1");
        mat(p + "ff1.linear1.weight", D, F);
        vec(p + "ff1.linear1.bias", F, 0.1f);
        mat(p + "ff1.linear2.weight", F, D);
        vec(p + "ff1.linear2.bias", D, 0.1f);
        norm("norm_attn");
        mat(p + "attn.q.weight", D, Q);
        // Keys and values share one matrix, hence 2 * Q outputs.
        mat(p + "attn.kv.weight", D, 2 * Q);
        mat(p + "attn.out.weight", Q, D);
        vec(p + "attn.out.bias", D, 0.1f);
        // One vector per relative distance from -max_pos to max_pos, which makes 9 for a max_pos
        // of 4. It is head_dim long, so the heads share the table.
        f.add(p + "attn.rel_pos_emb.weight", {d.head_dim, 2 * d.max_pos + 1}, GGML_TYPE_F32,
              rnd(size_t(d.head_dim * (2 * d.max_pos + 1)), 0.5f));
        norm("norm_conv");
        // The gated linear unit halves the channels, so 2 * In = 64 outputs leave 32 for the
        // depthwise kernel. The pointwise steps are stored as plain matrices and take the matrix
        // type.
        mat(p + "conv.pointwise1.weight", D, 2 * In);
        vec(p + "conv.pointwise1.bias", 2 * In, 0.1f);
        // One input channel per output channel; this kernel stays F32 for any matrix type.
        f.add(p + "conv.depthwise.weight", {K, 1, In}, GGML_TYPE_F32, rnd(size_t(K * In), 0.5f));
        vec(p + "conv.bn.weight", In, 0.2f, 1.0f);
        vec(p + "conv.bn.bias", In, 0.1f);
        // Batch norm at inference uses stored statistics instead of those of the batch, so they
        // are tensors of the file. The variance is centred on 1, since the norm divides by its
        // square root.
        vec(p + "conv.bn.running_mean", In, 0.1f);
        vec(p + "conv.bn.running_var", In, 0.2f, 1.0f);
        mat(p + "conv.pointwise2.weight", In, D);
        vec(p + "conv.pointwise2.bias", D, 0.1f);
        norm("norm_ff2");
        mat(p + "ff2.linear1.weight", D, F);
        vec(p + "ff2.linear1.bias", F, 0.1f);
        mat(p + "ff2.linear2.weight", F, D);
        vec(p + "ff2.linear2.bias", D, 0.1f);
        norm("norm_out");
    }
    // 128 / 2 + 1 = 65 frequency bins for each of the 8 mel bands, 520 values.
    f.add("frontend.mel_filterbank", {bins, d.num_mels}, GGML_TYPE_F32, rnd(size_t(bins * d.num_mels), 0.01f, 0.01f));
    // A periodic Hann window, in line with the "hann_periodic" key: 0 at index 0 and 1 at index
    // 50. It has win_length values, 100, and isn't padded to n_fft.
    std::vector<float> window(size_t(d.win_length));
    for (int i = 0; i < d.win_length; ++i)
        window[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / d.win_length));
    f.add("frontend.window", {d.win_length}, GGML_TYPE_F32, window);
}

}  // namespace granite5_ctc_test
