// libFuzzer target: a small valid file of every built family and of each
// Parakeet variant, mutated by the input (integer, float, string and bool
// keys set to chosen or boundary values, arrays resized and their elements
// changed, keys and tensors removed, tensors reshaped or retyped to any
// type), written out and loaded through the registry into the family's load
// hook. Every model that loads then runs on a clip of two seconds (once
// diarized where it offers that), batched and streamed where it offers them,
// in a session context as small as the audio-language models allow: a model
// that loads must never end the process later, nor make a run cost more
// than 20 times the unmutated model's processor time on the same clip or
// take more than 1 GB (findings: the input is reported, and the process ends
// at one of memory, or of time with FUZZ_BUDGET=trap).
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "auralith.h"
#include "family_fixtures.h"
#include "model/model.h"
#include "model/role_tables.h"
#include "runtime/guard.h"
#include "runtime/log.h"
#include "runtime/session.h"
#include "runtime/stream.h"

namespace {

using vellicor::fixtures::all_model_rows;
using CohereFile = vellicor::fixtures::ModelWriter;

const int32_t kSignedBoundaries[] = {
    0,    1,    2,    3,    4,    7,  8,  9,   13,      70,      -1,      -2,      -3,         127,        128,
    1023, 1024, 1025, 4096, 4097, 64, 65, 256, 1 << 15, 1 << 16, 1 << 20, 1 << 30, 0x7FFFFFFE, 0x7FFFFFFF, INT32_MIN};
// Array lengths: empty, a few, the bounds the loaders keep and far past them.
const uint32_t kLengths[] = {0, 1, 2, 3, 4, 5, 8, 63, 64, 65, 1024, 1025, 4096, 1u << 16, 1u << 20};
const uint32_t kBoundaries[] = {0,        1,        2,          3,          4,          7,          8,        9,
                                127,      128,      129,        256,        512,        513,        1u << 15, 1u << 16,
                                1u << 20, 1u << 30, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 16000,    400};
const char *const kWords[] = {"",
                              "hann",
                              "hann_periodic",
                              "reflect",
                              "constant",
                              "none",
                              "mel",
                              "relu",
                              "silu",
                              "gelu",
                              "per_feature",
                              "global",
                              "unigram",
                              "gpt2",
                              "cohere_asr",
                              "whisper",
                              "\xFF\xFE",
                              "<|en|>",
                              "tdt",
                              "rnnt",
                              "ctc",
                              "regular",
                              "batch_norm",
                              "layer_norm",
                              "kestrel",
                              "ff",
                              "transformers",
                              "chunked_limited",
                              "chunked_limited_with_rc",
                              "raw"};

// A mutation is an op byte, an index byte and a value: four bytes when the
// op's top bit is set, else one byte repeated, so that short inputs (libFuzzer
// starts with a few bytes) already carry several mutations. Missing bytes
// read as zero.
struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    bool take(uint8_t &op, uint8_t &index, uint32_t &value) {
        if (n == 0) return false;
        op = next();
        index = next();
        if (op & 0x80) {
            value = 0;
            for (int i = 0; i < 4; ++i) value |= uint32_t(next()) << (8 * i);
        } else {
            value = uint32_t(next()) * 0x01010101u;
        }
        op &= 0x7F;
        return true;
    }
};

std::vector<int64_t> keys_of_type(gguf_context *ctx, gguf_type type) {
    std::vector<int64_t> out;
    for (int64_t k = 0; k < gguf_get_n_kv(ctx); ++k) {
        if (gguf_get_kv_type(ctx, k) == type) out.push_back(k);
    }
    return out;
}

size_t element_size(gguf_type type) {
    switch (type) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL:
            return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:
            return 2;
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32:
            return 4;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64:
            return 8;
        default:
            return 0;
    }
}

// A value for an integer element: a signed boundary, or the input's own bits.
int32_t signed_value(uint8_t index, uint32_t value) {
    return index & 1 ? int32_t(value) : kSignedBoundaries[value % std::size(kSignedBoundaries)];
}

