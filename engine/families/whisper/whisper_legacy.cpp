// Whisper models in the legacy ggml binary layout: a fixed header, the mel
// filters, the vocabulary and a tensor directory. The file is scanned once
// (data skipped), checked against the known geometries, turned into the same
// model the GGUF road builds, and its tensor data read in a second pass.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "ggml-backend.h"
#include "ggml.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/legacy_loaders.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "whisper.h"

namespace auralith::whisper {
namespace {

// Loads a Whisper .bin in two passes over the file. legacy_whisper_parse fills a LegacyWhisperFile
// with the header, filters, vocabulary and tensor directory, noting where each payload lies. build
// then derives hyperparameters and special token ids from the header, fills the tokenizer, creates
// tensors without data under canonical names, picks a backend and allocates, and only after that
// reopens the file to copy the payloads. LoadEntry joins the two passes by pairing a created
// tensor with its place in the file. A failing status from any step ends the load.
constexpr char kWho[] = "whisper-bin";
constexpr uint32_t kMagic = 0x67676d6c;
// Frequency bins of a real FFT over kFft samples: 400 / 2 + 1 = 201. The filter check and the bank
// tensor in build both use it, so the two constants have to change together.
constexpr int32_t kBins = 201;
constexpr int32_t kFft = 400;
// More than the largest geometry holds (15 x 64 + 24 x 64 + 11).
constexpr size_t kMaxTensors = 4096;

// The order is part of the format: entry i belongs to token id 50259 + i, so entries must not be
// sorted or inserted. Of the 100 codes the last, yue, is reached only with the 51866 vocabulary.
const char *const kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Closes the file on every early return. unique_ptr does not call its deleter for null, so a
// failed fopen needs no special case.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One directory entry; it records where the payload is and how large, not the bytes.
struct LegacyTensor {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    int32_t n_dims = 0;
    // Extents beyond n_dims stay 1, so the product of all four is the element count for any rank:
    // 384 x 512 x 1 x 1 for a matrix.
    int64_t ne[4] = {1, 1, 1, 1};
    // Counted from the start of the file, so it still holds after the file is closed and reopened
    // for the second pass.
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// All that the first pass keeps. map_tensors stores pointers into tensors, so that vector must not
// grow or move while the mapping runs.
struct LegacyWhisperFile {
    std::string path;
    int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
    int32_t n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0, ftype = 0;
    bool multilingual = false;
    int32_t n_languages = 0;
    int32_t filter_mels = 0, filter_bins = 0;
    // filter_mels runs of kBins floats, the layout of the bank tensor that build fills from it.
    std::vector<float> filters;
    std::vector<std::string> tokens;
    std::vector<LegacyTensor> tensors;
};

// Runs on the raw number before it is cast to ggml_type, so ggml is never asked about a type
// outside this list. Numbers in the gaps, such as 4, 5 or 9, end the load.
bool accepted_type(int32_t t) { return (t >= 0 && t <= 3) || (t >= 6 && t <= 8) || (t >= 10 && t <= 15) || t == 30; }

template <class T>
bool get(FILE *f, T &v) {
    // Copies raw bytes in the host's byte order, so T has to be a plain fixed-width type. After a
    // short read v may be partly written; the callers fail without using it.
    return std::fread(&v, sizeof v, 1, f) == 1;
}

auralith_status legacy_whisper_parse(const char *path, LegacyWhisperFile &lf) {
    struct stat st {};
    // The size read here later bounds each tensor payload. A missing file gets its own status and
    // no log line, while other stat errors count as load errors.
    if (::stat(path, &st) != 0) {
        if (errno == ENOENT) return AURALITH_STATUS_FILE_NOT_FOUND;
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: failed to open %s", kWho, path);
    }
    const uint64_t file_size = uint64_t(st.st_size);
    File f(std::fopen(path, "rb"));
    if (!f) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: failed to open %s", kWho, path);
    lf.path = path;
    uint32_t magic = 0;
    if (!get(f.get(), magic)) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: short read on magic", kWho);
    if (magic != kMagic) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: bad magic 0x%08x (expected 0x%08x for a legacy ggml whisper .bin)", kWho, magic, kMagic);
    }
    // Listed in file order: eleven int32 values that follow the magic. The order here is the only
    // description of the header, and swapping two entries would put values in the wrong fields
    // without a read error.
    int32_t *header[] = {&lf.n_vocab,       &lf.n_audio_ctx, &lf.n_audio_state, &lf.n_audio_head,
                         &lf.n_audio_layer, &lf.n_text_ctx,  &lf.n_text_state,  &lf.n_text_head,
                         &lf.n_text_layer,  &lf.n_mels,      &lf.ftype};
    for (int32_t *v : header) {
        if (!get(f.get(), *v)) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: short read on hparams", kWho);
    }
    // Runs before any header value sizes a buffer or acts as a divisor. Each head count is tested
    // for being positive ahead of its modulo, and && stops there, so zero never divides. The limit
    // of 64 layers is what kMaxTensors is worked out from. C++ remainders keep the sign, so an
    // ftype of -5 fails the lower bound.
    const bool known = lf.n_audio_layer >= 1 && lf.n_audio_layer <= 64 && lf.n_text_layer >= 1 &&
                       lf.n_text_layer <= 64 && (lf.n_mels == 80 || lf.n_mels == 128) && lf.n_vocab >= 51864 &&
                       lf.n_vocab <= 51866 && lf.n_audio_state > 0 && lf.n_audio_head > 0 &&
                       lf.n_audio_state % lf.n_audio_head == 0 && lf.n_text_state > 0 && lf.n_text_head > 0 &&
                       lf.n_text_state % lf.n_text_head == 0 && lf.n_audio_ctx >= 1 && lf.n_audio_ctx <= 4096 &&
                       lf.n_text_ctx >= 1 && lf.n_text_ctx <= 4096 && lf.ftype % 1000 >= 0 && lf.ftype % 1000 <= 30;
    if (!known) {
        return log_fail(AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE,
                        "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                        "n_vocab=%d) — refusing to load as Whisper",
                        kWho, lf.n_audio_layer, lf.n_text_layer, lf.n_mels, lf.n_vocab);
    }
    // The derived sizes (four times the width) are int32.
    if (lf.n_audio_state > kMaxLayerWidth || lf.n_text_state > kMaxLayerWidth) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: n_audio_state=%d n_text_state=%d exceed the %d a layer may hold", kWho, lf.n_audio_state,
                        lf.n_text_state, kMaxLayerWidth);
    }
    // Three vocabulary sizes pass the check above: 51864 is English only, while 51865 and 51866
    // are multilingual.
    lf.multilingual = lf.n_vocab > 51864;
    // For 51865 this is 51865 - 51765 - 1 = 99, and for 51866 it is 100. The English vocabulary
    // also yields 99, but build reads the count only for multilingual models.
    lf.n_languages = lf.n_vocab - 51765 - (lf.multilingual ? 1 : 0);

    if (!get(f.get(), lf.filter_mels) || !get(f.get(), lf.filter_bins)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: short read on mel filter dims", kWho);
    }
    // The filter block repeats the mel count; it must agree with the header, because the bank
    // tensor is sized from the header's value.
    if (lf.filter_mels != lf.n_mels) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d",
                        kWho, lf.filter_mels, lf.n_mels);
    }
    if (lf.filter_mels <= 0 || lf.filter_bins <= 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: invalid mel filter dims n_mel=%d n_fft=%d", kWho,
                        lf.filter_mels, lf.filter_bins);
    }
    if (lf.filter_bins != kBins) {
        return log_fail(
            AURALITH_STATUS_GGUF_LOAD_ERROR,
            "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load", kWho,
            lf.filter_bins);
    }
    // After the checks the matrix is 80 or 128 by 201, so file data cannot ask for a large buffer
    // here: 80 mels take 16080 floats.
    lf.filters.resize(size_t(lf.filter_mels) * size_t(kBins));
    if (std::fread(lf.filters.data(), sizeof(float), lf.filters.size(), f.get()) != lf.filters.size()) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: short read on mel filterbank (%zu floats)", kWho,
                        lf.filters.size());
    }

    int32_t count = 0;
    if (!get(f.get(), count)) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: short read on vocab count", kWho);
    // The stored count may be lower than n_vocab, since build registers the special tokens itself.
    // The upper bound keeps the reserve below small.
    if (count < 1 || count > lf.n_vocab + 64) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: implausible vocab count %d (hparams n_vocab=%d)", kWho,
                        count, lf.n_vocab);
    }
    lf.tokens.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        if (!get(f.get(), len)) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: short read on vocab token %d length", kWho, i);
        }
        // The length is file data and sizes the string, so it is bounded before the allocation.
        if (len > 1024) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: vocab token %d claims absurd length %u", kWho, i,
                            len);
        }
        std::string s(len, '\0');
        // An empty token is legal and still pushed, so the tokens after it keep their index.
        if (len && std::fread(s.data(), 1, len, f.get()) != len) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: short read on vocab token %d body", kWho, i);
        }
        lf.tokens.push_back(std::move(s));
    }

    // The format stores no tensor count; the directory runs until the file ends.
    while (true) {
        int32_t n_dims = 0, name_len = 0, type = 0;
        // Read as single bytes so that the end can be told from a cut: 0 bytes at end of file
        // finishes the loop, while 1 to 3 bytes mean a truncated header.
        const size_t got = std::fread(&n_dims, 1, sizeof n_dims, f.get());
        if (got == 0 && std::feof(f.get())) break;
        if (got != sizeof n_dims || !get(f.get(), name_len) || !get(f.get(), type)) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: truncated tensor header (after %zu tensors)", kWho,
                            lf.tensors.size());
        }
        if (n_dims < 1 || n_dims > 4) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: tensor n_dims=%d out of range", kWho, n_dims);
        }
        if (name_len < 1 || name_len > 256) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: tensor name_len=%d out of range", kWho, name_len);
        }
        if (!accepted_type(type)) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: unknown ttype %d", kWho, type);
        // Tested before the entry is added, so exactly kMaxTensors tensors are accepted and the
        // next one fails.
        if (lf.tensors.size() >= kMaxTensors) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: more than %zu tensors", kWho, kMaxTensors);
        }
        LegacyTensor t;
        t.type = ggml_type(type);
        t.n_dims = n_dims;
        // The extents come before the name, although the name's length was already read with the
        // header.
        for (int32_t d = 0; d < n_dims; ++d) {
            int32_t e = 0;
            if (!get(f.get(), e)) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: truncated tensor dims", kWho);
            if (e <= 0)
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: tensor dim ne[%d]=%d non-positive", kWho, d, e);
            t.ne[d] = e;
        }
        t.name.resize(size_t(name_len));
        if (std::fread(t.name.data(), 1, size_t(name_len), f.get()) != size_t(name_len)) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: truncated tensor name", kWho);
        }
        // Each extent fits 31 bits and there are at most four, so the count
        // could still leave 64 bits: checked before ggml sees it.
        int64_t elems = 1;
        bool overflow = false;
        for (int64_t e : t.ne) overflow = overflow || __builtin_mul_overflow(elems, e, &elems);
        const int64_t block = ggml_blck_size(t.type);
        const uint64_t type_size = ggml_type_size(t.type);
        uint64_t nbytes = 0;
        // Quantized types are stored in whole blocks, so the count must divide evenly: Q4_0 packs
        // 32 elements into 18 bytes, and 64 elements take 36. The block test stands ahead of the
        // modulo, and the || chain stops at the first failure, so a zero block never divides.
        if (overflow || block <= 0 || elems % block != 0 ||
            __builtin_mul_overflow(uint64_t(elems / block), type_size, &nbytes) || nbytes == 0) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block "
                            "size)",
                            kWho, t.name.c_str(), ggml_type_name(t.type), (long long)t.ne[0], (long long)t.ne[1],
                            (long long)t.ne[2], (long long)t.ne[3]);
        }
        // The payload starts right after the name, with no padding. In the bounds test below, the
        // offset is compared with the file size before the subtraction, so the unsigned difference
        // cannot wrap. In a file of 1000 bytes an offset of 900 leaves 100, and a payload of 200
        // is refused.
        const long pos = std::ftell(f.get());
        t.offset = pos < 0 ? 0 : uint64_t(pos);
        t.nbytes = nbytes;
        // A seek past the end succeeds, so the directory is held against the size.
        if (pos < 0 || t.offset > file_size || nbytes > file_size - t.offset ||
            std::fseek(f.get(), long(nbytes), SEEK_CUR) != 0) {
            return log_fail(
                AURALITH_STATUS_GGUF_LOAD_ERROR,
                "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated", kWho,
                t.name.c_str(), (unsigned long long)t.offset, (unsigned long long)nbytes);
        }
        lf.tensors.push_back(std::move(t));
    }
    // A file that stops right after its vocabulary leaves the loop normally, so it is caught here.
    if (lf.tensors.empty()) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: file declares no tensors", kWho);
    return AURALITH_STATUS_OK;
}

