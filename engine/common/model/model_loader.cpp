// Model-file recognition, metadata, dispatch to the family and the role check.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "ggml.h"
#include "gguf.h"
#include "model/gguf_check.h"
#include "model/legacy_loaders.h"
#include "model/metadata.h"
#include "model/model.h"
#include "model/records.h"
#include "model/role_tables.h"
#include "runtime/guard.h"

namespace auralith {
namespace {

// Turns a path into a loaded model. The first bytes choose between two legacy loaders and the GGUF
// route, where the metadata is read and checked before its architecture name selects the load
// hook. The outer wrapper then checks the model's roles against the hooks present and frees
// whatever a failed load left behind. The output pointer links these steps: it is cleared early,
// so non-null after a failure means there is a model to free.
constexpr uint32_t kLegacyGgmlMagic = 0x67676D6Cu;  // "lmgg" in file order
constexpr char kLoadName[] = "auralith_model_load_file";

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Only ENOENT counts as missing. With another stat error, such as a denied directory, the load
// goes on, and a failed open is then reported as an unreadable head.
bool path_missing(const char *path) {
    struct stat st;
    return ::stat(path, &st) != 0 && errno == ENOENT;
}

// Enough of the head to tell the formats apart: magic, version, Silero tag.
constexpr size_t kHeadBytes = 18;

// ggml's reader lets a shape through whose element count wraps to zero, and it
// never compares the data section with the file's size; both are checked here
// so that no later reader trusts an impossible tensor.
bool tensor_directory_sound(const gguf_context *gguf, uint64_t file_size) {
    const int64_t n = gguf_get_n_tensors(gguf);
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    for (int64_t i = 0; i < n; ++i) {
        const char *name = gguf_get_tensor_name(gguf, i);
        const int64_t *ne = gguf_get_tensor_ne(gguf, i);
        const ggml_type type = gguf_get_tensor_type(gguf, i);
        uint64_t elements = 1;
        bool ok = true;
        // The product is checked at each step, so dimensions 2^32 and 2^32 are refused rather than
        // wrapping to 0. A dimension of 0 is allowed and gives a tensor of no bytes.
        for (int d = 0; d < GGML_MAX_DIMS && ok; ++d) {
            ok = ne[d] >= 0 && !__builtin_mul_overflow(elements, uint64_t(ne[d]), &elements);
        }
        // Block 0 marks a shape already refused; the short-circuit below then keeps the modulo and
        // division from running with it.
        const uint64_t block = ok ? uint64_t(ggml_blck_size(type)) : 0;
        uint64_t bytes = 0, end = 0;
        // Quantised types store whole blocks, so the element count must divide evenly. For Q4_0,
        // with 32 elements in 18 bytes, a 64 x 2 tensor has 128 elements, 4 blocks and 72 bytes;
        // with the data section at 1024 and tensor offset 0 it ends at 1096. A file of 1096 bytes
        // passes the test below and one of 1095 fails.
        ok = ok && block > 0 && elements % block == 0 &&
             !__builtin_mul_overflow(elements / block, uint64_t(ggml_type_size(type)), &bytes) &&
             !__builtin_add_overflow(data_offset, uint64_t(gguf_get_tensor_offset(gguf, i)), &end) &&
             !__builtin_add_overflow(end, bytes, &end);
        if (!ok) {
            auralith_log(AURALITH_LOG_ERROR, "%s: tensor '%s' has an impossible shape", kLoadName, name ? name : "?");
            return false;
        }
        if (end > file_size) {
            auralith_log(AURALITH_LOG_ERROR, "%s: tensor '%s' extends past the end of the file", kLoadName,
                         name ? name : "?");
            return false;
        }
    }
    return true;
}

}  // namespace

// The magic is assembled from single bytes, lowest first, so the result does not depend on the
// host's byte order or the buffer's alignment. Any other magic answers gguf, leaving the refusal
// of foreign files to the later checks.
ModelFormat recognise_model_format(const uint8_t *head, size_t n) {
    if (!head || n < 4) return ModelFormat::unreadable;
    const uint32_t magic =
        uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    if (magic != kLegacyGgmlMagic) return ModelFormat::gguf;
    // The length test comes first because the comparison reads up to byte 17: 4 + 4 + 10 = 18. A
    // shorter head with the legacy magic falls through to legacy_whisper.
    if (n >= kHeadBytes && head[4] == 10 && head[5] == 0 && head[6] == 0 && head[7] == 0 &&
        std::memcmp(head + 8, "silero-16k", 10) == 0) {
        return ModelFormat::legacy_silero;
    }
    return ModelFormat::legacy_whisper;
}

ModelFile::~ModelFile() {
    if (gguf) gguf_free(gguf);
}

// Releases the context early and leaves the object usable. Clearing the pointer keeps the
// destructor from freeing it again; path, architecture and variant stay as they were.
void destroy_model_file(ModelFile *file) {
    if (!file) return;
    if (file->gguf) gguf_free(file->gguf);
    file->gguf = nullptr;
    file->metadata.clear();
}

// Takes ownership of the context on every path: it is freed here when there is no file to hold it,
// and otherwise belongs to the file even if a later check fails. Callers must not free it after
// the call.
auralith_status read_model_metadata_from(ModelFile *file, gguf_context *gguf, uint64_t file_size) {
    if (!file || !gguf) {
        if (gguf) gguf_free(gguf);
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    if (file->gguf) gguf_free(file->gguf);
    file->gguf = gguf;
    if (!tensor_directory_sound(gguf, file_size)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (kv_opt_string(gguf, "general.architecture", file->architecture) != KV_READ) {
        auralith_log(AURALITH_LOG_ERROR, "%s: general.architecture missing or not a string", kLoadName);
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // The variant is optional: an absent key passes and leaves the field unchanged, while a key of
    // another type is refused.
    if (kv_opt_string(gguf, "stt.variant", file->variant) == KV_WRONG_TYPE) {
        auralith_log(AURALITH_LOG_ERROR, "%s: stt.variant is not a string", kLoadName);
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t n = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n; ++i) {
        if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) continue;
        const char *key = gguf_get_key(gguf, i);
        const char *value = gguf_get_val_str(gguf, i);
        // emplace keeps an entry that is already there, so the first value of a repeated key wins.
        if (key && value) file->metadata.emplace(key, value);
    }
    return AURALITH_STATUS_OK;
}

auralith_status read_model_metadata(ModelFile *file, const char *path) {
    if (!file || !path) return AURALITH_STATUS_INVALID_ARGUMENT;
    file->path = path;
    struct stat st;
    if (::stat(path, &st) != 0) {
        if (errno == ENOENT) return AURALITH_STATUS_FILE_NOT_FOUND;
        // When the size cannot be learned it counts as 0, and the directory check then refuses any
        // tensor that ends beyond byte 0.
        st.st_size = 0;
    }
    {
        File f(std::fopen(path, "rb"));
        std::string why;
        // This check runs before ggml parses the file, and the enclosing block closes the handle
        // before ggml opens the path itself.
        if (!gguf_file_sound(f.get(), st.st_size > 0 ? uint64_t(st.st_size) : 0, why)) {
            auralith_log(AURALITH_LOG_ERROR, "%s: '%s' is not a readable GGUF file: %s", kLoadName, path, why.c_str());
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // With no_alloc set and no ggml context requested, ggml reads the header, pairs and tensor
    // directory but not the tensor data.
    gguf_init_params params = {/*no_alloc =*/true, /*ctx =*/nullptr};
    gguf_context *gguf = gguf_init_from_file(path, params);
    if (!gguf) {
        auralith_log(AURALITH_LOG_ERROR, "%s: '%s' is not a readable GGUF file", kLoadName, path);
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    return read_model_metadata_from(file, gguf, st.st_size > 0 ? uint64_t(st.st_size) : 0);
}

auralith_status load_model_by_magic(const char *path, const auralith_model_params *params, auralith_model **out,
                                    arch_lookup_fn lookup) {
    static std::once_flag timer_once;
    std::call_once(timer_once, [] { ggml_time_init(); });

    // The output is cleared before any other argument is checked, because load_model_file_with
    // looks at it after a failure to decide whether to free a model.
    if (!out) return AURALITH_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (!path) return AURALITH_STATUS_INVALID_ARGUMENT;

    auralith_model_params copy;
    if (!copy_caller_record(params, AURALITH_MODEL_PARAMS_MIN_SIZE, &auralith_model_params_init, copy)) {
        return AURALITH_STATUS_BAD_STRUCT;
    }
    // Any non-zero value becomes 1, so the loaders see only 0 or 1.
    copy.no_mmap = copy.no_mmap ? 1 : 0;
    // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused
    // along with values above the last backend.
    if (static_cast<uint32_t>(copy.backend_request) > AURALITH_BACKEND_ROCM) {
        auralith_log(AURALITH_LOG_ERROR, "%s: invalid backend request %d", kLoadName, copy.backend_request);
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }

    if (path_missing(path)) {
        auralith_log(AURALITH_LOG_ERROR, "%s: file not found: '%s'", kLoadName, path);
        return AURALITH_STATUS_FILE_NOT_FOUND;
    }
    ModelFormat format = ModelFormat::unreadable;
    {
        File f(std::fopen(path, "rb"));
        uint8_t head[kHeadBytes];
        // A failed open leaves the format unreadable, and so does a read of fewer than 4 bytes.
        // The handle closes with this block, before a loader is given the path.
        if (f) format = recognise_model_format(head, std::fread(head, 1, sizeof head, f.get()));
    }
    switch (format) {
        case ModelFormat::unreadable:
            auralith_log(AURALITH_LOG_ERROR, "%s: cannot read the head of '%s'", kLoadName, path);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        case ModelFormat::legacy_silero:
            return legacy_silero_load(path, &copy, out);
        case ModelFormat::legacy_whisper:
            return legacy_whisper_load(path, &copy, out);
        case ModelFormat::gguf:
            break;
    }

    // The file record and the parameter copy live in this frame, so a load hook must not leave
    // pointers to them in the model.
    ModelFile file;
    if (const auralith_status s = read_model_metadata(&file, path); s != AURALITH_STATUS_OK) return s;
    const arch_ops *arch = lookup ? lookup(file.architecture.c_str()) : nullptr;
    if (!arch) {
        auralith_log(AURALITH_LOG_ERROR, "%s: unknown architecture '%s'", kLoadName, file.architecture.c_str());
        return AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    if (!arch->load) {
        auralith_log(AURALITH_LOG_ERROR, "%s: architecture '%s' is not supported by this build", kLoadName,
                     file.architecture.c_str());
        return AURALITH_STATUS_NOT_IMPLEMENTED;
    }
    if (const auralith_status s = arch->load(&file, &copy, out); s != AURALITH_STATUS_OK) return s;
    // Replaces any metadata the hook set with the file's string pairs. Legacy loaders return
    // earlier and do not pass here.
    if (*out) (*out)->metadata = file.metadata;
    return AURALITH_STATUS_OK;
}

auralith_status load_model_by_magic(const char *path, const auralith_model_params *params, auralith_model **out) {
    return load_model_by_magic(path, params, out, &find_arch);
}

auralith_status load_model_file_with(const char *path, const auralith_model_params *params, auralith_model **out,
                                     arch_lookup_fn lookup) {
    auralith_status status = guarded(kLoadName, [&] { return load_model_by_magic(path, params, out, lookup); });
    if (status == AURALITH_STATUS_OK && out && *out) status = validate_model_roles(*out);
    // Covers a load that failed after setting the output as well as a model refused by the role
    // check, so the caller gets either a usable model or null.
    if (status != AURALITH_STATUS_OK && out && *out) {
        auralith_model_free(*out);
        *out = nullptr;
    }
    return status;
}

// The tests form one chain in which the first failure gives the reason, and later branches rely on
// earlier ones: the turn table is known to exist before its hooks are read, and info is called
// only once it is known to be set.
auralith_status validate_model_roles(auralith_model *model) {
    if (!model || !model->arch) return AURALITH_STATUS_NOT_IMPLEMENTED;
    const arch_ops &ops = *model->arch;
    const bool asr_hooks = ops.init_context && ops.run;
    // Only ASR is assumed by default. A model serving other roles must set its bits in the load
    // hook, or it is refused as serving none.
    if (asr_hooks && model->roles == 0) model->roles = ROLE_ASR;
    const uint32_t roles = model->roles;
    const char *reason = nullptr;
    const auralith_turn_info *info = nullptr;
    const turn_ops *turn = ops.turn;

    if (roles == 0) {
        reason = "serves no role";
    } else if (roles & ~0x1Fu) {
        reason = "sets an unknown role bit";
    } else if ((roles & ROLE_ASR) && !asr_hooks) {
        reason = "sets the ASR role without init_context / run hooks";
    } else if ((roles & ROLE_DIARIZE) && !ops.diarize) {
        reason = "sets the DIARIZE role without a diarize ops table";
    } else if ((roles & ROLE_LANGID) && !ops.langid) {
        reason = "sets the LANGID role without a langid ops table";
    } else if ((roles & ROLE_VAD) && !ops.vad) {
        reason = "sets the VAD role without a vad ops table";
    } else if (!(roles & ROLE_TURN)) {
        // Without the TURN role the model has passed, and the chain stops here; the branches below
        // apply to TURN models alone.
        reason = nullptr;
    } else if (!turn) {
        reason = "sets the TURN role without a turn ops table";
    } else if (!turn->info || !turn->new_session) {
        reason = "sets the TURN role with a turn ops table missing info / new_session";
    } else if (!(info = turn->info(model))) {
        // A table that answers with no record at all cannot be sized.
        reason = "reports no turn sizes";
    } else if (info->frame_samples < 0 || info->max_audio_samples < 0 || info->lookahead_frames < 0) {
        // With negatives excluded, frame_samples above 0 means streaming and 0 means whole clips.
        // Streaming needs step, reset and max_audio_samples of 0, so 512 with 0 passes and 512
        // with 16000 is refused; a clip model needs score_clip.
        reason = "reports negative turn sizes";
    } else if (info->frame_samples > 0 && (!turn->step || !turn->reset)) {
        reason = "is a streaming TURN model without step / reset";
    } else if (info->frame_samples > 0 && info->max_audio_samples != 0) {
        reason = "is a streaming TURN model with max_audio_samples > 0";
    } else if (info->frame_samples == 0 && !turn->score_clip) {
        reason = "is a clip TURN model without score_clip";
    }
    if (!reason) return AURALITH_STATUS_OK;
    auralith_log(AURALITH_LOG_ERROR, "%s: arch '%s' %s (roles 0x%x)", kLoadName, ops.name ? ops.name : "(unknown)",
                 reason, roles);
    return AURALITH_STATUS_NOT_IMPLEMENTED;
}

}  // namespace auralith

extern "C" {

auralith_status auralith_model_load_file(const char *path, const auralith_model_params *params, auralith_model **out) {
    return auralith::load_model_file_with(path, params, out, &auralith::find_arch);
}

// The base destructor is virtual, so this runs the family's own clean-up. Null is accepted and
// does nothing.
void auralith_model_free(auralith_model *model) { delete model; }

}  // extern "C"