// An array key resized (new elements repeat the boundary chosen) or one
// element changed.
void mutate_array(gguf_context *k, int64_t id, bool resize, uint8_t index, uint32_t value) {
    const std::string key = gguf_get_key(k, id);
    const gguf_type type = gguf_get_arr_type(k, id);
    const size_t n = gguf_get_arr_n(k, id);
    if (type == GGUF_TYPE_STRING) {
        std::vector<std::string> v;
        for (size_t i = 0; i < n; ++i) v.emplace_back(gguf_get_arr_str(k, id, i));
        const std::string word = kWords[(value >> 8) % std::size(kWords)];
        if (resize) {
            v.resize(std::min<size_t>(kLengths[value % std::size(kLengths)], 1u << 16), word);
        } else if (!v.empty()) {
            v[value % v.size()] = word;
        }
        std::vector<const char *> ptrs;
        for (const std::string &w : v) ptrs.push_back(w.c_str());
        gguf_set_arr_str(k, key.c_str(), ptrs.data(), ptrs.size());
        return;
    }
    const size_t size = element_size(type);
    if (size == 0) return;
    std::vector<uint8_t> bytes(static_cast<const uint8_t *>(gguf_get_arr_data(k, id)),
                               static_cast<const uint8_t *>(gguf_get_arr_data(k, id)) + n * size);
    // The element's bytes: a float key takes the input's bits, the others a
    // boundary (little-endian, cut to the element's width).
    uint8_t element[8] = {};
    const int32_t v = type == GGUF_TYPE_FLOAT32 ? int32_t(value) : signed_value(index, value >> 4);
    const int64_t wide = v;
    std::memcpy(element, &wide, sizeof wide);
    if (resize) {
        const size_t want = kLengths[(value >> 24) % std::size(kLengths)];
        const size_t old = n;
        bytes.resize(want * size);
        for (size_t i = old; i < want; ++i) std::memcpy(bytes.data() + i * size, element, size);
        gguf_set_arr_data(k, key.c_str(), type, bytes.data(), want);
    } else if (n > 0) {
        std::memcpy(bytes.data() + (size_t(index) % n) * size, element, size);
        gguf_set_arr_data(k, key.c_str(), type, bytes.data(), n);
    }
}

// Any ggml type the tensor's rows can hold whole blocks of.
void retype(vellicor::fixtures::WriterTensor &t, uint32_t value) {
    const ggml_type type = ggml_type(value % GGML_TYPE_COUNT);
    const int64_t block = ggml_blck_size(type);
    if (block <= 0 || ggml_type_size(type) == 0 || t.shape.empty() || t.shape[0] % block != 0) return;
    t.type = type;
}

bool g_verbose = false;
// The keys this input's mutations set, for a finding's line.
std::string g_mutations;

// Each key a mutation changes, with its new value (printed under FUZZ_VERBOSE).
void note(const std::string &key, const std::string &value) {
    g_mutations += " " + key + "=" + value;
    if (g_verbose) std::fprintf(stderr, "mutation: %s = %s\n", key.c_str(), value.c_str());
}

