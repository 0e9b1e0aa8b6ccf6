// Silero voice-activity model files for tests: the GGUF keys and tensors of
// any geometry, and the legacy ggml file of the fixed one, its records built
// from the same tensors so that a test may reorder, repeat, drop or reshape
// them before they are written.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "gguf_fixture.h"
#include "model_writer.h"

namespace silero_vad_test {

using File = vellicor::fixtures::ModelWriter;

// Builds seeded random voice-activity models and writes them either as GGUF or as a legacy byte
// stream. One Dims feeds both set_keys and add_tensors, so the metadata and the tensor shapes
// agree; fill_model runs the two on a writer. For the legacy form, legacy_records looks the
// finished tensors up by name in that writer, so the writer must be filled first, and legacy_bin
// turns the records into bytes. The geometry in legacy_bin is constant, so that path goes with the
// default Dims only.
struct Dims {
    // With the default sizes a window is 64 + 512 + 64 = 640 samples, which gives (640 - 256) /
    // 128 + 1 = 4 STFT frames.
    int n_fft = 256, hop = 128, frame = 512, context = 64, reflect = 64;
    // Convolution i maps channels[i] to channels[i + 1], so four layers need five entries. The
    // first must equal n_fft / 2 + 1 (256 gives 129, tiny's 16 gives 9), and the last is the
    // LSTM's input width.
    std::vector<int32_t> channels = {129, 128, 64, 64, 128};
    // One stride per convolution; strides reach the keys but change no tensor shape.
    std::vector<int32_t> strides = {1, 2, 2, 1};
    int hidden = 128;
};

// Windows of 48 samples, five STFT frames of 16, steps 5, 3, 2, 1, 1.
inline Dims tiny() {
    Dims d;
    d.n_fft = 16;
    d.hop = 8;
    d.frame = 32;
    d.context = 8;
    d.reflect = 8;
    d.channels = {9, 8, 8, 8, 8};
    d.strides = {2, 2, 2, 1};
    d.hidden = 8;
    return d;
}

inline void set_keys(gguf_context *k, const Dims &d) {
    const std::pair<const char *, int> u32s[] = {
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", d.n_fft},
        {"stt.frontend.hop_length", d.hop},
        {"stt.vad.frame_samples", d.frame},
        {"stt.silero_vad.context_samples", d.context},
        {"stt.silero_vad.reflect_pad", d.reflect},
        {"stt.silero_vad.lstm_hidden", d.hidden},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_arr_data(k, "stt.silero_vad.encoder_channels", GGUF_TYPE_INT32, d.channels.data(), d.channels.size());
    gguf_set_arr_data(k, "stt.silero_vad.encoder_strides", GGUF_TYPE_INT32, d.strides.data(), d.strides.size());
}

// Weights at about one over the root of their fan-in, so that the gates
// neither saturate nor vanish.
inline void add_tensors(File &f, const Dims &d, uint32_t seed, ggml_type type = GGML_TYPE_F32) {
    // The one generator goes through every call below, so adding or moving a tensor can change the
    // values of those after it.
    std::mt19937 rng(seed);
    const int64_t bins = d.n_fft / 2 + 1, H = d.hidden;
    // ggml puts the row length first: two rows per frequency bin, so the defaults give 258 rows of
    // 256.
    f.add_random("frontend.stft_basis", {d.n_fft, 2 * bins}, type, 1.0f / std::sqrt(float(d.n_fft)), rng);
    for (int i = 0; i < 4; ++i) {
        const int64_t ci = d.channels[size_t(i)], co = d.channels[size_t(i) + 1];
        // A kernel of width 3 over ci channels has a fan-in of 3 * ci; for the first layer that is
        // 387, a scale of about 0.076.
        const float s = 1.5f / std::sqrt(float(3 * ci));
        f.add_random("enc." + std::to_string(i) + ".conv.weight", {3, ci, co}, type, s, rng);
        f.add_random("enc." + std::to_string(i) + ".conv.bias", {co}, type, 0.1f, rng);
    }
    const float s = 1.0f / std::sqrt(float(H));
    // The four LSTM gates are stacked in one matrix, hence 4 * H rows: 512 for a hidden size of
    // 128.
    f.add_random("lstm.weight_ih", {d.channels[4], 4 * H}, type, 1.0f / std::sqrt(float(d.channels[4])), rng);
    f.add_random("lstm.weight_hh", {H, 4 * H}, type, s, rng);
    f.add_random("lstm.bias_ih", {4 * H}, type, 0.2f, rng);
    f.add_random("lstm.bias_hh", {4 * H}, type, 0.2f, rng);
    f.add_random("head.weight", {H}, type, 2.0f * s, rng);
    f.add_random("head.bias", {1}, type, 0.3f, rng);
}

inline void fill_model(File &f, const Dims &d, uint32_t seed) {
    gguf_set_val_str(f.keys(), "general.architecture", "silero_vad");
    set_keys(f.keys(), d);
    add_tensors(f, d, seed);
}

// One tensor record of a legacy file.
struct LegacyRecord {
    std::string name;
    // Written as they stand, without a check against the number of values, so a test can make the
    // two disagree.
    std::vector<uint32_t> dims;
    uint32_t type = 0;  // 0 float32, 1 half
    // Kept as floats whatever the type; legacy_bin converts them to halves on writing.
    std::vector<float> values;
};

// The fifteen records of the fixed geometry, in the format's table order,
// from a model of the default Dims.
inline std::vector<LegacyRecord> legacy_records(File &f) {
    const std::pair<const char *, const char *> names[] = {
        {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight"},
        {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias"},
        {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight"},
        {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias"},
        {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight"},
        {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias"},
        {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight"},
        {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias"},
        {"_model.decoder.rnn.weight_ih", "lstm.weight_ih"},
        {"_model.decoder.rnn.weight_hh", "lstm.weight_hh"},
        {"_model.decoder.rnn.bias_ih", "lstm.bias_ih"},
        {"_model.decoder.rnn.bias_hh", "lstm.bias_hh"},
        {"_model.decoder.decoder.2.weight", "head.weight"},
        {"_model.decoder.decoder.2.bias", "head.bias"},
        {"_model.stft.forward_basis_buffer", "frontend.stft_basis"},
    };
    std::vector<LegacyRecord> out;
    for (const auto &[legacy, tensor] : names) {
        // The result is dereferenced at once, so every name in the table must already be in f.
        const vellicor::fixtures::WriterTensor &t = *f.find(tensor);
        LegacyRecord r{legacy, {}, 0, t.values};
        if (std::string(tensor) == "frontend.stft_basis") {
            // The legacy layout has a middle dimension of 1: {256, 258} becomes {256, 1, 258},
            // with the same number of values.
            r.dims = {uint32_t(t.shape[0]), 1, uint32_t(t.shape[1])};
        } else if (std::string(tensor) != "head.bias") {
            // head.bias is left out here, so its record has zero dimensions but still carries its
            // one value.
            for (int64_t d : t.shape) r.dims.push_back(uint32_t(d));
        }
        out.push_back(std::move(r));
    }
    return out;
}

struct LegacyHeader {
    uint32_t major = 6, minor = 2, patch = 0;
};

// The file: magic, tag, version, the nineteen geometry values, the records.
inline vellicor::fixtures::Bytes legacy_bin(const std::vector<LegacyRecord> &records, const LegacyHeader &h = {}) {
    vellicor::fixtures::Bytes b;
    auto u32 = [&](uint32_t v) {
        // Lowest byte first on any host: 0x67676d6c goes out as 6c 6d 67 67.
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    auto text = [&](const std::string &s) { b.insert(b.end(), s.begin(), s.end()); };
    u32(0x67676d6c);
    // The length of the tag that follows; change both together.
    u32(10);
    text("silero-16k");
    u32(h.major);
    u32(h.minor);
    u32(h.patch);
    // Not derived from the records: a reshaped or dropped record leaves these values unchanged.
    for (uint32_t v : {512u, 64u, 4u, 129u, 128u, 3u, 128u, 64u, 3u, 64u, 64u, 3u, 64u, 128u, 3u, 128u, 128u, 128u, 1u})
        u32(v);
    for (const LegacyRecord &r : records) {
        // No value count is stored, so a reader has to work it out from the dimensions.
        u32(uint32_t(r.dims.size()));
        u32(uint32_t(r.name.size()));
        u32(r.type);
        for (uint32_t d : r.dims) u32(d);
        text(r.name);
        for (float v : r.values) {
            if (r.type == 0) {
                uint32_t bits;
                // Copies the bit pattern rather than converting the number: 1.0f becomes
                // 0x3f800000.
                std::memcpy(&bits, &v, 4);
                u32(bits);
            } else {
                // Any type other than 0 is written in two bytes a value, low byte first: 1.0 is
                // 0x3c00, stored as 00 3c.
                const ggml_fp16_t x = ggml_fp32_to_fp16(v);
                b.push_back(uint8_t(x & 0xff));
                b.push_back(uint8_t(x >> 8));
            }
        }
    }
    return b;
}

}  // namespace silero_vad_test
