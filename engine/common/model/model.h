// The model base, the architecture record and the model file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auralith.h"

struct gguf_context;
struct ggml_backend;
struct auralith_session;
// Stream records (stream.h); no entry point of the interface opens a stream.
struct auralith_stream_params;
struct auralith_stream_update;

namespace auralith {

struct Tokenizer;
struct ModelFile;

// What a model serves.
enum : uint32_t {
    ROLE_ASR = 0x1,
    ROLE_DIARIZE = 0x2,
    ROLE_LANGID = 0x4,
    ROLE_VAD = 0x8,
    ROLE_TURN = 0x10,
};

// Capability feature bits; bit 3 is set by every family.
enum : uint64_t {
    FEATURE_BASE = 1ull << 3,
    FEATURE_PNC = 1ull << 4,
    FEATURE_ITN = 1ull << 5,
    FEATURE_DIARIZATION = 1ull << 6,
    FEATURE_VOCABULARY = 1ull << 7,
    FEATURE_CONTEXT_PROMPT = 1ull << 8,
    FEATURE_INSTRUCT = 1ull << 9,
    FEATURE_TRANSCRIPT_PREFIX = 1ull << 10,
};

// Role tables (role_tables.h).
struct diarize_ops;
struct langid_ops;
struct vad_ops;
struct turn_ops;

// One architecture's operations; null where the architecture lacks one.
struct arch_ops {
    const char *name;
    auralith_status (*load)(const ModelFile *file, const auralith_model_params *params, auralith_model **out);
    auralith_status (*init_context)(auralith_model *model, const auralith_session_params *params,
                                    auralith_session **out);
    auralith_status (*run)(auralith_session *session, const float *samples, int n, const auralith_run_params *params);
    auralith_status (*run_batch)(auralith_session *session, const float *const *samples, const int *counts, int n,
                                 const auralith_run_params *params);
    auralith_status (*stream_info)(auralith_session *session, const void *reserved,
                                   const auralith_stream_params *stream);
    auralith_status (*stream_begin)(auralith_session *session, const auralith_run_params *params,
                                    const auralith_stream_params *stream);
    auralith_status (*stream_feed)(auralith_session *session, const float *samples, int n,
                                   auralith_stream_update *update);
    auralith_status (*stream_finish)(auralith_session *session, auralith_stream_update *update);
    void (*stream_reset)(auralith_session *session);
    bool (*accepts_ext)(const auralith_model *model, int kind, uint32_t tag);
    auralith_status (*pre_run)(auralith_session *session, const auralith_run_params *params);
    const diarize_ops *diarize;
    const langid_ops *langid;
    const vad_ops *vad;
    const turn_ops *turn;
};

// A GGUF file's metadata, opened without tensor data.
struct ModelFile {
    ModelFile() = default;
    ModelFile(const ModelFile &) = delete;
    ModelFile &operator=(const ModelFile &) = delete;
    ~ModelFile();

    std::string path;
    std::string architecture;
    std::string variant;
    std::map<std::string, std::string> metadata;
    gguf_context *gguf = nullptr;
};

}  // namespace auralith

struct auralith_capabilities {
    int32_t sample_rate = 16000;
    int32_t n_languages = 0;
    const char *const *languages = nullptr;
    int32_t timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    bool lang_detect = false;
    bool translate = false;
    bool streaming = false;
    int64_t max_audio_ms = 0;
    int32_t n_target_languages = 0;
    const char *const *target_languages = nullptr;
    uint64_t features = 0;
    // Context budget of encoder-decoder and language-model families, set by
    // set_context_budget; the interface itself reads none of it.
    bool has_context_budget = false;
    bool encoder_decoder = false;
    int32_t context_tokens = 0;
    int32_t prompt_overhead_tokens = 0;
    int32_t output_reserve_tokens = 0;
    double ms_per_audio_token = 0.0;
    int64_t kv_values_per_token = 0;
};

// Base of every family's model; created by a load hook, freed with
// auralith_model_free.
struct auralith_model {
    auralith_model() = default;
    auralith_model(const auralith_model &) = delete;
    auralith_model &operator=(const auralith_model &) = delete;
    virtual ~auralith_model() = default;

    virtual const auralith::Tokenizer *tokenizer() const { return nullptr; }

    const auralith::arch_ops *arch = nullptr;
    uint32_t roles = 0;  // 0 from the load hook: decided by the hooks present
    std::string variant;
    std::map<std::string, std::string> metadata;
    std::string backend_name;
    // ggml's CPU backend holds one work buffer and one thread-pool slot, so the
    // graphs of several sessions on this model's backends take turns.
    std::mutex compute_lock;
    ggml_backend *primary_backend = nullptr;
    auralith_capabilities caps;
    int64_t load_time_us = 0;
    std::vector<std::string> languages;
    std::vector<const char *> language_ptrs;
    std::vector<std::string> target_languages;
    std::vector<const char *> target_language_ptrs;
    std::vector<std::string> translation_pairs;
};

namespace auralith {

// What the first bytes of a model file say; anything but the old ggml magic is
// left to the GGUF reader.
enum class ModelFormat { unreadable, gguf, legacy_whisper, legacy_silero };
ModelFormat recognise_model_format(const uint8_t *head, size_t n);

// Format recognition and dispatch; lookup finds the architecture by name.
using arch_lookup_fn = const arch_ops *(*)(const char *name);
auralith_status load_model_by_magic(const char *path, const auralith_model_params *params, auralith_model **out,
                                    arch_lookup_fn lookup);
auralith_status load_model_by_magic(const char *path, const auralith_model_params *params, auralith_model **out);

// The whole public load (exception wall, role check, clean-up) over a lookup.
auralith_status load_model_file_with(const char *path, const auralith_model_params *params, auralith_model **out,
                                     arch_lookup_fn lookup);

auralith_status read_model_metadata(ModelFile *file, const char *path);
// Checks the tensor directory against the file's size and reads architecture,
// variant and string pairs from an open context, which the ModelFile then owns.
auralith_status read_model_metadata_from(ModelFile *file, gguf_context *gguf, uint64_t file_size);
void destroy_model_file(ModelFile *file);

auralith_status validate_model_roles(auralith_model *model);

// The 23 architectures in search order.
constexpr size_t kArchCount = 23;
const arch_ops *const *arch_registry();
const arch_ops *find_arch(const char *name);

#ifdef AURALITH_TEST_SEAMS
// Tests only: one more architecture that find_arch answers after the 23.
void register_test_arch(const arch_ops *ops);
#endif

}  // namespace auralith
