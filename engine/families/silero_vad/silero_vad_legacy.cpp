// The legacy ggml Silero files: a fixed header and geometry, then fifteen
// tensor records in any order. The whole file is checked before anything is
// built; the model is then the one the GGUF road builds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "model/family_load.h"
#include "model/legacy_loaders.h"
#include "model/registry_records.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "silero_vad.h"

namespace auralith {
namespace {

using silero_vad::kOwner;

// Reads a .bin file in two passes over one open handle. The first compares the header with the
// constants below and walks the records, noting for each table entry where its data sits and how
// wide its values are. Only when the whole file is accepted are tensors created, bound by name and
// given memory. The second pass then seeks back to each noted position, widens the values to float
// where needed and uploads them. The derived weights come last, since they are computed from the
// uploaded values.
constexpr uint32_t kMagic = 0x67676d6c;
constexpr uint32_t kGeometry[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

struct LegacyRecord {
    const char *file_name;
    const char *tensor_name;
    uint32_t n_dims;
    uint32_t dims[3];
};

// The table, the Seen array and the loader's tensor array share one index, which ties a file name
// to its tensor. Dimensions run fastest first, as in ggml, and an entry without dimensions holds a
// single value.
constexpr LegacyRecord kRecords[] = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
};
constexpr size_t kRecordCount = std::size(kRecords);

// What the first pass notes of a record: type 0 means 32-bit floats and 1 means 16-bit floats, and
// position is the data's byte offset from the start of the file.
struct Seen {
    bool seen = false;
    int64_t elements = 1;
    uint32_t type = 0;
    long position = 0;
};

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

// The file with the count of its bytes not yet read.
struct CountedFile {
    std::unique_ptr<std::FILE, FileCloser> file;
    int64_t remaining = 0;