// The file carries no model name, so one is inferred from the layer counts and the mel count.
std::string variant_of(const LegacyWhisperFile &lf) {
    std::string v;
    switch (lf.n_audio_layer) {
        case 4:
            v = "whisper-tiny";
            break;
        case 6:
            v = "whisper-base";
            break;
        case 12:
            v = "whisper-small";
            break;
        case 24:
            v = "whisper-medium";
            break;
        case 32:
            // Several geometries share 32 encoder layers. The four text layers are tested first,
            // because the turbo model also has 128 mels and would otherwise be named large-v3.
            v = lf.n_text_layer == 4 ? "whisper-large-v3-turbo"
                : lf.n_mels == 128   ? "whisper-large-v3"
                                     : "whisper-large";
            break;
        default:
            // Other layer counts also pass the parser's range check; 8 encoder layers, for
            // example, end up with this plain name.
            v = "whisper";
    }
    if (!lf.multilingual) v += ".en";
    return v;
}

// The header supplies sizes only. Token ids follow from the vocabulary size, and the audio
// frontend settings are constants of the Whisper models.
void legacy_whisper_hparams(const LegacyWhisperFile &lf, WhisperHParams &hp) {
    // Starts from defaults, so a field not set below does not keep an earlier value.
    hp = WhisperHParams{};
    // Filled by position: layers, width, heads, feed-forward width, mels, audio context. The
    // feed-forward width is not in the file and is taken as four times the model width, 384 giving
    // 1536; the parser's width limit keeps the product within int32.
    static_cast<WhisperEncoderSizes &>(hp) = {lf.n_audio_layer,     lf.n_audio_state, lf.n_audio_head,
                                              4 * lf.n_audio_state, lf.n_mels,        lf.n_audio_ctx};
    hp.dec_n_layers = lf.n_text_layer;
    hp.dec_d_model = lf.n_text_state;
    hp.dec_n_heads = lf.n_text_head;
    hp.dec_ffn_dim = 4 * lf.n_text_state;
    hp.max_target_positions = lf.n_text_ctx;
    hp.vocab_size = lf.n_vocab;
    hp.enc_activation = hp.dec_activation = "gelu";
    const int32_t n = lf.n_vocab;
    const bool m = lf.multilingual;
    hp.decoder_start_token_id = hp.sot_token_id = m ? 50258 : 50257;
    // Ids behind the language tokens shift with the number of languages, so they are counted back
    // from the end of the vocabulary. For 51865 translate is 50358, transcribe 50359, prev_sot
    // 50361 and no_timestamps 50363; for 51866 each is one higher. English models use fixed ids,
    // and -1 marks the two task tokens they lack.
    hp.translate_token_id = m ? n - 1507 : -1;
    hp.transcribe_token_id = m ? n - 1506 : -1;
    hp.prev_sot_token_id = m ? n - 1504 : 50360;
    hp.no_timestamps_token_id = m ? n - 1502 : 50362;
    hp.suppress_tokens = legacy_whisper_suppress_tokens(m, n);
    // The second id is end of text and has to match eot in build.
    hp.begin_suppress_tokens = {220, m ? 50257 : 50256};
    hp.fe_type = "mel";
    hp.num_mels = lf.n_mels;
    hp.sample_rate = 16000;
    hp.n_fft = hp.win_length = kFft;
    hp.hop_length = 160;
    hp.window = "hann_periodic";
    hp.normalize = "whisper_logmel";
    // Half the sample rate, the highest frequency 16 kHz audio can hold.
    hp.f_max = 8000.0f;
    hp.pad_mode = "reflect";
    hp.center = true;
    hp.mel_norm = "slaney";
    hp.chunk_length = 30;
    // These follow from the settings above: 30 s at 16000 samples per second is 480000 samples,
    // and a hop of 160 makes that 3000 frames. A change to one of them has to be carried through
    // to the others.
    hp.n_samples = 480000;
    hp.nb_max_frames = 3000;
    hp.lang_detect = hp.translate = m;
    hp.timestamps = true;
}

