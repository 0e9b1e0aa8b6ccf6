/*
 * Reads GGUF metadata keys into C++ values with differing strictness. The optional readers without
 * an owner only report absent, read or wrong type; the required ones turn anything but a good read
 * into a load error with a line naming the owner; those ending in _or put a default in place of an
 * absent key but still refuse a wrong type. The capability and language readers build on them to
 * fill a model. Its language lists are strings with an array of C pointers beside them, which must
 * be rebuilt whenever the strings change.
 */
#include "model/metadata.h"

#include <climits>
#include <cstring>

#include "gguf.h"
#include "model/model.h"
#include "runtime/log.h"

namespace auralith {
namespace {

// The key's index when it holds a single value of the wanted type.
int find_scalar(const gguf_context *ctx, const char *key, gguf_type type, int64_t &id) {
    // A null context or key counts as absent, so an optional reader carries on with its default.
    // The callers use id only after KV_READ.
    if (!ctx || !key) return KV_ABSENT;
    id = gguf_find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    return gguf_get_kv_type(ctx, id) == type ? KV_READ : KV_WRONG_TYPE;
}

// The key's index when it holds an array of the wanted element type. The outer type is tested
// first, because only an array has an element type to ask for.
int find_array(const gguf_context *ctx, const char *key, gguf_type element, int64_t &id) {
    if (!ctx || !key) return KV_ABSENT;
    id = gguf_find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return KV_WRONG_TYPE;
    return gguf_get_arr_type(ctx, id) == element ? KV_READ : KV_WRONG_TYPE;
}

// The one line of an owner with KeyLines::missing_kv; false for the others.
bool log_missing_kv(const KeyOwner &owner, const char *key) {
    if (owner.lines != KeyLines::missing_kv) return false;
    auralith_log(AURALITH_LOG_ERROR, "%s: missing KV %s", owner.name, key);
    return true;
}

// One line covers both cases, since the required readers that call this do not tell absent from
// wrong type.
void log_missing(const KeyOwner &owner, const char *key) {
    if (log_missing_kv(owner, key)) return;
    auralith_log(AURALITH_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", owner.name, key);
}

// An owner with the missing_kv style gets its "missing KV" line here too, although the key is
// present.
void log_wrong_type(const KeyOwner &owner, const char *key) {
    if (log_missing_kv(owner, key)) return;
    auralith_log(AURALITH_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", owner.name, key);
}

// For the readers that are given no owner: the line is signed with the library's name.
auralith_status wrong_type(const char *key) {
    log_wrong_type("auralith", key);
    return AURALITH_STATUS_GGUF_LOAD_ERROR;
}

// Points ptrs at the strings of list and publishes their count and array. The pointers go stale as
// soon as the strings change or move, so this must run after each change. A list of "en" and "de"
// gives a count of 2; an empty one gives 0 and a null array.
void rebuild_pointers(const std::vector<std::string> &list, std::vector<const char *> &ptrs, int32_t &count,
                      const char *const *&array) {
    ptrs.clear();
    ptrs.reserve(list.size());
    for (const auto &s : list) ptrs.push_back(s.c_str());
    count = static_cast<int32_t>(ptrs.size());
    array = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

// Like the other readers without an owner, this leaves out untouched unless it returns KV_READ, so
// a caller can set a default beforehand.
int kv_opt_string(const gguf_context *ctx, const char *key, std::string &out) {
    int64_t id = -1;
    const int r = find_scalar(ctx, key, GGUF_TYPE_STRING, id);
    if (r != KV_READ) return r;
    const char *value = gguf_get_val_str(ctx, id);
    if (!value) return KV_WRONG_TYPE;
    out = value;
    return KV_READ;
}

int kv_opt_bool(const gguf_context *ctx, const char *key, uint8_t &out) {
    int64_t id = -1;
    const int r = find_scalar(ctx, key, GGUF_TYPE_BOOL, id);
    if (r == KV_READ) out = gguf_get_val_bool(ctx, id) ? 1 : 0;
    return r;
}

int kv_opt_u32(const gguf_context *ctx, const char *key, uint32_t &out) {
    int64_t id = -1;
    const int r = find_scalar(ctx, key, GGUF_TYPE_UINT32, id);
    if (r == KV_READ) out = gguf_get_val_u32(ctx, id);
    return r;
}

int kv_opt_f32(const gguf_context *ctx, const char *key, float &out) {
    int64_t id = -1;
    const int r = find_scalar(ctx, key, GGUF_TYPE_FLOAT32, id);
    if (r == KV_READ) out = gguf_get_val_f32(ctx, id);
    return r;
}

// Takes the key as int32 or as uint32. An unsigned value is cast without a range check, so
// 4294967295 reads as -1; kv_opt_size is the one that refuses it.
int kv_opt_int(const gguf_context *ctx, const char *key, int32_t &out) {
    int64_t id = -1;
    if (find_scalar(ctx, key, GGUF_TYPE_INT32, id) == KV_READ) {
        out = gguf_get_val_i32(ctx, id);
        return KV_READ;
    }
    // The second lookup also settles the result for a failure: absent, or neither of the two
    // types.
    const int r = find_scalar(ctx, key, GGUF_TYPE_UINT32, id);
    if (r == KV_READ) out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
    return r;
}

int kv_opt_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    int64_t id = -1;
    const int r = find_array(ctx, key, GGUF_TYPE_INT32, id);
    if (r != KV_READ) return r;
    const size_t n = gguf_get_arr_n(ctx, id);
    // An empty array is a good read with an empty result; its data is not asked for, so only a
    // null behind a nonzero count is an error.
    const void *data = n ? gguf_get_arr_data(ctx, id) : nullptr;
    if (n && !data) return KV_WRONG_TYPE;
    // Filled aside and moved at the end, so that a failure leaves out as it was.
    std::vector<int32_t> values(n);
    if (n) std::memcpy(values.data(), data, n * sizeof(int32_t));
    out = std::move(values);
    return KV_READ;
}

int kv_opt_string_array(const gguf_context *ctx, const char *key, std::vector<std::string> &out) {
    int64_t id = -1;
    const int r = find_array(ctx, key, GGUF_TYPE_STRING, id);
    if (r != KV_READ) return r;
    const size_t n = gguf_get_arr_n(ctx, id);
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char *s = gguf_get_arr_str(ctx, id, i);
        // A null string halfway drops what was gathered and keeps the caller's list.
        if (!s) return KV_WRONG_TYPE;
        values.emplace_back(s);
    }
    out = std::move(values);
    return KV_READ;
}

// Only uint32 will do: a key stored as int32 is refused even when its value is positive.
auralith_status kv_req_u32(const gguf_context *ctx, const char *key, const KeyOwner &owner, uint32_t &out) {
    if (kv_opt_u32(ctx, key, out) == KV_READ) return AURALITH_STATUS_OK;
    log_missing(owner, key);
    return AURALITH_STATUS_GGUF_LOAD_ERROR;
}

auralith_status kv_req_size(const gguf_context *ctx, const char *key, const KeyOwner &owner, int32_t &out,
                            HighSize high) {
    uint32_t v = 0;
    if (auralith_status s = kv_req_u32(ctx, key, owner, v)) return s;
    // Under any other policy the value is cast as it is: 3000000000 would come out as -1294967296.
    if (high == HighSize::refuse && v > uint32_t(INT32_MAX))
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: %s (%u) is out of range", owner.name, key, v);
    out = int32_t(v);
    return AURALITH_STATUS_OK;
}

// Reads in the order given and stops at the first failure; the fields of earlier keys have been
// written by then.
auralith_status kv_req_sizes(const gguf_context *ctx, const KeyOwner &owner, std::initializer_list<SizeKey> keys,
                             HighSize high) {
    for (const SizeKey &k : keys) {
        if (auralith_status s = kv_req_size(ctx, k.key, owner, *k.field, high)) return s;
    }
    return AURALITH_STATUS_OK;
}

// An absent key succeeds and leaves out alone, so the caller must have set its default; a wrong
// type or a value above INT32_MAX is refused.
auralith_status kv_opt_size(const gguf_context *ctx, const char *key, const KeyOwner &owner, int32_t &out) {
    uint32_t v = 0;
    switch (kv_opt_u32(ctx, key, v)) {
        case KV_ABSENT:
            return AURALITH_STATUS_OK;
        case KV_READ:
            if (v > uint32_t(INT32_MAX))
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: %s (%u) is out of range", owner.name, key, v);
            out = int32_t(v);
            return AURALITH_STATUS_OK;
        default:
            return kv_wrong_type(owner, key);
    }
}

// Logs and hands back the load error in one step, so that a reader can return it directly.
auralith_status kv_wrong_type(const KeyOwner &owner, const char *key) {
    if (!log_missing_kv(owner, key)) auralith_log(AURALITH_LOG_ERROR, "%s: KV %s has wrong type", owner.name, key);
    return AURALITH_STATUS_GGUF_LOAD_ERROR;
}

auralith_status kv_req_f32(const gguf_context *ctx, const char *key, const KeyOwner &owner, float &out) {
    if (kv_opt_f32(ctx, key, out) == KV_READ) return AURALITH_STATUS_OK;
    log_missing(owner, key);
    return AURALITH_STATUS_GGUF_LOAD_ERROR;
}

auralith_status kv_req_string(const gguf_context *ctx, const char *key, const KeyOwner &owner, std::string &out) {
    if (kv_opt_string(ctx, key, out) == KV_READ) return AURALITH_STATUS_OK;
    log_missing(owner, key);
    return AURALITH_STATUS_GGUF_LOAD_ERROR;
}

// Writes out both for an absent key and for a good read; after a wrong type it keeps its old
// value.
auralith_status kv_bool_or(const gguf_context *ctx, const char *key, const KeyOwner &owner, bool def, bool &out) {
    uint8_t v = 0;
    switch (kv_opt_bool(ctx, key, v)) {
        case KV_ABSENT:
            out = def;
            return AURALITH_STATUS_OK;
        case KV_READ:
            out = v != 0;
            return AURALITH_STATUS_OK;
        default:
            log_wrong_type(owner, key);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
}

// Accepts int32 alone, so a key stored as uint32 is a wrong type here, unlike in kv_opt_int.
auralith_status kv_i32_or(const gguf_context *ctx, const char *key, const KeyOwner &owner, int32_t def, int32_t &out) {
    int64_t id = -1;
    switch (find_scalar(ctx, key, GGUF_TYPE_INT32, id)) {
        case KV_ABSENT:
            out = def;
            return AURALITH_STATUS_OK;
        case KV_READ:
            out = gguf_get_val_i32(ctx, id);
            return AURALITH_STATUS_OK;
        default:
            log_wrong_type(owner, key);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
}

auralith_status kv_string_or(const gguf_context *ctx, const char *key, const KeyOwner &owner, const std::string &def,
                             std::string &out) {
    // On KV_READ the value is already in out, so only the absent case has to write it.
    switch (kv_opt_string(ctx, key, out)) {
        case KV_ABSENT:
            out = def;
            return AURALITH_STATUS_OK;
        case KV_READ:
            return AURALITH_STATUS_OK;
        default:
            log_wrong_type(owner, key);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
}

auralith_status read_capabilities(const gguf_context *ctx, auralith_capabilities &caps) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Pairs each key with a reference into caps, so that setting field in the loop sets the
    // capability itself.
    struct {
        const char *key;
        bool &field;
    } switches[] = {
        {"stt.capability.translate", caps.translate},
        {"stt.capability.lang_detect", caps.lang_detect},
        {"stt.capability.streaming", caps.streaming},
    };
    for (auto &s : switches) {
        uint8_t v = 0;
        const int r = kv_opt_bool(ctx, s.key, v);
        if (r == KV_WRONG_TYPE) return wrong_type(s.key);
        // An absent key keeps the value set before the call, such as the translate switch that
        // start_asr_model turns off.
        if (r == KV_READ) s.field = v != 0;
    }
    return AURALITH_STATUS_OK;
}

auralith_status read_language_lists(const gguf_context *ctx, auralith_model &model) {
    // A null context is an argument error here, where the readers below would take it as a file
    // without these keys.
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    std::vector<std::string> list;
    int r = kv_opt_string_array(ctx, "general.languages", list);
    if (r == KV_WRONG_TYPE) return wrong_type("general.languages");
    // An absent key leaves the model's list alone, while a key with an empty array replaces it
    // with an empty one.
    if (r == KV_READ) model_set_languages(model, std::move(list));
    // After the move the vector's content is unspecified, so it is cleared before it serves the
    // next key.
    list.clear();
    r = kv_opt_string_array(ctx, "stt.translation.target_languages", list);
    if (r == KV_WRONG_TYPE) return wrong_type("stt.translation.target_languages");
    if (r == KV_READ) model_set_target_languages(model, std::move(list));
    list.clear();
    r = kv_opt_string_array(ctx, "stt.translation.pairs", list);
    if (r == KV_WRONG_TYPE) return wrong_type("stt.translation.pairs");
    if (r == KV_READ) model_set_translation_pairs(model, std::move(list));
    return AURALITH_STATUS_OK;
}

// The strings must be in the model before the pointers are made, since those lead into the model's
// own copy.
void model_set_languages(auralith_model &model, std::vector<std::string> languages) {
    model.languages = std::move(languages);
    rebuild_pointers(model.languages, model.language_ptrs, model.caps.n_languages, model.caps.languages);
}

// The same order as for the languages, with the target list's own pointers and count.
void model_set_target_languages(auralith_model &model, std::vector<std::string> languages) {
    model.target_languages = std::move(languages);
    rebuild_pointers(model.target_languages, model.target_language_ptrs, model.caps.n_target_languages,
                     model.caps.target_languages);
}

// Kept as strings only; no pointer array goes with the pairs.
void model_set_translation_pairs(auralith_model &model, std::vector<std::string> pairs) {
    model.translation_pairs = std::move(pairs);
}

// An absent key is a success that leaves out at the caller's value; only a wrong type fails.
auralith_status kv_opt_float(const gguf_context *ctx, const char *key, const KeyOwner &owner, float &out) {
    return kv_opt_f32(ctx, key, out) == KV_WRONG_TYPE ? kv_wrong_type(owner, key) : AURALITH_STATUS_OK;
}

// A required array of either 32-bit integer type, where kv_opt_i32_array takes int32 alone;
// absent, not an array and wrong element type each get their own line.
auralith_status kv_req_i32_array(const gguf_context *ctx, const char *key, const KeyOwner &owner,
                                 std::vector<int32_t> &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: missing required KV %s", owner.name, key);
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: KV %s is not an array", owner.name, key);
    const gguf_type t = gguf_get_arr_type(ctx, id);
    if (t != GGUF_TYPE_UINT32 && t != GGUF_TYPE_INT32) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: KV %s array element type is not u32/i32 (got %d)",
                        owner.name, key, int(t));
    }
    // Both accepted types are 4 bytes wide, so one cast serves; an unsigned element above
    // INT32_MAX comes out negative.
    const auto *v = static_cast<const int32_t *>(gguf_get_arr_data(ctx, id));
    out.assign(v, v + gguf_get_arr_n(ctx, id));
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
