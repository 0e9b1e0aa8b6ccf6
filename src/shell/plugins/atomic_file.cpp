#include "shell/plugins/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vellicor::shell {
namespace {

#ifdef VELLICOR_TESTING
std::function<void()> &before_rename_hook() {
    static std::function<void()> hook;
    return hook;
}
#endif

std::runtime_error os_error(const std::string &what, const std::filesystem::path &path, int err) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

std::string mib_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes) + " bytes";
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

#ifdef VELLICOR_TESTING
void set_before_rename_hook(std::function<void()> hook) { before_rename_hook() = std::move(hook); }
#endif

void write_file_atomically(const std::filesystem::path &target, std::string_view bytes, std::optional<mode_t> mode) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") throw std::runtime_error("not a file name: " + target.string());

    // A hidden name beside the target: same file system, so the rename is atomic.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = folder / ("." + name + ".vellicor-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)) + ".tmp");
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (raw < 0 && errno != EEXIST) throw os_error("cannot create a temporary file for", target, errno);
    }
    if (raw < 0) throw os_error("cannot create a temporary file for", target, EEXIST);
    Fd fd(raw);
    bool renamed = false;
    struct Cleanup {
        const std::filesystem::path &temp;
        const bool &renamed;
        ~Cleanup() {
            if (!renamed) ::unlink(temp.c_str());
        }
    } cleanup{temp, renamed};

    if (mode) {
        if (::fchmod(fd.get(), *mode) != 0) throw os_error("cannot set the permissions of", temp, errno);
    } else {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.get(), st.st_mode & 07777);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error("cannot write", target, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw os_error("cannot sync", target, errno);
    if (::close(fd.release()) != 0) throw os_error("cannot write", target, errno);
#ifdef VELLICOR_TESTING
    if (before_rename_hook()) before_rename_hook()();
#endif
    if (::rename(temp.c_str(), target.c_str()) != 0) throw os_error("cannot replace", target, errno);
    renamed = true;
    // The rename itself is durable only once the folder is synced.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw os_error("cannot open the folder of", target, errno);
    if (::fsync(dir.get()) != 0 && errno != EINVAL) throw os_error("cannot sync the folder of", target, errno);
}

std::optional<std::string> read_file_bounded(const std::filesystem::path &path, std::size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw std::runtime_error(path.string() + " is a symbolic link, not a file");
        throw os_error("cannot open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw os_error("cannot read", path, errno);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path.string() + " is not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        throw std::runtime_error(path.string() + " is larger than " + mib_text(max_bytes));
    }
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // The file may grow while it is read; one byte past the bound tells.
    for (;;) {
        if (done == out.size()) {
            if (out.size() > max_bytes)
                throw std::runtime_error(path.string() + " is larger than " + mib_text(max_bytes));
            out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error("cannot read", path, errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > max_bytes) throw std::runtime_error(path.string() + " is larger than " + mib_text(max_bytes));
    out.resize(done);
    return out;
}

}  // namespace vellicor::shell
