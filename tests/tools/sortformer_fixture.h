// Sortformer model files for tests: a tiny FastConformer encoder (the
// Parakeet fixture's, renamed under the diarizer's prefix), a post-LN
// transformer and the speaker heads, as a file of its own or embedded in a
// Parakeet file.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "fastconformer_fixture.h"
#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"
#include "parakeet_fixture.h"

namespace sortformer_test {

// Fills a writer with a speaker diarizer, alone through fill_model or beside a Parakeet model
// through fill_embedded. Both go through set_keys and add_tensors with the same Dims. The keys
// have the same names in either case; only the tensor names take a prefix, which keeps them apart
// from the host model's. The encoder is built in a scratch writer and copied over renamed, while
// the transformer and heads are added to the target directly.
struct Dims {
    int enc_layers = 1, enc_d_model = 32, enc_heads = 2, enc_d_ff = 64, conv_kernel = 3, channels = 4;
    int num_mels = 16;
    int tf_layers = 2, tf_d_model = 16, tf_heads = 2, tf_d_ff = 32;
    int speakers = 4;
    int frame_hop = 1280;
    int chunk_len = 4, spkcache_len = 8, fifo_len = 4, update_period = 2;
};

using File = vellicor::fixtures::ModelWriter;

// The Sortformer keys (the front end's too unless a Parakeet file already
// carries them).
inline void set_keys(gguf_context *k, const Dims &d, bool frontend) {
    const std::pair<const char *, int> u32s[] = {
        {"stt.sortformer.max_speakers", d.speakers},
        {"stt.sortformer.frame_hop", d.frame_hop},
        {"stt.sortformer.encoder.n_layers", d.enc_layers},
        {"stt.sortformer.encoder.d_model", d.enc_d_model},
        {"stt.sortformer.encoder.n_heads", d.enc_heads},
        {"stt.sortformer.encoder.d_ff", d.enc_d_ff},
        {"stt.sortformer.encoder.conv_kernel", d.conv_kernel},
        {"stt.sortformer.encoder.subsampling_factor", 8},
        {"stt.sortformer.encoder.subsampling_channels", d.channels},
        {"stt.sortformer.encoder.feat_in", d.num_mels},
        {"stt.sortformer.encoder.pos_emb_max_len", 5000},
        {"stt.sortformer.transformer.n_layers", d.tf_layers},
        {"stt.sortformer.transformer.d_model", d.tf_d_model},
        {"stt.sortformer.transformer.n_heads", d.tf_heads},
        {"stt.sortformer.transformer.d_ff", d.tf_d_ff},
        {"stt.sortformer.stream.chunk_len", d.chunk_len},
        {"stt.sortformer.stream.spkcache_len", d.spkcache_len},
        {"stt.sortformer.stream.fifo_len", d.fifo_len},
        {"stt.sortformer.stream.spkcache_update_period", d.update_period},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.sortformer.encoder.conv_norm_type", "batch_norm");
    gguf_set_val_str(k, "stt.sortformer.transformer.activation", "relu");
    // An embedded diarizer shares the host's front end, so the host must have been written with
    // the same mel count.
    if (frontend) vellicor::fixtures::set_mel_frontend(k, d.num_mels);
}

// The tensors, every name preceded by prefix.
inline void add_tensors(File &f, const Dims &d, const std::string &prefix, uint32_t seed,
                        ggml_type matrix = GGML_TYPE_F32) {
    vellicor::fixtures::FastConformerShape shape;
    shape.layers = d.enc_layers;
    shape.d_model = d.enc_d_model;
    shape.heads = d.enc_heads;
    shape.d_ff = d.enc_d_ff;
    shape.conv_kernel = d.conv_kernel;
    shape.channels = d.channels;
    // Taken from the Parakeet helper, so that the projection's width follows the same subsampling
    // rule as that fixture.
    shape.subsampled_mels = int(parakeet_test::subsampled_mels(d.num_mels, false));
    // The pre-encode projection's rows (channels x subsampled mels) must hold
    // whole blocks of a quantised type; a tiny encoder keeps F16 then.
    const int64_t pre_row = int64_t(shape.channels) * shape.subsampled_mels;
    // F32 and F16 have a block size of 1 and always pass. A row of 4 channels by 2 mels, say, is 8
    // values and cannot fill a block of 32, so the whole encoder falls back to F16; the
    // transformer and heads below still use matrix.
    const ggml_type enc_matrix = pre_row % ggml_blck_size(matrix) == 0 ? matrix : GGML_TYPE_F16;
    // A separate writer, because the shared builder gives names without a prefix; they are changed
    // in the copy below.
    File enc;
    enc.exact = f.exact;
    std::mt19937 enc_rng(seed);
    vellicor::fixtures::add_fastconformer_encoder(enc, shape, enc_matrix, GGML_TYPE_F32, enc_rng);
    for (const auto &t : enc.tensors()) {
        // Appends without clearing, so tensors already in f, such as a host model's, stay.
        f.tensors().push_back(t);
        f.tensors().back().name = prefix + t.name;
    }
    // A second stream, so the values below do not depend on how many numbers the encoder drew.
    std::mt19937 rng(seed + 1);
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) {
        return vellicor::fixtures::uniform_values(rng, n, scale, centre);
    };
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        // Row length first, then rows; the scale is one over the root of the inputs, 0.25 for 16.
        f.add(prefix + name, {in, out}, matrix, rnd(size_t(in * out), 1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(prefix + name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    const int64_t E = d.enc_d_model, D = d.tf_d_model, F = d.tf_d_ff, S = d.speakers;
    // Bridges the two widths, 32 to 16 by default.
    mat("diar.encoder_proj.weight", E, D);
    vec("diar.encoder_proj.bias", D, 0.1f);
    for (int i = 0; i < d.tf_layers; ++i) {
        const std::string b = "tf.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_1", "norm_2"}) {
            // Normalisation gains are centred on one, unlike the other weights, so that the layer
            // does not scale its input towards zero.
            vec(b + n + ".weight", D, 0.2f, 1.0f);
            vec(b + n + ".bias", D, 0.1f);
        }
        // All four are D by D whatever the head count, which appears only in the keys.
        for (const char *a : {"q", "k", "v", "out"}) {
            mat(b + "attn." + a + ".weight", D, D);
            vec(b + "attn." + a + ".bias", D, 0.1f);
        }
        mat(b + "ff.in.weight", D, F);
        vec(b + "ff.in.bias", F, 0.1f);
        mat(b + "ff.out.weight", F, D);
        vec(b + "ff.out.bias", D, 0.1f);
    }
    mat("diar.fc1.weight", D, D);
    vec("diar.fc1.bias", D, 0.1f);
    mat("diar.single_spk_head.weight", D, S);
    vec("diar.single_spk_head.bias", S, 0.3f);
    // Takes 2 * 16 = 32 inputs where the single-speaker head takes 16; both give one output per
    // speaker.
    mat("diar.spk_head.weight", 2 * D, S);
    vec("diar.spk_head.bias", S, 0.1f);
}

inline void fill_model(File &f, const Dims &d, uint32_t seed, ggml_type matrix = GGML_TYPE_F32) {
    gguf_set_val_str(f.keys(), "general.architecture", "sortformer");
    set_keys(f.keys(), d, true);
    add_tensors(f, d, "", seed, matrix);
}

// A Parakeet CTC file with the diarizer under prefix (empty: the default).
inline void fill_embedded(File &f, const Dims &d, const std::string &prefix, uint32_t seed) {
    parakeet_test::Dims pd;
    // Must match the diarizer's, as the front end is written once, by the Parakeet fixture.
    pd.num_mels = d.num_mels;
    pd.head = parakeet_test::kCtc;
    // The offset keeps the host's seed apart from seed and seed + 1, which add_tensors uses.
    parakeet_test::fill_model(f, pd, GGML_TYPE_F32, GGML_TYPE_F32, seed + 7);
    gguf_set_val_bool(f.keys(), "stt.parakeet.diarizer.embedded", true);
    // With an empty prefix the key is left out altogether, and the tensors go under "sortformer.",
    // which a reader must then assume.
    if (!prefix.empty()) gguf_set_val_str(f.keys(), "stt.parakeet.diarizer.tensor_prefix", prefix.c_str());
    set_keys(f.keys(), d, false);
    add_tensors(f, d, prefix.empty() ? "sortformer." : prefix, seed);
}

}  // namespace sortformer_test
