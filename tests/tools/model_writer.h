// The model-file writer every family's fixture builds on: typed keys and
// tensors with data, any number of tensors, written a tensor at a time. Each
// tensor keeps its values as the file holds them (rounded through its type),
// so that a reference computed from them sees what the engine sees. Fills:
// seeded random values, zeros and one-hot rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace vellicor::fixtures {

// The matrix types the families accept; the K types need rows of 256.
inline const std::vector<ggml_type> &matrix_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return t;
}

// True for the types the writer stores values in; a tensor of any other type
// (integers, F64, the types ggml cannot quantise without an importance
// matrix) is written as zero bytes, as hostile files hold them.
inline bool holds_values(ggml_type type) {
    const std::vector<ggml_type> &m = matrix_types();
    return std::find(m.begin(), m.end(), type) != m.end();
}

// v (rows of `row`) in the bytes of `type`, and those bytes read back.
// A row must hold whole blocks of the type: ggml's quantiser would write past the
// row's bytes otherwise.
inline std::vector<uint8_t> encode_rows(ggml_type type, const std::vector<float> &v, int64_t row) {
    if (row > 0 && row % ggml_blck_size(type) != 0)
        throw std::invalid_argument(std::string("model writer: a row of ") + std::to_string(row) +
                                    " values is no whole number of " + ggml_type_name(type) + " blocks");
    const int64_t rows = row > 0 ? int64_t(v.size()) / row : 0;
    std::vector<uint8_t> q(ggml_row_size(type, row) * size_t(rows));
    if (type == GGML_TYPE_F32) {
        std::memcpy(q.data(), v.data(), q.size());
    } else if (rows > 0 && holds_values(type)) {
        ggml_quantize_chunk(type, v.data(), q.data(), 0, rows, row, nullptr);
    }
    return q;
}
inline std::vector<float> decode_rows(ggml_type type, const std::vector<uint8_t> &q, size_t n) {
    std::vector<float> out(n);
    if (type == GGML_TYPE_F32) {
        std::memcpy(out.data(), q.data(), n * sizeof(float));
    } else if (holds_values(type)) {
        ggml_get_type_traits(type)->to_float(q.data(), out.data(), int64_t(n));
    }
    return out;
}

// The values v (rows of `row`) as a tensor of `type` holds them.
inline std::vector<float> round_trip(ggml_type type, const std::vector<float> &v, int64_t row) {
    if (type == GGML_TYPE_F32 || row <= 0) return v;
    return decode_rows(type, encode_rows(type, v, row), v.size());
}

// The stt.frontend.* keys of a 16 kHz log-mel front end (FFT 512, window 400,
// hop 160, Hann, per-feature normalisation, pre-emphasis 0.97, 0-8000 Hz).
inline void set_mel_frontend(gguf_context *k, int num_mels) {
    const std::pair<const char *, int> u32s[] = {{"stt.frontend.num_mels", num_mels},
                                                 {"stt.frontend.sample_rate", 16000},
                                                 {"stt.frontend.n_fft", 512},
                                                 {"stt.frontend.win_length", 400},
                                                 {"stt.frontend.hop_length", 160}};
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "per_feature");
    gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.pre_emphasis", 0.97f);
    gguf_set_val_f32(k, "stt.frontend.f_min", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.f_max", 8000.0f);
}

struct WriterTensor {
    std::string name;
    std::vector<int64_t> shape;
    ggml_type type = GGML_TYPE_F32;
    std::vector<float> values;
    // The bytes the values came from: quantising rounded values again need
    // not give the same blocks (the K types), so the file gets these.
    std::vector<uint8_t> bytes;
};

class ModelWriter {
public:
    ModelWriter() : keys_(gguf_init_empty()) {}
    ~ModelWriter() { gguf_free(keys_); }
    ModelWriter(const ModelWriter &) = delete;
    ModelWriter &operator=(const ModelWriter &) = delete;

    // Another writer's keys and tensors: a model filled once and changed many ways costs one fill.
    void copy_from(const ModelWriter &other) {
        gguf_free(keys_);
        keys_ = gguf_init_empty();
        gguf_set_kv(keys_, other.keys_);
        tensors_ = other.tensors_;
        exact = other.exact;
    }

    // Off: values are kept as given and only rounded when written (large
    // files, where the rounding would cost more than the test).
    bool exact = true;
    // Off: a quantised tensor keeps only its bytes, its values dropped as it
    // is added (models of billions of weights; its values cannot be read).
    bool keep_values = true;

    gguf_context *keys() { return keys_; }
    std::vector<WriterTensor> &tensors() { return tensors_; }
    const std::vector<WriterTensor> &tensors() const { return tensors_; }

