#pragma once

// A loopback HTTP(S) server that plays a scripted answer to every connection, for tests of the AI client.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Step {
    enum class Kind { Send, Pause, Silent };
    Kind kind = Kind::Send;
    std::string bytes;
    std::chrono::milliseconds pause{0};
};

inline Step send(std::string bytes) { return {Step::Kind::Send, std::move(bytes), {}}; }
inline Step pause(int ms) { return {Step::Kind::Pause, {}, std::chrono::milliseconds(ms)}; }
// Holds the connection open without a word until the server stops.
inline Step silent() { return {Step::Kind::Silent, {}, {}}; }

struct Received {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// A whole answer with a length, closed after it.
std::string response(int status, const std::string& body, const std::string& content_type = "application/json");
// The head of an answer whose body runs until the connection closes.
std::string stream_head(int status = 200, const std::string& content_type = "text/event-stream");

// A trust anchor and server key made at run time; the certificate names 127.0.0.1.
struct Certificate {
    std::string cert_pem;
    std::string key_pem;
    std::string ca_file;  // the certificate written to a temporary file
};
const Certificate& test_certificate();

class FakeProvider {
public:
    enum class Mode { Plain, Tls, TlsSilentHandshake };

    explicit FakeProvider(Mode mode = Mode::Plain);
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    // The script every connection plays after reading its request; the connection closes at its end.
    void respond(std::vector<Step> steps);

    std::string base_url(const std::string& path = "/v1") const;
    int port() const { return port_; }
    int connections() const;
    std::vector<Received> received() const;
    // Waits until n requests have been read; false after the timeout.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve(int fd);

    Mode mode_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    void* ssl_ctx_ = nullptr;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<Step> script_;
    std::vector<Received> received_;
    std::vector<int> client_fds_;
    int connections_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens.
int refused_port();

}  // namespace fake