// One pending copy. The tensor has no memory when the entry is made; the offset and size come from
// the directory.
struct LoadEntry {
    ggml_tensor *tensor;
    uint64_t offset;
    uint64_t nbytes;
};

// Keeps references to the index and used set inside map_tensors, so it must not outlive that call.
struct Mapper {
    ggml_context *ctx;
    const std::map<std::string, const LegacyTensor *> &index;
    std::set<std::string> &used;
    std::vector<LoadEntry> &entries;

    // Finds the legacy name, creates a tensor of the stored type and shape under the canonical
    // name, and queues its payload for the second pass. A name that is absent ends the load, so
    // each tensor in the tables is required.
    auralith_status operator()(const std::string &legacy, const std::string &canonical, bool flatten) {
        const auto it = index.find(legacy);
        if (it == index.end()) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                            kWho, legacy.c_str(), canonical.c_str());
        }
        const LegacyTensor &t = *it->second;
        ggml_tensor *x = nullptr;
        // The convolution biases are made one-dimensional whatever shape the file gives them: 1 x
        // 384 becomes 384. The element count and the bytes stay the same, so the payload is copied
        // unchanged.
        if (flatten) {
            x = ggml_new_tensor_1d(ctx, t.type, t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3]);
        } else {
            x = ggml_new_tensor(ctx, t.type, t.n_dims, t.ne);
        }
        if (!x)
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kWho,
                            canonical.c_str());
        ggml_set_name(x, canonical.c_str());
        entries.push_back({x, t.offset, t.nbytes});
        // Remembered so that map_tensors can find the tensors no table entry asked for.
        used.insert(legacy);
        return AURALITH_STATUS_OK;
    }
};

