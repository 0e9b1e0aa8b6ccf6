// Typed readers of GGUF metadata. Optional readers answer 0 absent, 1 read,
// 2 present with another type, without logging; required and with-default
// readers log and answer status 4. No reader changes its output on failure.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "auralith.h"

struct gguf_context;
struct auralith_model;
struct auralith_capabilities;

namespace auralith {

enum : int { KV_ABSENT = 0, KV_READ = 1, KV_WRONG_TYPE = 2 };

// How a reader's refusals read. standard: "<owner>: required KV "<key>"
// missing or wrong type", "<owner>: optional KV "<key>" has wrong type" and
// "<owner>: KV <key> has wrong type"; missing_kv: "<owner>: missing KV <key>"
// for all three, as the Sortformer diarizer words its refusals.
enum class KeyLines { standard, missing_kv };
struct KeyOwner {
    const char *name;
    KeyLines lines = KeyLines::standard;
    // An owner's name alone reads with the standard lines.
    constexpr KeyOwner(const char *owner) : name(owner) {}  // NOLINT(google-explicit-constructor)
    constexpr KeyOwner(const char *owner, KeyLines kind) : name(owner), lines(kind) {}
};

int kv_opt_string(const gguf_context *ctx, const char *key, std::string &out);
int kv_opt_bool(const gguf_context *ctx, const char *key, uint8_t &out);
int kv_opt_u32(const gguf_context *ctx, const char *key, uint32_t &out);
int kv_opt_f32(const gguf_context *ctx, const char *key, float &out);
int kv_opt_int(const gguf_context *ctx, const char *key, int32_t &out);
int kv_opt_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out);
int kv_opt_string_array(const gguf_context *ctx, const char *key, std::vector<std::string> &out);

auralith_status kv_req_u32(const gguf_context *ctx, const char *key, const KeyOwner &owner, uint32_t &out);
auralith_status kv_req_f32(const gguf_context *ctx, const char *key, const KeyOwner &owner, float &out);
auralith_status kv_req_string(const gguf_context *ctx, const char *key, const KeyOwner &owner, std::string &out);

// Sizes and ids: a UINT32 kept in an int32 field. 2^31 and above are refused
// ("<owner>: <key> (<v>) is out of range", 4), or with wrap read as negative
// for the family's own positivity checks.
enum class HighSize { refuse, wrap };
auralith_status kv_req_size(const gguf_context *ctx, const char *key, const KeyOwner &owner, int32_t &out,
                            HighSize high = HighSize::refuse);
struct SizeKey {
    const char *key;
    int32_t *field;
};
// The keys in order, the first failure stopping the rest.
auralith_status kv_req_sizes(const gguf_context *ctx, const KeyOwner &owner, std::initializer_list<SizeKey> keys,
                             HighSize high = HighSize::refuse);
// A required array of unsigned or signed 32-bit integers: "<owner>: missing
// required KV <key>", "<owner>: KV <key> is not an array" and "<owner>: KV
// <key> array element type is not u32/i32 (got <GGUF type>)", each 4.
auralith_status kv_req_i32_array(const gguf_context *ctx, const char *key, const KeyOwner &owner,
                                 std::vector<int32_t> &out);
// Absent keeps the field; another type logs "<owner>: KV <key> has wrong type".
auralith_status kv_opt_float(const gguf_context *ctx, const char *key, const KeyOwner &owner, float &out);
// Absent keeps the field; another type logs "<owner>: KV <key> has wrong type".
auralith_status kv_opt_size(const gguf_context *ctx, const char *key, const KeyOwner &owner, int32_t &out);

// Logs the owner's line for a key of another type than its reader wants
// ("<owner>: KV <key> has wrong type") and answers 4.
auralith_status kv_wrong_type(const KeyOwner &owner, const char *key);

auralith_status kv_bool_or(const gguf_context *ctx, const char *key, const KeyOwner &owner, bool def, bool &out);
auralith_status kv_i32_or(const gguf_context *ctx, const char *key, const KeyOwner &owner, int32_t def, int32_t &out);
auralith_status kv_string_or(const gguf_context *ctx, const char *key, const KeyOwner &owner, const std::string &def,
                             std::string &out);

auralith_status read_capabilities(const gguf_context *ctx, auralith_capabilities &caps);
auralith_status read_language_lists(const gguf_context *ctx, auralith_model &model);

void model_set_languages(auralith_model &model, std::vector<std::string> languages);
void model_set_target_languages(auralith_model &model, std::vector<std::string> languages);
void model_set_translation_pairs(auralith_model &model, std::vector<std::string> pairs);

// An epsilon that ggml's norm kernels take: they abort on a negative or NaN one.
inline bool usable_norm_eps(float eps) { return eps >= 0.0f && std::isfinite(eps); }

}  // namespace auralith
