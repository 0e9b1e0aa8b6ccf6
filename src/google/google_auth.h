#pragma once
#include <mutex>
#include <optional>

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
    std::mutex mutex;
    std::optional<ListenerSocket> pending;
};

}  // namespace vellicor::google