auralith_status map_tensors(const LegacyWhisperFile &lf, ggml_context *ctx, std::vector<LoadEntry> &entries) {
    std::map<std::string, const LegacyTensor *> index;
    for (const LegacyTensor &t : lf.tensors) {
        // emplace does not overwrite an existing key, and its false result reveals a repeated
        // name. Without the test the later tensor would be dropped without notice.
        if (!index.emplace(t.name, &t).second) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: duplicate tensor \"%s\" in .bin", kWho,
                            t.name.c_str());
        }
    }
    std::set<std::string> used;
    Mapper map{ctx, index, used, entries};
    const struct {
        const char *legacy, *canonical;
        bool flatten;
    } fixed[] = {
        {"encoder.positional_embedding", "enc.pos_emb.weight", false},
        {"encoder.conv1.weight", "enc.conv.0.weight", false},
        {"encoder.conv1.bias", "enc.conv.0.bias", true},
        {"encoder.conv2.weight", "enc.conv.1.weight", false},
        {"encoder.conv2.bias", "enc.conv.1.bias", true},
        {"encoder.ln_post.weight", "enc.final_norm.weight", false},
        {"encoder.ln_post.bias", "enc.final_norm.bias", false},
        {"decoder.positional_embedding", "dec.pos_emb.weight", false},
        {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
        {"decoder.ln.weight", "dec.final_norm.weight", false},
        {"decoder.ln.bias", "dec.final_norm.bias", false},
    };
    for (const auto &e : fixed) {
        // This form relies on AURALITH_STATUS_OK being zero: any other status is true and is
        // returned at once.
        if (auralith_status s = map(e.legacy, e.canonical, e.flatten)) return s;
    }
    // Suffixes within one encoder layer, 15 in all. The key projection has a weight and no bias,
    // and mlp.0 and mlp.2 become fc1 and fc2.
    static const std::pair<const char *, const char *> enc[] = {
        {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},
        {"attn.query.weight", "attn.q.weight"}, {"attn.query.bias", "attn.q.bias"},
        {"attn.key.weight", "attn.k.weight"},   {"attn.value.weight", "attn.v.weight"},
        {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"},
        {"attn.out.bias", "attn.out.bias"},     {"mlp_ln.weight", "norm_ffn.weight"},
        {"mlp_ln.bias", "norm_ffn.bias"},       {"mlp.0.weight", "ffn.fc1.weight"},
        {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},
        {"mlp.2.bias", "ffn.fc2.bias"}};
    // Suffixes within one decoder layer, 24 in all: the plain attn names become self_attn, and
    // cross-attention adds nine of its own. The 15 here and 24 there also appear in the tensor
    // count in build, so a new entry has to be counted in both places.
    static const std::pair<const char *, const char *> dec[] = {{"attn_ln.weight", "norm_self.weight"},
                                                                {"attn_ln.bias", "norm_self.bias"},
                                                                {"attn.query.weight", "self_attn.q.weight"},
                                                                {"attn.query.bias", "self_attn.q.bias"},
                                                                {"attn.key.weight", "self_attn.k.weight"},
                                                                {"attn.value.weight", "self_attn.v.weight"},
                                                                {"attn.value.bias", "self_attn.v.bias"},
                                                                {"attn.out.weight", "self_attn.out.weight"},
                                                                {"attn.out.bias", "self_attn.out.bias"},
                                                                {"cross_attn_ln.weight", "norm_cross.weight"},
                                                                {"cross_attn_ln.bias", "norm_cross.bias"},
                                                                {"cross_attn.query.weight", "cross_attn.q.weight"},
                                                                {"cross_attn.query.bias", "cross_attn.q.bias"},
                                                                {"cross_attn.key.weight", "cross_attn.k.weight"},
                                                                {"cross_attn.value.weight", "cross_attn.v.weight"},
                                                                {"cross_attn.value.bias", "cross_attn.v.bias"},
                                                                {"cross_attn.out.weight", "cross_attn.out.weight"},
                                                                {"cross_attn.out.bias", "cross_attn.out.bias"},
                                                                {"mlp_ln.weight", "norm_ffn.weight"},
                                                                {"mlp_ln.bias", "norm_ffn.bias"},
                                                                {"mlp.0.weight", "ffn.fc1.weight"},
                                                                {"mlp.0.bias", "ffn.fc1.bias"},
                                                                {"mlp.2.weight", "ffn.fc2.weight"},
                                                                {"mlp.2.bias", "ffn.fc2.bias"}};
    char a[160], b[160];
    // Prefix and layer number are added here: encoder.blocks.3.mlp.0.bias becomes
    // enc.blocks.3.ffn.fc1.bias.
    for (int32_t l = 0; l < lf.n_audio_layer; ++l) {
        for (const auto &[from, to] : enc) {
            std::snprintf(a, sizeof a, "encoder.blocks.%d.%s", l, from);
            std::snprintf(b, sizeof b, "enc.blocks.%d.%s", l, to);
            if (auralith_status s = map(a, b, false)) return s;
        }
    }
    for (int32_t l = 0; l < lf.n_text_layer; ++l) {
        for (const auto &[from, to] : dec) {
            std::snprintf(a, sizeof a, "decoder.blocks.%d.%s", l, from);
            std::snprintf(b, sizeof b, "dec.blocks.%d.%s", l, to);
            if (auralith_status s = map(a, b, false)) return s;
        }
    }
    // Each leftover tensor is logged before the load fails, so one run shows the whole list. A
    // file with tensors this mapping does not know is refused rather than loaded in part.
    bool extra = false;
    for (const LegacyTensor &t : lf.tensors) {
        if (used.count(t.name)) continue;
        auralith_log(AURALITH_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kWho,
                     t.name.c_str());
        extra = true;
    }
    return extra ? AURALITH_STATUS_GGUF_LOAD_ERROR : AURALITH_STATUS_OK;
}

// Second pass. It must run after the weights are allocated, because it writes into the tensors'
// backend memory.
auralith_status legacy_whisper_read_tensor_data(const LegacyWhisperFile &lf, const std::vector<LoadEntry> &entries) {
    File f(std::fopen(lf.path.c_str(), "rb"));
    if (!f)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: failed to reopen %s for tensor data", "whisper",
                        lf.path.c_str());
    std::vector<uint8_t> buf;
    for (const LoadEntry &e : entries) {
        if (!e.tensor)
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: stream slot has null dst tensor", "whisper");
        const char *name = ggml_get_name(e.tensor);
        // The directory's size came from the element count, and ggml derives its own from the
        // tensor it created. They must agree, since this many bytes are read and then written to
        // the tensor.
        if (ggml_nbytes(e.tensor) != e.nbytes) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", "whisper", name,
                            (unsigned long long)e.nbytes, ggml_nbytes(e.tensor));
        }
        // Entries are in mapping order, which need not be file order, so each one seeks from the
        // start of the file.
        if (std::fseek(f.get(), long(e.offset), SEEK_SET) != 0) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: seek failed for tensor \"%s\"", "whisper", name);
        }
        // One staging buffer serves all tensors and only ever grows, ending at the size of the
        // largest payload.
        if (buf.size() < e.nbytes) buf.resize(e.nbytes);
        if (std::fread(buf.data(), 1, e.nbytes, f.get()) != e.nbytes) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: short read for tensor \"%s\"", "whisper", name);
        }
        // Goes through the backend call because the destination may be device memory that the host
        // cannot write directly.
        ggml_backend_tensor_set(e.tensor, buf.data(), 0, e.nbytes);
    }
    return AURALITH_STATUS_OK;
}