void mutate(CohereFile &f, uint8_t op, uint8_t index, uint32_t value) {
    gguf_context *k = f.keys();
    auto &tensors = f.tensors();
    switch (op % 12) {
        case 0:
        case 1: {
            const std::vector<int64_t> keys = keys_of_type(k, GGUF_TYPE_UINT32);
            if (keys.empty()) return;
            const std::string key = gguf_get_key(k, keys[index % keys.size()]);
            const uint32_t v = op % 8 == 0 ? kBoundaries[value % std::size(kBoundaries)] : value;
            note(key, std::to_string(v));
            gguf_set_val_u32(k, key.c_str(), v);
            return;
        }
        case 2: {
            const std::vector<int64_t> keys = keys_of_type(k, GGUF_TYPE_FLOAT32);
            if (keys.empty()) return;
            float v;
            std::memcpy(&v, &value, sizeof v);
            const std::string key = gguf_get_key(k, keys[index % keys.size()]);
            note(key, std::to_string(v));
            gguf_set_val_f32(k, key.c_str(), v);
            return;
        }
        case 3: {
            const std::vector<int64_t> keys = keys_of_type(k, GGUF_TYPE_STRING);
            if (keys.empty()) return;
            const std::string key = gguf_get_key(k, keys[index % keys.size()]);
            note(key, std::string("\"") + kWords[value % std::size(kWords)] + "\"");
            gguf_set_val_str(k, key.c_str(), kWords[value % std::size(kWords)]);
            return;
        }
        case 4: {
            const int64_t n = gguf_get_n_kv(k);
            if (n == 0) return;
            const std::string key = gguf_get_key(k, index % n);
            note(key, "(removed)");
            gguf_remove_key(k, key.c_str());
            return;
        }
        case 5:
            if (tensors.empty()) return;
            note(tensors[value % tensors.size()].name, "(removed)");
            tensors.erase(tensors.begin() + std::ptrdiff_t(value % tensors.size()));
            return;
        case 6: {
            // A dimension of the tensor changes; its values follow the new size.
            if (tensors.empty()) return;
            vellicor::fixtures::WriterTensor &t = tensors[value % tensors.size()];
            t.shape[size_t(index) % t.shape.size()] = int64_t(1 + (value >> 16) % 70);
            size_t count = 1;
            for (int64_t d : t.shape) count *= size_t(d);
            t.values.resize(count, 0.25f);
            t.type = GGML_TYPE_F32;
            note(t.name, "(reshaped)");
            return;
        }
        case 7:
            if (!tensors.empty()) retype(tensors[value % tensors.size()], uint32_t(index) * 7 + (value >> 16));
            return;
        case 8: {
            const std::vector<int64_t> keys = keys_of_type(k, GGUF_TYPE_INT32);
            if (keys.empty()) return;
            const std::string key = gguf_get_key(k, keys[(value >> 24) % keys.size()]);
            note(key, std::to_string(signed_value(index, value & 0xFFFFFF)));
            gguf_set_val_i32(k, key.c_str(), signed_value(index, value & 0xFFFFFF));
            return;
        }
        case 9: {
            const std::vector<int64_t> keys = keys_of_type(k, GGUF_TYPE_BOOL);
            if (keys.empty()) return;
            const std::string key = gguf_get_key(k, keys[index % keys.size()]);
            gguf_set_val_bool(k, key.c_str(), value & 1);
            return;
        }
        case 10:
        case 11: {
            const std::vector<int64_t> keys = keys_of_type(k, GGUF_TYPE_ARRAY);
            if (keys.empty()) return;
            note(gguf_get_key(k, keys[index % keys.size()]), "(array changed)");
            mutate_array(k, keys[index % keys.size()], op % 12 == 10, uint8_t(value >> 8), value);
            return;
        }
    }
}

