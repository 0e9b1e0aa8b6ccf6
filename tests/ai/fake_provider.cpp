/*
 * Plays a scripted HTTP or HTTPS answer on a loopback port, so client tests need no real service.
 * The constructor listens, prepares TLS if asked and starts one accept thread, which gives each
 * connection a worker of its own. A worker reads one request, records it, copies the current
 * script and plays it step by step. One mutex guards the script, the records, the open descriptors
 * and the stop flag; the condition variable announces both a new request and the stop. The
 * destructor has to wake and join the threads before it releases what they use.
 */
#include "fake_provider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fake {

namespace {

// Folds ASCII letters only, whatever the locale, so `Content-Length` is stored and found as
// `content-length`.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

std::string bio_text(BIO* bio) {
    // The pointer refers to memory the BIO owns; the text must be copied before the caller frees
    // the BIO.
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

Certificate make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    X509* cert = X509_new();
    // Version numbers count from zero: 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equals subject and the certificate's own key signs it, so one certificate serves as
    // server certificate and trust anchor.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The address is an IP entry because a numeric host is matched against that type, not against
    // DNS names.
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signed last, since the signature covers the fields and extensions set above.
    X509_sign(cert, key, EVP_sha256());

    Certificate out;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    out.cert_pem = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_text(b);
    BIO_free(b);
    X509_free(cert);
    EVP_PKEY_free(key);

    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkstemp replaces the six X in place, so `path` then holds
    // the real name.
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellicor-test-ca-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot write the test certificate");
    close(fd);
    std::ofstream(path) << out.cert_pem;
    out.ca_file = path;
    return out;
}

// Repeats because one write may take only part of the bytes. False means the write failed or the
// peer has left.
bool send_all(int fd, SSL* ssl, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                          : static_cast<int>(::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int receive(int fd, SSL* ssl, char* buf, int size) {
    return ssl ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, static_cast<std::size_t>(size), 0));
}

// Reads up to the blank line, then as much body as Content-Length announces. Returns false if the
// connection ends earlier, and the caller then records nothing.
bool read_request(int fd, SSL* ssl, Received& out) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = receive(fd, ssl, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.find(' ', sp1 + 1);
    // For `GET /v1/models HTTP/1.1` the spaces are at 3 and 14, so the target is the 10 characters
    // from index 4.
    out.method = request_line.substr(0, sp1);
    out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t start = line_end + 2;
        // `head` has no CRLF after its last header, so the search gives npos there, which takes
        // the rest of the text and ends the loop.
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.headers[lower(line.substr(0, colon))] = value;
    }
    std::size_t length = 0;
    if (const auto it = out.headers.find("content-length"); it != out.headers.end()) length = std::stoul(it->second);
    // A read may deliver the head together with the start of the body, so the bytes after the
    // blank line are kept.
    out.body = data.substr(head_end + 4);
    while (out.body.size() < length) {
        const int n = receive(fd, ssl, buf, sizeof buf);
        if (n <= 0) return false;
        out.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

const Certificate& test_certificate() {
    static const Certificate cert = make_certificate();
    // Made after the certificate, so gone before it: the file is removed while its name is still known.
    static const struct Removal {
        ~Removal() { std::remove(cert.ca_file.c_str()); }
    } removal;
    return cert;
}

std::string response(int status, const std::string& body, const std::string& content_type) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string stream_head(int status, const std::string& content_type) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + content_type +
           "\r\nConnection: close\r\n\r\n";
}

FakeProvider::FakeProvider(Mode mode) : mode_(mode) {
    // TLS writes go through write(2): a client that already left must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname reads
    // the choice back.
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    if (mode_ == Mode::Tls) {
        const Certificate& c = test_certificate();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        BIO* b = BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size()));
        X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        b = BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // The context holds its own references to certificate and key, so these are released here.
        X509_free(cert);
        EVP_PKEY_free(key);
        ssl_ctx_ = ctx;
    }
    // Started last, because the thread uses the socket, the pipe and the TLS context at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Three kinds of waiting have to end: shutdown wakes workers blocked on a socket, the notification
// wakes those in a pause, and the pipe wakes the poll. The acceptor is joined before the workers
// because it alone appends to `workers_`.
FakeProvider::~FakeProvider() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int fd : client_fds_) shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    const char byte = 0;
    (void)!write(wake_pipe_[1], &byte, 1);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    close(listen_fd_);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
    if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Workers copy the script after reading their request, so a change reaches later requests, not an
// answer already being played.
void FakeProvider::respond(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    script_ = std::move(steps);
}

std::string FakeProvider::base_url(const std::string& path) const {
    return std::string(mode_ == Mode::Plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int FakeProvider::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<Received> FakeProvider::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool FakeProvider::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void FakeProvider::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // The stop byte is checked before the listener and is never read, so a stop wins over a
        // waiting connection.
        if (fds[1].revents) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        // Sends small steps at once instead of letting the kernel merge them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Checking the flag and storing the descriptor under one lock leaves no gap: either the
        // destructor finds the descriptor in the list, or this thread sees the stop.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        ++connections_;
        client_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeProvider::serve(int fd) {
    // Returns true once the server is stopping, false when the pause simply ran out. The predicate
    // keeps spurious wake-ups from shortening a pause.
    const auto wait_until_stopped = [this](std::chrono::milliseconds limit, bool forever) {
        std::unique_lock lock(mutex_);
        if (forever) {
            changed_.wait(lock, [this] { return stopping_; });
        } else {
            changed_.wait_for(lock, limit, [this] { return stopping_; });
        }
        return stopping_;
    };

    SSL* ssl = nullptr;
    // The TCP connection is accepted but the client's TLS greeting stays unanswered until the
    // stop.
    if (mode_ == Mode::TlsSilentHandshake) {
        wait_until_stopped({}, true);
        close(fd);
        return;
    }
    if (mode_ == Mode::Tls) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            return;
        }
    }
    Received request;
    std::vector<Step> script;
    if (read_request(fd, ssl, request)) {
        {
            // Recorded before the first step is played, so a test can wait for the request while
            // the answer is still held back.
            std::lock_guard lock(mutex_);
            received_.push_back(request);
            script = script_;
        }
        changed_.notify_all();
        for (const Step& step : script) {
            if (step.kind == Step::Kind::Send) {
                if (!send_all(fd, ssl, step.bytes)) break;
            } else if (wait_until_stopped(step.pause, step.kind == Step::Kind::Silent)) {
                break;
            }
        }
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    shutdown(fd, SHUT_RDWR);
    // Closing and removing happen under one lock, so the destructor cannot shut down this number
    // after the system has reused it.
    std::lock_guard lock(mutex_);
    close(fd);
    std::erase(client_fds_, fd);
}

// Binding reserves a free port without listening on it; once the socket is closed, a connection
// attempt there is refused.
int refused_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace fake
