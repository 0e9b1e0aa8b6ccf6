#include "google/google_auth.h"

#include <unistd.h>

namespace vellicor::google {

ListenerSocket::~ListenerSocket() {
    if (fd_ >= 0) ::close(fd_);
}

ListenerSocket &ListenerSocket::operator=(ListenerSocket &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

}  // namespace vellicor::google