// The heap's peak over a run, through the sanitizer's allocator when there
// is one (the long run has none: its runs are measured by time alone).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *)) __attribute__((weak));
std::atomic<size_t> g_peak{0};
void on_malloc(const volatile void *, size_t) {
    const size_t now = __sanitizer_get_current_allocated_bytes();
    size_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
void on_free(const volatile void *) {}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Per row: inputs, models that loaded, budget findings; printed at exit
// ("row <label>: ...") for the long run's summary.
struct RowCounts {
    long inputs = 0, loaded = 0, findings = 0;
};
std::vector<RowCounts> g_counts;

void print_counts() {
    for (size_t i = 0; i < g_counts.size(); ++i) {
        if (g_counts[i].inputs == 0) continue;
        std::fprintf(stderr, "row %s: %ld inputs, %ld loaded, %ld findings\n",
                     vellicor::fixtures::all_model_rows()[i].label().c_str(), g_counts[i].inputs, g_counts[i].loaded,
                     g_counts[i].findings);
    }
}

constexpr double kTimeFactor = 20.0;
// Below this a run's time is noise, whatever the model's own.
constexpr double kTimeFloorSeconds = 1.0;
constexpr size_t kMemoryBudget = size_t(1) << 30;

// The processor time of each row's unmutated model on the runs (0: not yet
// measured), and the row being measured.
std::vector<double> g_base_seconds;
int g_measuring = -1;

struct Budget {
    int row;
    const char *what;
    double t0 = cpu_seconds();
    size_t heap0 = __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
    Budget(int r, const char *w) : row(r), what(w) { g_peak.store(heap0); }
    ~Budget() {
        const double spent = cpu_seconds() - t0;
        const size_t peak = g_peak.load() > heap0 ? g_peak.load() - heap0 : 0;
        if (g_measuring >= 0) {
            g_base_seconds[size_t(row)] += spent;
            return;
        }
        const double allowed = std::max(kTimeFactor * g_base_seconds[size_t(row)], kTimeFloorSeconds);
        if (spent <= allowed && peak <= kMemoryBudget) return;
        ++g_counts[size_t(row)].findings;
        std::fprintf(stderr, "FINDING %s %s: %.2f s of processor time (allowed %.2f), %.0f MB more heap;%s\n",
                     vellicor::fixtures::all_model_rows()[size_t(row)].label().c_str(), what, spent, allowed,
                     double(peak) / 1048576.0, g_mutations.c_str());
        // Memory is the same on every machine; time is the machine's too.
        const char *mode = std::getenv("FUZZ_BUDGET");
        if (peak > kMemoryBudget || (mode && std::strcmp(mode, "trap") == 0)) __builtin_trap();
    }
};

// A hook called past the interface's wall: its exceptions become statuses there.
template <class F>
void walled(F &&work) {
    (void)auralith::guarded("fuzz", [&] { return work(); });
}

std::string scratch_path() {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/family_load_fuzz." + std::to_string(getpid()) + ".gguf";
}

void run_once(int row, auralith_model *model, const void *ext, bool offline_road) {
    static const std::vector<float> clip = cohere_test::test_audio(32000);
    Budget budget(row, "run");
    // A diarizer runs through its role table.
    if (const auralith::diarize_ops *d = model->arch ? model->arch->diarize : nullptr) {
        std::unique_ptr<auralith_diarize_session> ds(d->new_session());
        ds->model = model;
        ds->n_threads = 1;
        auralith::DiarizeResult result;
        (void)d->diarize(ds.get(), clip.data(), int(clip.size()), nullptr, &result);
        return;
    }
    // A voice-activity model streams a few frames through its table.
    if (const auralith::vad_ops *v = model->arch ? model->arch->vad : nullptr) {
        const int32_t F = v->info(model);
        if (F <= 0) return;
        std::unique_ptr<auralith_vad_session> vs(v->new_session());
        vs->model = model;
        vs->n_threads = 1;
        v->reset(vs.get());
        std::vector<float> audio(size_t(F) * 3, 0.0f);
        std::copy_n(clip.begin(), std::min(clip.size(), audio.size()), audio.begin());
        std::vector<float> probs(3);
        (void)v->process(vs.get(), audio.data(), 3, probs.data());
        return;
    }
    // A language identifier scores the clip through its table.
    if (const auralith::langid_ops *l = model->arch ? model->arch->langid : nullptr) {
        std::unique_ptr<auralith_langid_session> ls(l->new_session());
        ls->model = model;
        ls->n_threads = 1;
        std::vector<float> logits;
        (void)l->run(ls.get(), clip.data(), int32_t(clip.size()), logits);
        return;
    }
    // A turn model scores the clip, or steps a few frames, through its table.
    if (const auralith::turn_ops *t = model->arch ? model->arch->turn : nullptr) {
        const auralith_turn_info *info = t->info(model);
        if (!info) return;
        std::unique_ptr<auralith_turn_session> ts(t->new_session());
        ts->model = model;
        ts->n_threads = 1;
        float prob = 0.0f;
        if (info->frame_samples <= 0) {
            const int64_t n = std::min<int64_t>(int64_t(clip.size()), info->max_audio_samples);
            if (n > 0 && t->score_clip) (void)t->score_clip(ts.get(), clip.data(), n, &prob);
            return;
        }
        t->reset(ts.get());
        std::vector<float> audio(size_t(info->frame_samples) * 3, 0.0f);
        std::copy_n(clip.begin(), std::min(clip.size(), audio.size()), audio.begin());
        std::vector<float> turn(3), vad(3);
        (void)t->step(ts.get(), audio.data(), 3, turn.data(), info->reports_vad ? vad.data() : nullptr);
        return;
    }
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = 1;
    // A model may declare any context, and its decoder cache takes that size
    // (gigabytes for a large count, past the fuzzer's memory limit); a session
    // context bounds it, as an application's does. The audio-language models'
    // prompts need 256 positions of output room beside the clip's tokens.
    sp.n_ctx = 512;
    auralith_session *session = nullptr;
    if (auralith_session_init(model, &sp, &session) != AURALITH_STATUS_OK) return;
    auralith_run_params rp;
    auralith_run_params_init(&rp);
    // A row's exact-run extension keeps a run to one decode (no sampled
    // fallback at rising temperatures).
    rp.ext = ext;
    (void)auralith_run(session, clip.data(), int(clip.size()), &rp);
    const auralith::arch_ops *ops = model->arch;
    if (ops && ops->run_batch) {
        // Two utterances of different lengths, together where the family batches.
        const float *samples[] = {clip.data(), clip.data() + 8000};
        const int counts[] = {int(clip.size()), int(clip.size()) - 16000};
        walled([&] { return ops->run_batch(session, samples, counts, 2, &rp); });
    }
    if (ops && ops->stream_begin && ops->stream_feed && ops->stream_finish) {
        walled([&]() -> auralith_status {
            if (ops->stream_begin(session, &rp, nullptr) != AURALITH_STATUS_OK) return AURALITH_STATUS_OK;
            auralith_stream_update u;
            auralith::stream_update_init(&u);
            for (size_t at = 0; at < clip.size(); at += 4000) {
                if (ops->stream_feed(session, clip.data() + at, 4000, &u) != AURALITH_STATUS_OK) break;
            }
            (void)ops->stream_finish(session, &u);
            if (ops->stream_reset) ops->stream_reset(session);
            return AURALITH_STATUS_OK;
        });
    }
    if (model->caps.features & auralith::FEATURE_DIARIZATION) {
        // Half a second: a few diarizer frames and encoder chunks, on either
        // multi-talker road.
        static const std::vector<float> longer = cohere_test::test_audio(8000);
        if (offline_road) {
            setenv("AURALITH_MULTITALKER_OFFLINE", "1", 1);
        } else {
            unsetenv("AURALITH_MULTITALKER_OFFLINE");
        }
        rp.diarize = 2;
        (void)auralith_run(session, longer.data(), int(longer.size()), &rp);
    }
    auralith_session_free(session);
}

}  // namespace