    // The size is compared first, so a request beyond the end fails without touching the stream.
    // After a short fread the count is unchanged though the stream may have moved, so callers give
    // up on the file at the first failure.
    bool read(void *out, size_t n) {
        if (int64_t(n) > remaining || std::fread(out, 1, n, file.get()) != n) return false;
        remaining -= int64_t(n);
        return true;
    }
};

// Assembles the value least significant byte first, so the result does not depend on the host's
// byte order.
bool read_u32_counted(CountedFile &f, uint32_t &out) {
    uint8_t b[4];
    if (!f.read(b, 4)) return false;
    out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

bool read_header(CountedFile &f, uint32_t &major) {
    uint32_t magic = 0, name_len = 0, minor = 0, patch = 0;
    char name[10];
    if (!read_u32_counted(f, magic) || magic != kMagic || !read_u32_counted(f, name_len) || name_len != 10 ||
        !f.read(name, sizeof name) || std::memcmp(name, "silero-16k", 10) != 0 || !read_u32_counted(f, major) ||
        !read_u32_counted(f, minor) || !read_u32_counted(f, patch))
        return false;
    if (!((major == 5 && minor == 1 && patch == 2) || (major == 6 && minor == 2 && patch == 0))) return false;
    // This exact match is what lets the loader take legacy_hparams() without reading any geometry
    // from the file.
    for (uint32_t want : kGeometry) {
        uint32_t v = 0;
        if (!read_u32_counted(f, v) || v != want) return false;
    }
    return true;
}

// Every record once, each known and of its table shape; the data is skipped.
bool scan_records(CountedFile &f, Seen (&seen)[kRecordCount]) {
    // Runs to the last byte. Stray bytes after the final record are parsed as one more record,
    // which cannot pass because each table entry may occur only once.
    while (f.remaining > 0) {
        uint32_t n_dims = 0, name_len = 0, type = 0;
        if (!read_u32_counted(f, n_dims) || !read_u32_counted(f, name_len) || !read_u32_counted(f, type)) return false;
        // These limits keep the reads below inside dims and name, whose sizes are fixed at 3 and
        // 128.
        if (n_dims > 3 || name_len < 1 || name_len > 128 || type > 1) return false;
        uint32_t dims[3] = {};
        for (uint32_t d = 0; d < n_dims; ++d)
            if (!read_u32_counted(f, dims[d])) return false;
        char name[128];
        if (!f.read(name, name_len)) return false;
        size_t e = 0;
        // The name read from the file has no terminator, so lengths are compared before the bytes.
        while (e < kRecordCount && !(std::strlen(kRecords[e].file_name) == name_len &&
                                     std::memcmp(kRecords[e].file_name, name, name_len) == 0))
            ++e;
        if (e == kRecordCount || seen[e].seen || kRecords[e].n_dims != n_dims) return false;
        int64_t elements = 1;
        for (uint32_t d = 0; d < n_dims; ++d) {
            if (dims[d] != kRecords[e].dims[d]) return false;
            elements *= dims[d];
        }
        // The shape equals the table's by now, so the product stays small: the largest entry, 256
        // x 1 x 258, gives 66,048 values or 264,192 bytes as 32-bit floats.
        const int64_t size = elements * (type == 0 ? 4 : 2);
        // Seeking beyond the end of a file can succeed, so truncated data has to be caught here.
        if (size > f.remaining) return false;
        seen[e] = {true, elements, type, std::ftell(f.file.get())};
        if (std::fseek(f.file.get(), long(size), SEEK_CUR) != 0 || std::ferror(f.file.get())) return false;
        f.remaining -= size;
    }
    for (const Seen &s : seen)
        if (!s.seen) return false;
    return true;
}

// One record's values as floats, refused when any is not finite.
bool read_values(std::FILE *file, const Seen &s, std::vector<float> &out) {
    out.resize(size_t(s.elements));
    if (std::fseek(file, s.position, SEEK_SET) != 0) return false;
    if (s.type == 0) {
        if (std::fread(out.data(), 4, out.size(), file) != out.size()) return false;
    } else {
        // Half floats are widened because the tensors are created as F32 whatever the record's
        // type.
        std::vector<ggml_fp16_t> half(out.size());
        if (std::fread(half.data(), 2, half.size(), file) != half.size()) return false;
        ggml_fp16_to_fp32_row(half.data(), out.data(), int64_t(half.size()));
    }
    for (float v : out)
        if (!std::isfinite(v)) return false;
    return true;
}

auralith_status refuse() {
    return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: invalid or unsupported Silero .bin", kOwner);
}

}  // namespace

auralith_status legacy_silero_load(const char *path, const auralith_model_params *params, auralith_model **out) {
    if (out) *out = nullptr;
    return build_family_model<silero_vad::Model>(silero_vad_ops, out, [&](silero_vad::Model &m) -> auralith_status {
        CountedFile f{std::unique_ptr<std::FILE, FileCloser>(path ? std::fopen(path, "rb") : nullptr), 0};
        if (!f.file || std::fseek(f.file.get(), 0, SEEK_END) != 0) return refuse();
        f.remaining = std::ftell(f.file.get());
        if (f.remaining < 0 || std::fseek(f.file.get(), 0, SEEK_SET) != 0) return refuse();
        uint32_t major = 0;
        Seen seen[kRecordCount];
        if (!read_header(f, major) || !scan_records(f, seen)) return refuse();

        m.hp = silero_vad::legacy_hparams();
        const char *version = major == 5 ? "5.1.2" : "6.2.0";
        m.variant = std::string("silero-vad-v") + version;
        m.metadata["general.architecture"] = "silero_vad";
        m.metadata["general.version"] = version;
        m.metadata["stt.variant"] = m.variant;

        // The context holds tensor descriptors only, with room for exactly the table's records;
        // place_weights supplies the data memory.
        ggml_init_params ip = {kRecordCount * ggml_tensor_overhead(), nullptr, true};
        m.weight_ctx = ggml_init(ip);
        if (!m.weight_ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
        ggml_tensor *tensors[kRecordCount];
        for (size_t e = 0; e < kRecordCount; ++e) {
            const LegacyRecord &r = kRecords[e];
            int64_t ne[3] = {1, 1, 1};
            int n = 0;
            // The basis's middle 1 is dropped: [256, 258].
            for (uint32_t d = 0; d < r.n_dims; ++d)
                if (!(r.n_dims == 3 && d == 1 && r.dims[d] == 1 && r.dims[0] == 256)) ne[n++] = r.dims[d];
            // The basis ends with n = 2 and ne = {256, 258, 1}. The head bias has no dimensions,
            // so n = 0 is raised to 1 and it becomes the one-value tensor that bind_tensors asks
            // for.
            tensors[e] = ggml_new_tensor(m.weight_ctx, GGML_TYPE_F32, std::max(n, 1), ne);
            ggml_set_name(tensors[e], r.tensor_name);
        }
        if (auralith_status s = silero_vad::bind_tensors(m.weight_ctx, m.hp, m.t)) return s;
        // Must come before the uploads, which need allocated tensors; the null file and meta
        // select plain allocation.
        if (auralith_status s = silero_vad::place_weights(m, params, nullptr, nullptr)) return s;
        std::vector<float> values;
        for (size_t e = 0; e < kRecordCount; ++e) {
            if (!read_values(f.file.get(), seen[e], values)) return refuse();
            ggml_backend_tensor_set(tensors[e], values.data(), 0, values.size() * sizeof(float));
        }
        if (auralith_status s = silero_vad::build_derived(m)) return s;
        m.caps.features |= FEATURE_BASE;
        m.roles = ROLE_VAD;
        return AURALITH_STATUS_OK;
    });
}

}  // namespace auralith
