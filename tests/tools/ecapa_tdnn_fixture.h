// ECAPA-TDNN model files for tests: the keys, three labels with aliases and
// every tensor of a narrow network with random weights.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"

namespace ecapa_tdnn_test {

// Builds a narrow ECAPA-TDNN model inside a ModelWriter. fill_model writes the metadata through
// set_keys and then the tensors, and both read the same Dims, so key values and tensor shapes
// change together. One generator, started from the caller's seed, is handed to each add_random
// call in turn, so moving or inserting a call can change the values of the tensors after it.
// wide() gives sizes for block-quantized matrix types, while the defaults keep the network as
// small as possible for its eight-way channel split.
struct Dims {
    int channels = 8, num_mels = 16;
    // Entry 0 sizes the kernel of blk.0 and entries 1 to 3 those of the res2 convolutions in blk.1
    // to blk.3. Entry 4 reaches only the keys, since the mfa weights have no kernel axis.
    int kernels[5] = {5, 3, 3, 3, 1};
    // Dilation does not change a tensor's shape, so these values go only into the keys.
    int dilations[5] = {1, 2, 3, 4, 1};
    int se = 4, attention = 8, embedding = 8, hidden = 8;
    int n_fft = 400, win_length = 400, hop_length = 160;
    float asp_eps = 1e-12f, slope = 0.01f;
    // The number of codes is also N, the output width of cls.out. Names pair with codes by
    // position, so extend both lists together.
    std::vector<std::string> codes = {"en", "de", "fr"};
    std::vector<std::string> names = {"English", "German", "French"};
    std::vector<std::string> aliases = {"eng=en", "deu=de"};
};

// Every width a multiple of 32, so that any matrix type fits its rows.
inline Dims wide() {
    Dims d;
    // The matrix rows become C = 32, S = 32, M = 96, A = 32, 2M = 192, E = 64 and H = 128 long. W
    // is only 4, but the res2 kernels use the conv type, and N counts rows rather than setting
    // their length.
    d.channels = 32;
    d.num_mels = 32;
    d.se = 32;
    d.attention = 32;
    d.embedding = 64;
    d.hidden = 128;
    return d;
}

using File = vellicor::fixtures::ModelWriter;

inline void set_strings(gguf_context *k, const char *key, const std::vector<std::string> &v) {
    // Borrows the character buffers of v, so v must stay unchanged until gguf has copied the
    // strings in the call below.
    std::vector<const char *> p;
    for (const std::string &s : v) p.push_back(s.c_str());
    gguf_set_arr_str(k, key, p.data(), int(p.size()));
}

inline void set_keys(gguf_context *k, const Dims &d) {
    gguf_set_val_str(k, "general.architecture", "ecapa_tdnn");
    const std::pair<const char *, int> u32s[] = {
        {"stt.frontend.sample_rate", 16000},           {"stt.frontend.n_fft", d.n_fft},
        {"stt.frontend.hop_length", d.hop_length},     {"stt.frontend.win_length", d.win_length},
        {"stt.frontend.num_mels", d.num_mels},         {"stt.ecapa_tdnn.res2net_scale", 8},
        {"stt.ecapa_tdnn.se_channels", d.se},          {"stt.ecapa_tdnn.attention_channels", d.attention},
        {"stt.ecapa_tdnn.embedding_dim", d.embedding}, {"stt.ecapa_tdnn.classifier_hidden", d.hidden}};
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.frontend.window", "hamming_periodic");
    gguf_set_val_str(k, "stt.frontend.pad_mode", "constant");
    gguf_set_val_str(k, "stt.frontend.normalize", "sentence_mean");
    gguf_set_val_f32(k, "stt.frontend.log_clamp_min", 1e-10f);
    gguf_set_val_f32(k, "stt.frontend.top_db", 80.0f);
    // The last entry is the M = 3 * C of fill_model, the width of the three blocks' outputs
    // joined: 24 for 8 channels.
    const int32_t channels[5] = {d.channels, d.channels, d.channels, d.channels, 3 * d.channels};
    gguf_set_arr_data(k, "stt.ecapa_tdnn.channels", GGUF_TYPE_INT32, channels, 5);
    gguf_set_arr_data(k, "stt.ecapa_tdnn.kernel_sizes", GGUF_TYPE_INT32, d.kernels, 5);
    gguf_set_arr_data(k, "stt.ecapa_tdnn.dilations", GGUF_TYPE_INT32, d.dilations, 5);
    gguf_set_val_f32(k, "stt.ecapa_tdnn.asp_eps", d.asp_eps);
    gguf_set_val_f32(k, "stt.ecapa_tdnn.classifier_leaky_slope", d.slope);
    set_strings(k, "stt.langid.labels.codes", d.codes);
    set_strings(k, "stt.langid.labels.names", d.names);
    // With no aliases the key is left out instead of being written as an empty array.
    if (!d.aliases.empty()) set_strings(k, "stt.langid.labels.aliases", d.aliases);
}

// matrix: the type of the matrix weights; conv: that of the convolution
// kernels (F32 or F16).
inline void fill_model(File &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    std::mt19937 rng(seed);
    set_keys(f.keys(), d);
    // The 8 in W repeats the res2net_scale key, so channels must be a multiple of 8; the default
    // of 8 gives groups one channel wide.
    const int64_t F = d.num_mels, C = d.channels, W = C / 8, M = 3 * C, A = d.attention, S = d.se;
    const int64_t E = d.embedding, H = d.hidden, N = int64_t(d.codes.size());
    auto vec = [&](const std::string &name, int64_t n, float centre, float scale) {
        f.add_random(name, {n}, GGML_TYPE_F32, scale, rng, centre);
    };
    // Adds a layer together with its batch norm. The shape lists input width, output width and,
    // for convolutions, kernel length; width must equal the second of these, because the bias,
    // scale and shift hold one value per output channel. Scales centre on 1 and shifts on 0, which
    // keeps the norm near identity.
    auto unit = [&](const std::string &p, const char *weight, const char *bias, std::vector<int64_t> shape,
                    ggml_type type, int64_t width, float scale) {
        f.add_random(p + weight, std::move(shape), type, scale, rng);
        vec(p + bias, width, 0.0f, 0.1f);
        vec(p + ".bn.scale", width, 1.0f, 0.2f);
        vec(p + ".bn.shift", width, 0.0f, 0.1f);
    };
    f.add_random("frontend.mel_filterbank", {d.n_fft / 2 + 1, F}, GGML_TYPE_F32, 0.01f, rng, 0.01f);
    unit("blk.0", ".conv.weight", ".conv.bias", {F, C, d.kernels[0]}, conv, C, 0.1f);
    for (int b = 1; b <= 3; ++b) {
        const std::string p = "blk." + std::to_string(b);
        const float sc = 1.0f / float(C);
        // The spread falls with the square root of the input width, so sums over C inputs keep a
        // similar size: about 0.71 for 8 channels, 0.35 for 32.
        unit(p + ".tdnn1", ".weight", ".bias", {C, C}, matrix, C, 2.0f * std::sqrt(sc));
        // Res2Net passes the first of its eight groups through without a convolution, which leaves
        // seven.
        for (int j = 0; j < 7; ++j) {
            unit(p + ".res2." + std::to_string(j), ".conv.weight", ".conv.bias", {W, W, d.kernels[b]}, conv, W, 0.5f);
        }
        unit(p + ".tdnn2", ".weight", ".bias", {C, C}, matrix, C, 2.0f * std::sqrt(sc));
        f.add_random(p + ".se.c1.weight", {C, S}, matrix, 0.5f, rng);
        vec(p + ".se.c1.bias", S, 0.0f, 0.1f);
        f.add_random(p + ".se.c2.weight", {S, C}, matrix, 0.5f, rng);
        vec(p + ".se.c2.bias", C, 0.0f, 0.1f);
    }
    // Summing the products of three {C, M} matrices equals one {3C, M} matrix applied to the
    // joined block outputs, hence a single bias and norm for the three. The asp.tdnn weights below
    // are split in the same way.
    for (int b = 1; b <= 3; ++b) f.add_random("mfa.w" + std::to_string(b) + ".weight", {C, M}, matrix, 0.3f, rng);
    vec("mfa.bias", M, 0.0f, 0.1f);
    vec("mfa.bn.scale", M, 1.0f, 0.2f);
    vec("mfa.bn.shift", M, 0.0f, 0.1f);
    for (const char *w : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"})
        f.add_random(w, {M, A}, matrix, 0.2f, rng);
    vec("asp.tdnn.bias", A, 0.0f, 0.1f);
    vec("asp.tdnn.bn.scale", A, 1.0f, 0.2f);
    vec("asp.tdnn.bn.shift", A, 0.0f, 0.1f);
    f.add_random("asp.attn.weight", {A, M}, matrix, 0.5f, rng);
    vec("asp.attn.bias", M, 0.0f, 1.0f);
    // Attentive statistics pooling yields a mean and a deviation per channel, so the input is 2 *
    // M wide: 48 with the defaults.
    f.add_random("fc.weight", {2 * M, E}, matrix, 0.2f, rng);
    vec("fc.bias", E, 0.0f, 0.1f);
    f.add_random("cls.l1.weight", {E, H}, matrix, 0.4f, rng);
    vec("cls.l1.bias", H, 0.0f, 0.1f);
    f.add_random("cls.out.weight", {H, N}, matrix, 0.4f, rng);
    vec("cls.out.bias", N, 0.0f, 0.1f);
}

}  // namespace ecapa_tdnn_test