// FUZZ_FAMILY=<row> gives every input to one row (an architecture, or an
// architecture and variant such as parakeet_multitalker): a long run can then
// spend its time on each apart (their loads differ 40-fold in cost).
static int g_only_row = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // FUZZ_VERBOSE keeps the engine's lines, to read what one input did.
    g_verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    if (!g_verbose) {
        auralith::set_log_callback(&auralith_log_silent, nullptr);
        ggml_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    }
    // A family built without an entry here would go unfuzzed.
    for (const auralith::arch_ops *const *r = auralith::arch_registry();
         r != auralith::arch_registry() + auralith::kArchCount; ++r) {
        if (!*r || !(*r)->load) continue;
        if (!vellicor::fixtures::family_fixture((*r)->name)) __builtin_trap();
    }
    if (__sanitizer_install_malloc_and_free_hooks && __sanitizer_get_current_allocated_bytes)
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    g_base_seconds.assign(all_model_rows().size(), 0.0);
    g_counts.assign(all_model_rows().size(), RowCounts{});
    std::atexit(print_counts);
    if (const char *only = std::getenv("FUZZ_FAMILY"); only && *only) {
        for (size_t i = 0; i < all_model_rows().size(); ++i) {
            if (all_model_rows()[i].label() == only) g_only_row = int(i);
        }
        if (g_only_row < 0) __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t which = g_only_row >= 0 ? size_t(g_only_row) : (data[0] >> 1) % all_model_rows().size();
    static std::vector<std::unique_ptr<CohereFile>> bases(all_model_rows().size());
    static const std::string path = scratch_path();
    const auto &row = all_model_rows()[which];
    if (!bases[which]) {
        bases[which] = std::make_unique<CohereFile>();
        row.fill(*bases[which]);
        // The unmutated model's own runs, the measure of the mutated ones'.
        auralith_model *model = nullptr;
        if (bases[which]->write(path) && auralith_model_load_file(path.c_str(), nullptr, &model) == 0 && model) {
            g_measuring = int(which);
            run_once(int(which), model, row.exact_runs ? row.exact_runs() : nullptr, data[0] & 1);
            g_measuring = -1;
            auralith_model_free(model);
        }
    }
    CohereFile f;
    gguf_set_kv(f.keys(), bases[which]->keys());
    f.tensors() = bases[which]->tensors();
    g_mutations.clear();
    Reader in{data + 1, size - 1};
    uint8_t op = 0, index = 0;
    uint32_t value = 0;
    for (int i = 0; i < 16 && in.take(op, index, value); ++i) mutate(f, op, index, value);

    try {
        if (!f.write(path)) return 0;
    } catch (const std::invalid_argument &) {
        return 0;  // a type whose blocks the rows cannot hold: no file to load
    }
    ++g_counts[which].inputs;
    auralith_model *model = nullptr;
    if (auralith_model_load_file(path.c_str(), nullptr, &model) == AURALITH_STATUS_OK && model) {
        ++g_counts[which].loaded;
        run_once(int(which), model, row.exact_runs ? row.exact_runs() : nullptr, data[0] & 1);
        auralith_model_free(model);
    }
    return 0;
}
