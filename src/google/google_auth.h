#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "google/google_settings.h"

namespace vellicor::google {

// The pending loopback listener of the Google sign-in; a dropped socket is closed.
class ListenerSocket {
public:
    explicit ListenerSocket(int fd) : fd_(fd) {}
    ~ListenerSocket();
    ListenerSocket(ListenerSocket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ListenerSocket &operator=(ListenerSocket &&other) noexcept;
    ListenerSocket(const ListenerSocket &) = delete;
    ListenerSocket &operator=(const ListenerSocket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct GoogleAuth {
    // Set before start-up and only read after: the build's, or a test build's loopback server.
    GoogleSettings settings = current_settings();
    std::mutex mutex;
    std::optional<ListenerSocket> pending;
};

// A fresh listener on 127.0.0.1 held in the state (replacing and closing the one held); its port, or "io".
std::variant<int, std::string> google_auth_start(GoogleAuth &auth);

// The listener held, taken out of the state; none when there is none.
std::optional<ListenerSocket> take_listener(GoogleAuth &auth);

struct WaitLimits {
    std::chrono::milliseconds overall{180'000};
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds receive{5'000};
};

struct WaitResult {
    bool ok = false;
    std::string text;  // the authorization code, or "denied", "state", "timeout", "io"
};

// Waits for the browser's redirect; the listener is closed whatever the end.
WaitResult wait_for_redirect(ListenerSocket listener, const std::string &expected_state, const WaitLimits &limits = {});

// The decoded value of a query parameter ("+" is a blank, "%XX" a byte, a stray "%" stays).
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace vellicor::google
