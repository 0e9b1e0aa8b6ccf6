// Smart Turn model files for tests: the keys of a clip window of any size
// and the Whisper-style encoder with the pooling head, random weights at
// about one over the root of their fan-in so that neither the pooling nor
// the classifier saturates.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>

#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"
#include "whisper_fixture.h"

namespace smart_turn_test {

using File = vellicor::fixtures::ModelWriter;

// Fills a writer with an end-of-turn classifier whose keys and tensors come from one Dims. In
// fill_model the keys go first, then encoder_dims translates the sizes for the shared Whisper
// fixture, which adds the encoder, and add_head appends the pooling and classifier layers. Encoder
// and head share one generator, so the seed and the sizes together decide the weights.
struct Dims {
    int d_model = 8, heads = 2, ffn = 16, layers = 1;
    int num_mels = 8, n_fft = 64, hop = 32;
    int positions = 25;  // a window of 50 frames: 1,600 samples
    int pool = 8, cls = 8, cls2 = 8;
    float threshold = 0.5f, eps = 1e-5f;
    bool normalize = true;
    // Each encoder position covers two mel frames of hop samples. Computing the clip length here
    // keeps its key in step with positions and hop.
    int max_audio_samples() const { return 2 * positions * hop; }
};

// Every width a multiple of 32, so that any matrix type fits its rows.
inline Dims wide() {
    Dims d;
    d.d_model = 32;
    d.ffn = 64;
    d.layers = 2;
    d.num_mels = 16;
    d.pool = 32;
    d.cls = 32;
    d.cls2 = 32;
    return d;
}

// Fields not assigned here keep the Whisper fixture's own defaults.
inline whisper_test::Dims encoder_dims(const Dims &d) {
    whisper_test::Dims w;
    w.d_model = d.d_model;
    w.heads = d.heads;
    w.ffn = d.ffn;
    w.enc_layers = d.layers;
    w.num_mels = d.num_mels;
    w.n_fft = d.n_fft;
    w.hop = d.hop;
    w.source_positions = d.positions;
    return w;
}

inline void set_keys(gguf_context *k, const Dims &d) {
    gguf_set_val_str(k, "general.architecture", "smart_turn");
    // The mel count is written under both the encoder and the front end, and n_fft serves as the
    // window length too; each pair must stay equal.
    const std::pair<const char *, int> u32s[] = {
        {"stt.smart_turn.encoder.n_layers", d.layers},
        {"stt.smart_turn.encoder.d_model", d.d_model},
        {"stt.smart_turn.encoder.n_heads", d.heads},
        {"stt.smart_turn.encoder.ffn_dim", d.ffn},
        {"stt.smart_turn.encoder.num_mel_bins", d.num_mels},
        {"stt.smart_turn.encoder.max_source_positions", d.positions},
        {"stt.smart_turn.max_audio_samples", d.max_audio_samples()},
        {"stt.frontend.num_mels", d.num_mels},
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", d.n_fft},
        {"stt.frontend.win_length", d.n_fft},
        {"stt.frontend.hop_length", d.hop},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.smart_turn.encoder.activation", "gelu");
    gguf_set_val_f32(k, "stt.smart_turn.threshold", d.threshold);
    gguf_set_val_bool(k, "stt.smart_turn.waveform_normalize", d.normalize);
    gguf_set_val_f32(k, "stt.smart_turn.waveform_normalize_eps", d.eps);
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "whisper_logmel");
}

// The head's twelve tensors, matrices in `matrix`.
inline void add_head(File &f, const Dims &d, ggml_type matrix, std::mt19937 &rng) {
    // Each of these is the row length of some matrix below, so a block-quantised type needs all
    // four to be whole blocks. The default 8 does not fill a block of 32; wide() does.
    const int64_t D = d.d_model, C = d.pool, K = d.cls, E = d.cls2;
    const auto fan = [](int64_t n) { return 1.0f / std::sqrt(float(n)); };
    f.add_random("head.pool.0.weight", {D, C}, matrix, fan(D), rng);
    f.add_random("head.pool.0.bias", {C}, GGML_TYPE_F32, 0.1f, rng);
    // One score per frame. At the default width the scale is 4 / sqrt(8), about 1.41, so the
    // scores spread wider than with the plain fan-in scale.
    f.add_random("head.pool.2.weight", {C, 1}, matrix, 4.0f * fan(C), rng);
    f.add_random("head.pool.2.bias", {1}, GGML_TYPE_F32, 0.1f, rng);
    // Takes D inputs, not C: pooling weighs the encoder's frames but keeps their width.
    f.add_random("head.cls.0.weight", {D, K}, matrix, fan(D), rng);
    f.add_random("head.cls.0.bias", {K}, GGML_TYPE_F32, 0.1f, rng);
    std::vector<float> gain = whisper_test::random_values(size_t(K), 0.1f, rng);
    // Moves the gains close to one, so that this layer passes its input on at about the same size
    // instead of shrinking it to a tenth.
    for (float &g : gain) g += 1.0f;
    f.add("head.cls.1.weight", {K}, GGML_TYPE_F32, gain);
    f.add_random("head.cls.1.bias", {K}, GGML_TYPE_F32, 0.1f, rng);
    f.add_random("head.cls.4.weight", {K, E}, matrix, fan(K), rng);
    f.add_random("head.cls.4.bias", {E}, GGML_TYPE_F32, 0.1f, rng);
    f.add_random("head.cls.6.weight", {E, 1}, matrix, 8.0f * fan(E), rng);
    f.add_random("head.cls.6.bias", {1}, GGML_TYPE_F32, 0.1f, rng);
}

inline void fill_model(File &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    set_keys(f.keys(), d);
    // Used for the encoder first and the head after it, so a change to the encoder's tensors can
    // alter the head's values too.
    std::mt19937 rng(seed);
    whisper_test::fill_encoder(f, encoder_dims(d), matrix, conv, rng);
    add_head(f, d, matrix, rng);
}

}  // namespace smart_turn_test
