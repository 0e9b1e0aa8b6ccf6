#include "shell/failure.h"

#include <cstdlib>
#include <system_error>

namespace vellicor::shell {

std::string_view failure_code(FailureKind kind) {
    switch (kind) {
        case FailureKind::Malformed:
            return "malformed";
        case FailureKind::Refused:
            return "refused";
        case FailureKind::NotFound:
            return "not_found";
        case FailureKind::NotAllowed:
            return "not_allowed";
        case FailureKind::NotSupported:
            return "not_supported";
        case FailureKind::BadArgument:
            return "bad_argument";
        case FailureKind::Unanswered:
            return "unanswered";
        case FailureKind::OutOfScope:
            return "out_of_scope";
        case FailureKind::Unreadable:
            return "unreadable";
        case FailureKind::NotLoaded:
            return "not_loaded";
        case FailureKind::Changed:
            return "changed";
        case FailureKind::Busy:
            return "busy";
        case FailureKind::Cancelled:
            return "cancelled";
        case FailureKind::Timeout:
            return "timeout";
        case FailureKind::TooLarge:
            return "too_large";
        case FailureKind::Io:
            return "io";
        case FailureKind::Failed:
            return "failed";
    }
    // A value outside the enumeration is a broken invariant.
    std::abort();
}

nlohmann::ordered_json failure_payload(FailureKind kind, const std::string &message) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["kind"] = std::string(failure_code(kind));
    object["message"] = message;
    return object;
}

nlohmann::ordered_json failure_payload(const std::exception &e) {
    FailureKind kind = FailureKind::Failed;
    if (const auto *failure = dynamic_cast<const Failure *>(&e)) {
        kind = failure->kind();
    } else if (dynamic_cast<const std::invalid_argument *>(&e) != nullptr) {
        kind = FailureKind::BadArgument;
    } else if (dynamic_cast<const std::system_error *>(&e) != nullptr) {
        kind = FailureKind::Io;
    }
    return failure_payload(kind, e.what());
}

}  // namespace vellicor::shell
