/*
 * Turns a command's failure into the JSON record the page receives. The kind is mapped to a fixed
 * code and written first, then the message is moved in behind it; the ordered JSON type keeps
 * members in the order they were inserted. The codes are what the page matches on, so changing one
 * changes the contract with the page.
 */
#include "core/command_error.h"

#include <cstdlib>

namespace vellicor {

// The views returned point at string literals and stay valid for the whole run. The switch has no
// default label, so a compiler that checks switches can point out a new enumerator that lacks a
// case; at run time such a value would abort.
std::string_view error_kind_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Busy:
            return "busy";
        case ErrorKind::NoDevice:
            return "no_device";
        case ErrorKind::MicDenied:
            return "mic_denied";
        case ErrorKind::Recording:
            return "recording";
        case ErrorKind::TooShort:
            return "too_short";
        case ErrorKind::NoSpeech:
            return "no_speech";
        case ErrorKind::CpuUnsupported:
            return "cpu_unsupported";
        case ErrorKind::NotInstalled:
            return "not_installed";
        case ErrorKind::Engine:
            return "engine";
        case ErrorKind::DownloadFailed:
            return "download_failed";
        case ErrorKind::Cancelled:
            return "cancelled";
        case ErrorKind::BadDir:
            return "bad_dir";
        case ErrorKind::BadChecksum:
            return "bad_checksum";
        case ErrorKind::NoSpace:
            return "no_space";
        case ErrorKind::TooLarge:
            return "too_large";
        case ErrorKind::BadUrl:
            return "bad_url";
        case ErrorKind::BadResponse:
            return "bad_response";
        case ErrorKind::Timeout:
            return "timeout";
        case ErrorKind::Unreachable:
            return "unreachable";
        case ErrorKind::Unauthorized:
            return "unauthorized";
        case ErrorKind::Billing:
            return "billing";
        case ErrorKind::RateLimit:
            return "rate_limit";
        case ErrorKind::ModelMissing:
            return "model_missing";
        case ErrorKind::Server:
            return "server";
        case ErrorKind::Overloaded:
            return "overloaded";
        case ErrorKind::Refused:
            return "refused";
        case ErrorKind::Truncated:
            return "truncated";
        case ErrorKind::Invalid:
            return "invalid";
        case ErrorKind::Taken:
            return "taken";
        case ErrorKind::Unavailable:
            return "unavailable";
        case ErrorKind::Denied:
            return "denied";
        case ErrorKind::State:
            return "state";
        case ErrorKind::Io:
            return "io";
    }
    // A value outside the enumeration is a broken invariant.
    std::abort();
}

void serialize_error_kind(nlohmann::ordered_json& object, ErrorKind kind) {
    // If "kind" already exists its value is replaced in place, so the order holds only when this
    // runs before "message" is added.
    object["kind"] = std::string(error_kind_code(kind));
}

// Takes the error by value so that its message can be moved. Kind Timeout with the message
// "timeout" gives {"kind":"timeout","message":"timeout"}.
nlohmann::ordered_json error_payload(CommandError error) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    serialize_error_kind(object, error.kind);
    object["message"] = std::move(error.message);
    return object;
}

}  // namespace vellicor
