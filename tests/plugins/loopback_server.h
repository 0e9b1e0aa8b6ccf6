/*
 * Listens on a port the kernel picks and passes each parsed request to a handler the test
 * supplies, which writes the raw answer to the socket itself. The constructor starts an acceptor
 * thread; that one starts a thread per connection, which reads one request, records it and then
 * calls the handler. A mutex guards the recorded requests, and a condition variable lets a test
 * wait for them. The destructor sets the stop flag and joins all threads, so a handler that runs
 * long has to watch stopping().
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the client's tests: one thread per connection, every answer
// closes its connection, and every wait is bounded so a broken test cannot hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class LoopbackServer {
public:
    // The handler writes the whole answer through send(); it may send in pieces and check stopping().
    using Handler = std::function<void(const SeenRequest &, LoopbackServer &, int fd)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 here, so bind lets the kernel choose a free one; getsockname reads it
        // back below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        stopping_ = true;
        acceptor_.join();
        for (auto &t : connections_) t.join();
        ::close(listen_fd_);
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool stopping() const { return stopping_; }

    std::vector<SeenRequest> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Bounded wait until `count` requests have been read, e.g. to know that a client's call is under way.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
        // The predicate is tested before waiting, so a count already reached returns at once. It
        // counts all requests since the server started, and false means the time ran out.
        std::unique_lock lock(mutex_);
        return seen_changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
    }

    static bool send_all(int fd, const std::string &data) {
        std::size_t done = 0;
        while (done < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into a false return, where SIGPIPE
            // would end the test process. send may take only a part, so done advances by what it
            // took.
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::string answer(int status, const std::string &reason, const std::string &body,
                              const std::string &extra_headers = "") {
        // extra_headers stands right before the blank line, so each header in it must end with its
        // own \r\n. A body of "gone" gives Content-Length: 4.
        return "HTTP/1.1 " + std::to_string(status) + " " + reason +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers +
               "\r\n" + body;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // Waking every 50 ms lets the loop notice stopping_ when no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    // Reads one request, with a deadline, and hands it to the handler.
    void serve(int fd) {
        // The limit holds for each recv. Running out during the head drops the request unrecorded;
        // during the body, what has arrived is still recorded and handled.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string raw;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            raw.append(buf, static_cast<std::size_t>(n));
        }
        SeenRequest req;
        std::size_t line_end = raw.find("\r\n");
        const std::string first = raw.substr(0, line_end);
        req.method = first.substr(0, first.find(' '));
        // The target lies between the first and the last space: "GET /missing HTTP/1.1" has them
        // at 3 and 12, so 8 characters from index 4 give "/missing".
        req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        // head_end is also where the last header line ends, so after that line at is two past it
        // and the loop stops.
        for (std::size_t at = line_end + 2; at < head_end;) {
            const std::size_t end = raw.find("\r\n", at);
            const std::string line = raw.substr(at, end - at);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers[name] = value;
            at = end + 2;
        }
        // The recv that completed the head may already have brought body bytes.
        req.body = raw.substr(head_end + 4);
        if (req.headers.count("content-length")) {
            const std::size_t want = std::stoul(req.headers["content-length"]);
            while (req.body.size() < want) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.body.append(buf, static_cast<std::size_t>(n));
            }
        }
        {
            // Recorded before the handler runs, so a waiting test wakes while the answer is still
            // being written. The lock is gone by then, so the handler may call seen().
            std::lock_guard lock(mutex_);
            seen_.push_back(req);
            seen_changed_.notify_all();
        }
        handler_(req, *this, fd);
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // only the acceptor adds; joined after it has ended
    std::mutex mutex_;
    std::condition_variable seen_changed_;
    std::vector<SeenRequest> seen_;
};
