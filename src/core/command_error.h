#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vellicor {

// The closed list of error codes the page knows; the first fourteen belong to dictation, the next twelve
// to the AI commands, then quick access's and the Google sign-in's.
enum class ErrorKind {
    Busy,
    NoDevice,
    MicDenied,
    Recording,
    TooShort,
    NoSpeech,
    CpuUnsupported,
    NotInstalled,
    Engine,
    DownloadFailed,
    Cancelled,
    BadDir,
    BadChecksum,
    NoSpace,
    TooLarge,
    BadUrl,
    BadResponse,
    Timeout,
    Unreachable,
    Unauthorized,
    Billing,
    RateLimit,
    ModelMissing,
    Server,
    Overloaded,
    Refused,
    Truncated,
    Invalid,
    Taken,
    Unavailable,
    Denied,
    State,
    Io,
};

// The snake_case code written into "kind".
std::string_view error_kind_code(ErrorKind kind);

struct CommandError {
    ErrorKind kind;
    std::string message;

    bool operator==(const CommandError&) const = default;
};

// Writes the "kind" member into an object being built, so that it comes before "message".
void serialize_error_kind(nlohmann::ordered_json& object, ErrorKind kind);

// {"kind":K,"message":M}, exactly these two members in this order.
nlohmann::ordered_json error_payload(CommandError error);

}  // namespace vellicor