// The order matters: hyperparameters come first because everything else reads them, tensors must
// be created before allocation, and allocation must precede the data copies.
auralith_status build(WhisperModel &m, LegacyWhisperFile &lf, const auralith_model_params *params) {
    m.variant = variant_of(lf);
    legacy_whisper_hparams(lf, m.hp);
    const WhisperHParams &hp = m.hp;
    // Checked before any tokenizer or tensor work, so an unusable geometry fails early.
    if (auralith_status s = whisper_check_runnable(hp, kWho)) return s;
    const int32_t n = lf.n_vocab;
    const bool multi = lf.multilingual;
    const int32_t eot = multi ? 50257 : 50256;
    // The ordinary pieces go in first; the special tokens are then set at explicit ids, which may
    // lie beyond the stored vocabulary.
    if (auralith_status s = tokenizer_set_pieces(m.tok, lf.tokens, -1, eot, eot, -1)) {
        return log_fail(s, "%s: vocabulary rejected", kWho);
    }
    // Timestamp tokens start right behind the no-timestamps token: at 50364 for a vocabulary of
    // 51865.
    const int32_t ts_begin = hp.no_timestamps_token_id + 1;
    tokenizer_set_added_token(m.tok, "<|endoftext|>", eot);
    tokenizer_set_added_token(m.tok, "<|startoftranscript|>", hp.decoder_start_token_id);
    tokenizer_set_added_token(m.tok, "<|startofprev|>", hp.prev_sot_token_id);
    tokenizer_set_added_token(m.tok, "<|nospeech|>", multi ? n - 1503 : 50361);
    tokenizer_set_added_token(m.tok, "<|notimestamps|>", hp.no_timestamps_token_id);
    if (multi) {
        tokenizer_set_added_token(m.tok, "<|translate|>", hp.translate_token_id);
        tokenizer_set_added_token(m.tok, "<|transcribe|>", hp.transcribe_token_id);
        // Language ids end just below the translate token: 99 languages run from 50259 to 50357,
        // and translate is 50358. The bound of 100 is the length of kLanguages and keeps the index
        // inside it.
        for (int32_t i = 0; i < lf.n_languages && i < 100; ++i) {
            tokenizer_set_added_token(m.tok, std::string("<|") + kLanguages[i] + "|>", 50259 + i);
        }
    }
    // Both ends are included, so 1501 tokens run from <|0.00|> to <|30.00|> in steps of 0.02 s.
    // For 51865 the last one is 50364 + 1500 = 51864, the final id of the vocabulary.
    for (int32_t i = 0; i <= 1500; ++i) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "<|%.2f|>", double(i) * 0.02);
        tokenizer_set_added_token(m.tok, piece, ts_begin + i);
    }

    whisper_set_capabilities(m);
    // Comes after whisper_set_capabilities so that an English model has both flags off whatever
    // that call has set.
    if (!multi) m.caps.lang_detect = m.caps.translate = false;
    set_context_budget(
        m.caps,
        {hp.max_target_positions, hp.dec_n_layers, hp.dec_d_model, 20.0, 2 * int64_t(hp.dec_n_layers) * hp.dec_d_model},
        true);
    // codes is a separate list because it is moved into model_set_languages, while language_codes
    // stays on the model.
    std::vector<std::string> codes;
    m.language_codes.clear();
    m.language_token_ids.clear();
    if (multi) {
        for (int32_t i = 0; i < lf.n_languages && i < 100; ++i) {
            codes.emplace_back(kLanguages[i]);
            m.language_codes.emplace_back(kLanguages[i]);
            // Grows in step with language_codes, so index i in both names the same language.
            m.language_token_ids.push_back(50259 + i);
        }
    } else {
        // English models report one language and leave language_token_ids empty, as they have no
        // language tokens.
        codes = {"en"};
        m.language_codes = {"en"};
    }
    model_set_languages(m, std::move(codes));

    // Room for 15 tensors per encoder layer and 24 per decoder layer. The constant covers the 11
    // fixed tensors and the 2 frontend ones with 98 to spare. Four layers on each side give 60 +
    // 96 + 111 = 267.
    const size_t n_tensors = size_t(15 * hp.enc_n_layers + 24 * hp.dec_n_layers + 111);
    // The last value is no_alloc: the context holds tensor descriptions only, so its size depends
    // on the number of tensors and not on the weights.
    ggml_init_params ip = {ggml_tensor_overhead() * n_tensors, nullptr, true};
    m.weight_ctx = ggml_init(ip);
    if (!m.weight_ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    // The filterbank and window are not in the tensor directory, so they are created by hand and
    // filled separately at the end. They have to exist before the allocation below to get memory
    // along with the weights.
    ggml_tensor *bank = ggml_new_tensor_2d(m.weight_ctx, GGML_TYPE_F32, kBins, hp.num_mels);
    ggml_tensor *window = ggml_new_tensor_1d(m.weight_ctx, GGML_TYPE_F32, kFft);
    if (!bank || !window) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(bank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");
    std::vector<LoadEntry> entries;
    if (auralith_status s = map_tensors(lf, m.weight_ctx, entries)) return s;
    // Binds m.w from the context, so it has to follow the mapping that creates the named tensors.
    if (auralith_status s = whisper_load_model_tensors(m.weight_ctx, hp, m.w)) return s;
    ggml_backend_dev_t device = params ? static_cast<ggml_backend_dev_t>(params->device_handle) : nullptr;
    if (auralith_status s = select_backend(params ? params->backend_request : 0, device, "whisper", m.backends)) {
        return s;
    }
    m.primary_backend = m.backends.primary;
    // Without a primary backend the name falls back to that of the backend kind.
    m.backend_name = m.backends.primary ? ggml_backend_name(m.backends.primary) : backend_kind_name(m.backends.kind);
    // The dividing line of the load: tensors created in the context after this call would get no
    // memory, and no data can be written before it.
    if (auralith_status s = load_common::alloc_unmapped_weights(m.weight_ctx, m.backends, kWho, m.storage)) return s;
    if (auralith_status s = legacy_whisper_read_tensor_data(lf, entries)) return s;

    // The copy further down takes its length from the tensor, so the source vector must be exactly
    // that long.
    if (lf.filters.size() * sizeof(float) != ggml_nbytes(bank)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kWho,
                        lf.filters.size() * sizeof(float), ggml_nbytes(bank));
    }
    std::vector<float> hann(kFft);
    // Periodic Hann window: the divisor is kFft and not kFft - 1, as hann_periodic in the
    // hyperparameters says. Sample 0 is 0, sample 100 is 0.5 and sample 200 is 1; the last sample
    // stays just above 0.
    for (int32_t i = 0; i < kFft; ++i)
        hann[size_t(i)] = float(0.5 * (1.0 - std::cos(2.0 * 3.14159265358979323846 * i / kFft)));
    if (hann.size() * sizeof(float) != ggml_nbytes(window)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)",
                        kWho, hann.size() * sizeof(float), ggml_nbytes(window));
    }
    ggml_backend_tensor_set(bank, lf.filters.data(), 0, ggml_nbytes(bank));
    ggml_backend_tensor_set(window, hann.data(), 0, ggml_nbytes(window));
    // The frontend is built from the host copies, so it does not have to read the values back from
    // the backend.
    return whisper_logmel_frontend(hp, lf.filters, hann, m.frontend, m.has_frontend);
}

}  // namespace

