// Record sizes and the rules for reading caller-owned records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "auralith.h"

namespace auralith {

// Where each field of a record ends, so that a caller's size that cuts a field
// in two never hands the engine half a value (or half a pointer).
template <class T>
struct RecordFieldEnds;

template <>
struct RecordFieldEnds<auralith_model_params> {
    static constexpr size_t ends[] = {8, 12, 24, 25};
};
template <>
struct RecordFieldEnds<auralith_session_params> {
    static constexpr size_t ends[] = {8, 12, 16, 20};
};
template <>
struct RecordFieldEnds<auralith_run_params> {
    static constexpr size_t ends[] = {8, 12, 16, 20, 24, 28, 40, 48, 49, 64, 68, 80, 84, 96, 104};
};
template <>
struct RecordFieldEnds<auralith_whisper_run_ext> {
    static constexpr size_t ends[] = {8, 12, 24, 32, 40, 44, 45, 52, 56, 60, 64, 68, 72, 76, 80};
};

// Reads a caller's record of any size into a private copy that starts from the
// initialiser's defaults. Returns false (status 14 for the caller) when the
// record is smaller than its minimum; nothing beyond struct_size is read, and
// a field the caller's size covers only in part keeps its default.
template <class T>
bool copy_caller_record(const T *caller, uint64_t min_size, void (*init)(T *), T &out) {
    init(&out);
    if (!caller) return true;
    uint64_t size = 0;
    std::memcpy(&size, caller, sizeof(size));
    if (size < min_size) return false;
    size_t whole = 0;
    for (size_t end : RecordFieldEnds<T>::ends) {
        if (end <= size) whole = end;
    }
    std::memcpy(static_cast<void *>(&out), caller, whole);
    out.struct_size = size;
    return true;
}

// 0 when record is null (nothing to check), 14 for a record too small, 1 for a
// record of another family.
auralith_status check_ext_record(const void *record, uint32_t tag, uint64_t min_size);

}  // namespace auralith