    WriterTensor *find(const std::string &name) {
        for (WriterTensor &t : tensors_)
            if (t.name == name) return &t;
        return nullptr;
    }
    const std::vector<float> &values(const std::string &name) { return find(name)->values; }
    void remove(const std::string &name) {
        tensors_.erase(
            std::remove_if(tensors_.begin(), tensors_.end(), [&](const WriterTensor &t) { return t.name == name; }),
            tensors_.end());
    }
    // Replaces a tensor of that name.
    void add(const std::string &name, std::vector<int64_t> shape, ggml_type type, std::vector<float> v) {
        remove(name);
        tensors_.push_back({name, std::move(shape), type, {}, {}});
        WriterTensor &t = tensors_.back();
        if (!keep_values && type != GGML_TYPE_F32) {
            t.bytes = encode_rows(type, v, t.shape[0]);
        } else if (exact && type != GGML_TYPE_F32) {
            t.bytes = encode_rows(type, v, t.shape[0]);
            t.values = decode_rows(type, t.bytes, v.size());
        } else {
            t.values = std::move(v);
        }
    }

    // Seeded fills: uniform in [centre - scale, centre + scale], zeros, and
    // rows that are 1 at one index (row r at index[r], or none when negative).
    void add_random(const std::string &name, std::vector<int64_t> shape, ggml_type type, float scale, std::mt19937 &rng,
                    float centre = 0.0f) {
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> v(count(shape));
        for (float &x : v) x = centre + dist(rng);
        add(name, std::move(shape), type, std::move(v));
    }
    void add_zeros(const std::string &name, std::vector<int64_t> shape, ggml_type type = GGML_TYPE_F32) {
        const size_t n = count(shape);
        add(name, std::move(shape), type, std::vector<float>(n, 0.0f));
    }
    void add_one_hot(const std::string &name, std::vector<int64_t> shape, const std::vector<int64_t> &index,
                     float value = 1.0f, ggml_type type = GGML_TYPE_F32) {
        std::vector<float> v(count(shape), 0.0f);
        const int64_t row = shape.empty() ? 0 : shape[0];
        for (size_t r = 0; r < index.size() && row > 0; ++r) {
            if (index[r] >= 0 && index[r] < row && (r + 1) * size_t(row) <= v.size())
                v[r * size_t(row) + size_t(index[r])] = value;
        }
        add(name, std::move(shape), type, std::move(v));
    }

    // The keys and the tensor directory go out first, then each tensor's
    // data, converted into one scratch buffer as it is written.
    bool write(const std::string &path) const {
        gguf_context *out = gguf_init_empty();
        gguf_set_kv(out, keys_);
        ggml_init_params ip = {(tensors_.size() + 1) * ggml_tensor_overhead(), nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        bool ok = out && ctx;
        for (size_t i = 0; ok && i < tensors_.size(); ++i) {
            const WriterTensor &t = tensors_[i];
            ggml_tensor *x = ggml_new_tensor(ctx, t.type, int(t.shape.size()), t.shape.data());
            ggml_set_name(x, t.name.c_str());
            gguf_add_tensor(out, x);
        }
        std::FILE *file = ok ? std::fopen(path.c_str(), "wb") : nullptr;
        ok = ok && file;
        if (ok) {
            // ggml's own file writer puts the metadata out a byte at a time.
            std::vector<uint8_t> meta(gguf_get_meta_size(out));
            gguf_get_meta_data(out, meta.data());
            ok = std::fwrite(meta.data(), 1, meta.size(), file) == meta.size();
        }
        std::vector<uint8_t> data;
        size_t at = 0;
        for (int64_t i = 0; ok && i < gguf_get_n_tensors(out); ++i) {
            const WriterTensor &t = tensors_[size_t(i)];
            const size_t offset = gguf_get_tensor_offset(out, i);
            encode(t, data);
            const std::vector<uint8_t> pad(offset - at, 0);
            ok = std::fwrite(pad.data(), 1, pad.size(), file) == pad.size() &&
                 std::fwrite(data.data(), 1, data.size(), file) == data.size();
            at = offset + data.size();
        }
        if (ok) {
            const size_t align = gguf_get_alignment(out);
            const std::vector<uint8_t> tail((align - at % align) % align, 0);
            ok = std::fwrite(tail.data(), 1, tail.size(), file) == tail.size();
        }
        if (file && std::fclose(file) != 0) ok = false;
        if (out) gguf_free(out);
        if (ctx) ggml_free(ctx);
        return ok;
    }

private:
    static size_t count(const std::vector<int64_t> &shape) {
        size_t n = 1;
        for (int64_t d : shape) n *= size_t(d);
        return n;
    }

    // The tensor's bytes as the file holds them: the kept bytes while the
    // values are still theirs (a test may have edited either).
    static void encode(const WriterTensor &t, std::vector<uint8_t> &out) {
        if (t.values.empty() && !t.bytes.empty()) {
            out = t.bytes;
            return;
        }
        const int64_t row = t.shape.empty() ? 1 : t.shape[0];
        const int64_t rows = row > 0 ? int64_t(t.values.size()) / row : 0;
        const size_t size = ggml_row_size(t.type, row) * size_t(rows);
        if (!t.bytes.empty() && t.bytes.size() == size && decode_rows(t.type, t.bytes, t.values.size()) == t.values) {
            out = t.bytes;
            return;
        }
        out = encode_rows(t.type, t.values, row);
    }

    gguf_context *keys_;
    std::vector<WriterTensor> tensors_;
};

}  // namespace vellicor::fixtures