// Token ids to keep out of the output. The English list is complete as it stands and ignores
// n_vocab, since only one English vocabulary size is accepted; the multilingual list has special
// ids appended.
std::vector<int32_t> legacy_whisper_suppress_tokens(bool multilingual, int32_t n_vocab) {
    static const int32_t en[] = {
        1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
        60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,
        930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,
        3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
        11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007,
        30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146, 50257, 50357, 50358, 50359, 50360, 50361};
    static const int32_t multi[] = {1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,
                                    31,    58,    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,
                                    503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,  1853,  1982,
                                    2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,
                                    7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
                                    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435,
                                    28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
    if (!multilingual) return {std::begin(en), std::end(en)};
    std::vector<int32_t> out(std::begin(multi), std::end(multi));
    // The ids near the end move with the vocabulary size, so they are computed: for 51865 they are
    // 50358 to 50362, and for 51866 they are 50359 to 50363. The start token is 50258 in both.
    for (int32_t id : {50258, n_vocab - 1507, n_vocab - 1506, n_vocab - 1505, n_vocab - 1504, n_vocab - 1503}) {
        out.push_back(id);
    }
    return out;
}

}  // namespace auralith::whisper

namespace auralith {

auralith_status legacy_whisper_load(const char *path, const auralith_model_params *params, auralith_model **out) {
    // All three pointers are required; out is cleared only after this test, so a rejected call
    // leaves the caller's value alone.
    if (!path || !params || !out) return AURALITH_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    return build_family_model<whisper::WhisperModel>(whisper_ops, out, [&](whisper::WhisperModel &m) {
        // Lives inside the callback, so the vocabulary, filters and directory are released once
        // the model is built. It must last through build, which reopens the file by the path kept
        // here.
        whisper::LegacyWhisperFile lf;
        if (auralith_status s = whisper::legacy_whisper_parse(path, lf)) return s;
        return whisper::build(m, lf, params);
    });
}

}  // namespace auralith
