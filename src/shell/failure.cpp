/*
 * Turns a caught exception or a known kind into the JSON record that answers a failed call. The
 * exception overload picks a kind by dynamic type and passes it to the other overload, which takes
 * the code text from kFailureCodes.
 */
#include "shell/failure.h"

#include <cstdlib>
#include <system_error>

namespace vellicor::shell {

std::string_view failure_code(FailureKind kind) {
    for (const auto &entry : kFailureCodes) {
        if (entry.kind == kind) return entry.code;
    }
    // A kind missing from the table is a broken invariant.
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
    // Tested first so that a Failure keeps its own kind; Failed stands when no cast matches.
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
