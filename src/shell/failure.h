#pragma once
// How the channel and the shell's plugins fail: a kind the page decides by, and a text for people. Both
// cross the channel as {"kind": K, "message": M}, the same record the commands' own errors use.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellicor::shell {

enum class FailureKind {
    Malformed,     // the message or its reply is not what the channel expects
    Refused,       // the caller is not a page of this application
    NotFound,      // no such command
    NotAllowed,    // no permission grants the command to this window
    NotSupported,  // the service exists but has no such command
    BadArgument,   // a missing, mistyped or unusable argument
    Unanswered,    // the command ended without an answer
    OutOfScope,    // a path or address the page may not reach
    Unreadable,    // a stored file is there but cannot be taken as it is
    NotLoaded,     // a store file used before it was loaded
    Changed,       // a file changed on disk since it was read
    Busy,          // the same work is already running under this id
    Cancelled,     // the page cancelled the work
    Timeout,       // the work took longer than its limit
    TooLarge,      // a file or answer over its size bound
    Io,            // a file, folder or system call failed
    Failed,        // any other failure of the work
};

// Every kind with the snake_case code written into "kind".
struct FailureCode {
    FailureKind kind;
    std::string_view code;
};
inline constexpr FailureCode kFailureCodes[] = {
    {FailureKind::Malformed, "malformed"},
    {FailureKind::Refused, "refused"},
    {FailureKind::NotFound, "not_found"},
    {FailureKind::NotAllowed, "not_allowed"},
    {FailureKind::NotSupported, "not_supported"},
    {FailureKind::BadArgument, "bad_argument"},
    {FailureKind::Unanswered, "unanswered"},
    {FailureKind::OutOfScope, "out_of_scope"},
    {FailureKind::Unreadable, "unreadable"},
    {FailureKind::NotLoaded, "not_loaded"},
    {FailureKind::Changed, "changed"},
    {FailureKind::Busy, "busy"},
    {FailureKind::Cancelled, "cancelled"},
    {FailureKind::Timeout, "timeout"},
    {FailureKind::TooLarge, "too_large"},
    {FailureKind::Io, "io"},
    {FailureKind::Failed, "failed"},
};

std::string_view failure_code(FailureKind kind);

// A failure thrown by the shell's own code, answered with its kind.
class Failure : public std::runtime_error {
public:
    Failure(FailureKind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    FailureKind kind() const { return kind_; }

private:
    FailureKind kind_;
};

// {"kind":K,"message":M}, exactly these two members in this order.
nlohmann::ordered_json failure_payload(FailureKind kind, const std::string &message);

// What a caught exception answers: a Failure its own kind, a bad argument BadArgument, a failed file or
// system call Io, anything else Failed; the message is always the exception's text.
nlohmann::ordered_json failure_payload(const std::exception &e);

}  // namespace vellicor::shell
