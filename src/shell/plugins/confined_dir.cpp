/*
 * Reads, replaces, creates and lists files below a folder held open by descriptor, following no
 * link beneath it. relative_parts vets a path's text, walk opens its folders one by one, and
 * parent_of hands the public methods the last folder with the final name, on which they act
 * through calls relative to that descriptor. Renaming or swapping a folder on the way therefore
 * cannot redirect an operation already under way; the paths carried along serve the error
 * messages. Replacing a file runs in a fixed order: temporary file, sync, rename, folder sync.
 */
#include "shell/plugins/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

namespace vellicor::shell {
namespace {

#ifdef VELLICOR_TESTING
// Returned by reference, so the setter and the method that runs the hook share one object.
std::function<void()> &before_rename_hook() {
    static std::function<void()> hook;
    return hook;
}
std::function<void()> &after_read_hook() {
    static std::function<void()> hook;
    return hook;
}
#endif

// Sole owner of a descriptor. -1 means none, which walk also uses to answer that a folder is
// missing.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        // Without this test, moving an Fd onto itself would close its descriptor and lose it.
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The code is a parameter because building the message may itself change errno.
ConfinedError system_error(const std::string &what, const std::filesystem::path &path, int err) {
    return ConfinedError(ConfinedFault::System, what + " " + path.string() + ": " + std::strerror(err));
}

// Whole multiples read as MiB: 8388608 gives "8 MiB", while 1500 gives "1500 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// "a/b.txt" gives {"a", "b.txt"} and an empty path gives no parts, meaning the folder itself.
// "a//b", "a/" and "../a" throw rather than being normalised, so the parts that walk opens are
// exactly those the caller wrote.
std::vector<std::string> relative_parts(const std::filesystem::path &rel) {
    std::vector<std::string> parts;
    const std::string &text = rel.native();
    if (text.empty()) return parts;
    if (text.front() == '/') throw std::invalid_argument("not a relative path: " + text);
    // The system calls take C strings and would stop at the NUL, opening a shorter name than the
    // one checked.
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("the path contains a NUL byte");
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            throw std::invalid_argument("not a plain relative path: " + text);
        parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// What sits at a name that could not be opened as a folder, for the error that says so.
ConfinedError not_a_folder(int dir, const std::string &name, const std::filesystem::path &path, int err) {
    // The failed open's code alone may not tell a link from a plain file, so the name is looked at
    // again. This only picks the message; the open has failed either way.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return ConfinedError(ConfinedFault::FolderLink, path.string() + " is a symbolic link, not a folder");
        }
        if (!S_ISDIR(st.st_mode)) return ConfinedError(ConfinedFault::NotFolder, path.string() + " is not a folder");
    }
    // Reached for a real folder that would not open, for instance for lack of permission, or when
    // the second look fails too.
    return system_error("cannot open the folder", path, err);
}

// Opens the parts below dir one after the other. An empty Fd means a part was missing (and not made).
Fd walk(Fd dir, std::filesystem::path &at, const std::vector<std::string> &parts, std::size_t count, bool follow,
        bool create, mode_t folder_mode = 0700) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string &name = parts[i];
        // Extended before the open, so an error names the very part that failed.
        at /= name;
        int raw = ::openat(dir.get(), name.c_str(), flags);
        if (raw < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because another process may have made the name since the open.
            // The second open uses the same flags, so a link or a file put there is still refused
            // where links are not followed.
            if (::mkdirat(dir.get(), name.c_str(), folder_mode) != 0 && errno != EEXIST) {
                throw system_error("cannot create the folder", at, errno);
            }
            // The new entry is durable only once its parent is synced.
            if (::fsync(dir.get()) != 0 && errno != EINVAL) throw system_error("cannot sync the folder of", at, errno);
            raw = ::openat(dir.get(), name.c_str(), flags);
        }
        if (raw < 0) {
            if (errno == ENOENT) return Fd();
            throw not_a_folder(dir.get(), name, at, errno);
        }
        // Closes the parent's descriptor: the next part is looked up from the folder just opened.
        dir = Fd(raw);
    }
    return dir;
}

// walk consumes and closes the descriptor it starts from, so it gets a copy and the ConfinedDir
// keeps its own.
Fd duplicate(int fd, const std::filesystem::path &path) {
    const int raw = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (raw < 0) throw system_error("cannot open the folder", path, errno);
    return Fd(raw);
}

// The folder that holds the last part of rel, and that part; an empty Fd when a folder on the way is missing.
struct Parent {
    Fd dir;
    std::filesystem::path path;  // the folder's
    std::string name;            // empty: rel is the folder itself
};

Parent parent_of(int root, const std::filesystem::path &root_path, const std::filesystem::path &rel, bool create,
                 mode_t folder_mode = 0700) {
    const auto parts = relative_parts(rel);
    Parent p;
    p.path = root_path;
    if (parts.empty()) {
        p.dir = duplicate(root, root_path);
        return p;
    }
    // For "a/b/c.txt" this opens a, then b, and leaves "c.txt" unopened, so each caller decides
    // how to treat the last name. walk also advances p.path to the folder it reaches. Links are
    // refused here however the root was opened.
    p.dir = walk(duplicate(root, root_path), p.path, parts, parts.size() - 1, false, create, folder_mode);
    p.name = parts.back();
    return p;
}

std::string temp_prefix(const std::string &name) {
    // Short enough for any name: the target may already use all 255 bytes.
    return "." + name.substr(0, 200) + ".vellicor-";
}

// For "a.txt" in process 42 the first name is ".a.txt.vellicor-42-0.tmp". The pid separates
// processes and the atomic count separates threads. The prefix takes at most 211 bytes, which
// leaves room for both numbers within 255.
std::string temp_name(const std::string &name) {
    static std::atomic<unsigned> counter{0};
    return temp_prefix(name) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name temp_name gave for this target: the prefix, "<pid>-<count>", ".tmp".
bool is_temp_of(std::string_view entry, const std::string &prefix) {
    constexpr std::string_view suffix = ".tmp";
    // The size test keeps prefix and suffix from overlapping and the subtraction below from
    // wrapping; at least one character is left between them.
    if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) || !entry.ends_with(suffix)) {
        return false;
    }
    const auto middle = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    const auto dash = middle.find('-');
    // A second dash fails the digit test: "42-7" passes, "42-7-1" does not.
    return dash != std::string_view::npos && all_digits(middle.substr(0, dash)) && all_digits(middle.substr(dash + 1));
}

// Temporaries of this target that a killed write left behind (a kill skips every clean-up), removed after a
// write of the target has succeeded. Only regular files of our own naming that nobody has touched for far
// longer than any write takes: another instance's write still running, or another program's file, stays.
void remove_stale_temporaries(int dir, const std::string &name) {
    constexpr time_t kStaleSeconds = 10 * 60;
    // Opened anew because closedir closes the stream's descriptor, while the caller's must stay
    // usable for the unlinks below.
    Fd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened or listed just ends the clean-up: the target has already been
    // replaced, so this is no failure of the write.
    if (fd.get() < 0) return;
    DIR *d = ::fdopendir(fd.get());
    if (d == nullptr) return;
    // From here the stream owns the descriptor, and closing it twice could hit an unrelated file
    // that got the same number.
    fd.release();
    const std::string prefix = temp_prefix(name);
    const time_t now = ::time(nullptr);
    std::vector<std::string> stale;
    while (const dirent *e = ::readdir(d)) {
        if (!is_temp_of(e->d_name, prefix)) continue;
        struct stat st {};
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Names are collected first and removed after the listing, so the folder does not change
        // under readdir. A file exactly 600 seconds old stays, as does one dated in the future.
        if (now - st.st_mtime > kStaleSeconds) stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto &entry : stale) ::unlinkat(dir, entry.c_str(), 0);
}

// write may take only part of the bytes, so the loop goes on from where it stopped; an interrupted
// call is repeated.
void write_all(int fd, std::string_view bytes, const std::filesystem::path &target) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_error("cannot write", target, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

#ifdef VELLICOR_TESTING
void set_before_rename_hook(std::function<void()> hook) { before_rename_hook() = std::move(hook); }
void set_after_read_hook(std::function<void()> hook) { after_read_hook() = std::move(hook); }
#endif

std::optional<ConfinedDir> ConfinedDir::open(const std::filesystem::path &folder, RootLinks links, bool create) {
    if (!folder.is_absolute()) throw std::invalid_argument("not an absolute path: " + folder.string());
    std::vector<std::string> parts;
    // Normalising works on the text before any link is resolved, so "/a/link/../b" becomes "/a/b"
    // wherever the link points.
    for (const auto &part : folder.lexically_normal().relative_path()) {
        // A trailing slash yields an empty last element, which openat would reject.
        if (!part.empty()) parts.push_back(part.string());
    }
    // Starting at "/" puts each folder of the path through walk, so without RootLinks::Follow a
    // link anywhere in it is refused, not just one at its end.
    Fd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) throw system_error("cannot open the folder", "/", errno);
    std::filesystem::path at = "/";
    Fd dir = walk(std::move(top), at, parts, parts.size(), links == RootLinks::Follow, create);
    if (dir.get() < 0) return std::nullopt;
    return ConfinedDir(dir.release(), folder.lexically_normal());
}

// The source is left with -1, so its destructor does not close the descriptor handed over.
ConfinedDir::ConfinedDir(ConfinedDir &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ConfinedDir &ConfinedDir::operator=(ConfinedDir &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

ConfinedDir::~ConfinedDir() {
    if (fd_ >= 0) ::close(fd_);
}

// The result has its own descriptor and may outlive this object. An empty rel gives a second
// handle on the same folder.
std::optional<ConfinedDir> ConfinedDir::folder(const std::filesystem::path &rel, bool create) const {
    const auto parts = relative_parts(rel);
    std::filesystem::path at = path_;
    Fd dir = walk(duplicate(fd_, path_), at, parts, parts.size(), false, create);
    if (dir.get() < 0) return std::nullopt;
    return ConfinedDir(dir.release(), std::move(at));
}

// Describes a link itself, not its target. A missing entry and a missing folder on the way both
// give nullopt; other failures throw.
std::optional<struct stat> ConfinedDir::entry(const std::filesystem::path &rel) const {
    Parent p = parent_of(fd_, path_, rel, false);
    if (p.dir.get() < 0) return std::nullopt;
    struct stat st {};
    const int rc =
        p.name.empty() ? ::fstat(p.dir.get(), &st) : ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw system_error("cannot look at", p.path / p.name, errno);
    }
    return st;
}

// Opens the file first and judges it by its descriptor, so type, size and link count belong to the
// very file whose bytes are read, even if the name is swapped meanwhile.
std::optional<std::string> ConfinedDir::read(const std::filesystem::path &rel, std::size_t max_bytes,
                                             const ReadOptions &options) const {
    Parent p = parent_of(fd_, path_, rel, false);
    if (p.dir.get() < 0) return std::nullopt;
    const std::filesystem::path target = p.name.empty() ? p.path : p.path / p.name;
    if (p.name.empty()) throw ConfinedError(ConfinedFault::NotFile, target.string() + " is not a regular file");
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
    Fd fd(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP)
            throw ConfinedError(ConfinedFault::NotFile, target.string() + " is a symbolic link, not a file");
        throw system_error("cannot open", target, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw system_error("cannot read", target, errno);
    if (!S_ISREG(st.st_mode)) throw ConfinedError(ConfinedFault::NotFile, target.string() + " is not a regular file");
    const auto linked = [&](nlink_t links) {
        return ConfinedError(ConfinedFault::Linked,
                             target.string() + " has " + std::to_string(links) + " hard links, not one");
    };
    // With a linked_content_ok callback the refusal waits until the content has been read, since
    // the callback judges the bytes.
    if (options.single_link && st.st_nlink > 1 && !options.linked_content_ok) throw linked(st.st_nlink);
    const auto too_large = [&] {
        return ConfinedError(ConfinedFault::TooLarge, target.string() + " is larger than " + size_text(max_bytes));
    };
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw too_large();
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // The file may grow while it is read; one byte past the bound tells.
    for (;;) {
        // With max_bytes 10 and a file first seen at 4 bytes, the full buffer grows to min(11,
        // 4096) = 11. A file that ends at 10 then reads 0 and is accepted; one that fills the 11th
        // byte throws on the next round.
        if (done == out.size()) {
            if (out.size() > max_bytes) throw too_large();
            out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_error("cannot read", target, errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > max_bytes) throw too_large();
#ifdef VELLICOR_TESTING
    if (after_read_hook()) after_read_hook()();
#endif
    if (options.single_link) {
        // The other name may have gone while the file was open, with the folder's name moved to another
        // file: only a file that is still the folder's and has no other name now counts as the folder's.
        struct stat now {};
        struct stat named {};
        if (::fstat(fd.get(), &now) != 0) throw system_error("cannot read", target, errno);
        // Counts the links afresh, as one may have been added during the read. The callback gets
        // only the bytes read, because the buffer may be longer.
        if (now.st_nlink > 1 &&
            !(options.linked_content_ok && options.linked_content_ok(std::string_view(out.data(), done)))) {
            throw linked(now.st_nlink);
        }
        // Device and inode together identify a file, so this asks whether the name still leads to
        // the one that was read.
        if (::fstatat(p.dir.get(), p.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != now.st_dev ||
            named.st_ino != now.st_ino) {
            throw ConfinedError(ConfinedFault::Linked, target.string() + " was replaced while it was read");
        }
    }
    // Drops the spare room left by the growth above.
    out.resize(done);
    return out;
}

// Whoever opens the name sees the whole old content or the whole new one. A failure before the
// rename leaves the target untouched; one in the folder sync after it throws with the new content
// already in place.
void ConfinedDir::write(const std::filesystem::path &rel, std::string_view bytes, const WriteOptions &options) const {
    Parent p = parent_of(fd_, path_, rel, options.create_folders);
    const std::filesystem::path target = p.name.empty() ? p.path : p.path / p.name;
    if (p.name.empty()) throw ConfinedError(ConfinedFault::NotFile, target.string() + " is a folder, not a file");
    if (p.dir.get() < 0) {
        throw ConfinedError(ConfinedFault::Missing, "the folder of " + target.string() + " does not exist");
    }
    const int dir = p.dir.get();

    std::optional<mode_t> keep_mode;
    struct stat st {};
    if (::fstatat(dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            throw ConfinedError(ConfinedFault::NotFile, target.string() + " is a folder, not a file");
        if (S_ISLNK(st.st_mode)) {
            throw ConfinedError(ConfinedFault::NotFile, target.string() + " is a symbolic link, not a file");
        }
        if (!S_ISREG(st.st_mode))
            throw ConfinedError(ConfinedFault::NotFile, target.string() + " is not a regular file");
        // The rename puts a new file in the target's place, so the old permissions would be lost
        // unless copied. The mask drops the file type and keeps the mode bits.
        keep_mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        throw system_error("cannot look at", target, errno);
    }

    // A hidden name beside the target: same file system, so the rename is atomic.
    std::string temp;
    Fd fd;
    // O_EXCL refuses a name already there, such as a leftover from an earlier process with the
    // same pid, and the next round takes a new count. Any other error throws at once.
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        temp = temp_name(p.name);
        fd = Fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.get() < 0 && errno != EEXIST) throw system_error("cannot create a temporary file for", target, errno);
    }
    if (fd.get() < 0) throw system_error("cannot create a temporary file for", target, EEXIST);
    // Removes the temporary on each exception up to the rename. It is declared after temp and so
    // destroyed before it, which keeps the reference valid.
    struct RemoveUnlessRenamed {
        int dir;
        const std::string &temp;
        bool renamed = false;
        ~RemoveUnlessRenamed() {
            if (!renamed) ::unlinkat(dir, temp.c_str(), 0);
        }
    } cleanup{dir, temp};

    // fchmod ignores the umask, so the file gets exactly this mode; an explicit one wins over the
    // old file's. With neither, the 0666 less umask from the open stands.
    if (const auto mode = options.mode ? options.mode : keep_mode) {
        if (::fchmod(fd.get(), *mode) != 0) throw system_error("cannot set the permissions of", target, errno);
    }
    write_all(fd.get(), bytes, target);
    // Must come before the rename: after a crash the name could otherwise lead to a file whose
    // bytes never reached the disk.
    if (::fsync(fd.get()) != 0) throw system_error("cannot sync", target, errno);
    // close can report a late write error, which a destructor would swallow. release comes first
    // so that the descriptor is not closed again.
    if (::close(fd.release()) != 0) throw system_error("cannot write", target, errno);
#ifdef VELLICOR_TESTING
    if (before_rename_hook()) before_rename_hook()();
#endif
    // A name swapped since the check is replaced, never followed: rename does not resolve its last part.
    if (::renameat(dir, temp.c_str(), dir, p.name.c_str()) != 0) throw system_error("cannot replace", target, errno);
    // The temporary name is gone now, and the guard must not unlink it.
    cleanup.renamed = true;
    // The rename itself is durable only once the folder is synced.
    if (::fsync(dir) != 0 && errno != EINVAL) throw system_error("cannot sync the folder of", target, errno);
    remove_stale_temporaries(dir, p.name);
}

// Writes straight to the final name, so others can see the file while it is still growing.
// folder_mode goes to the folders made on the way, and file_mode is reduced by the umask because
// no fchmod follows.
void ConfinedDir::create(const std::filesystem::path &rel, std::string_view bytes, mode_t folder_mode,
                         mode_t file_mode) const {
    Parent p = parent_of(fd_, path_, rel, true, folder_mode);
    const std::filesystem::path target = p.name.empty() ? p.path : p.path / p.name;
    if (p.name.empty()) throw ConfinedError(ConfinedFault::NotFile, target.string() + " is a folder, not a file");
    // Possible even though folders are created: one may be removed between its making and its
    // opening.
    if (p.dir.get() < 0) {
        throw ConfinedError(ConfinedFault::Missing, "the folder of " + target.string() + " does not exist");
    }
    const int dir = p.dir.get();
    // O_EXCL makes the check and the creation one step, so of two callers only one succeeds. A
    // link at the name counts as existing, even a dangling one.
    Fd fd(::openat(dir, p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode));
    if (fd.get() < 0) {
        if (errno == EEXIST) throw ConfinedError(ConfinedFault::Exists, target.string() + " exists already");
        throw system_error("cannot create", target, errno);
    }
    // A half-written file could never be replaced later: it goes again before the failure is answered.
    struct RemoveUnlessDone {
        int dir;
        const std::string &name;
        bool done = false;
        ~RemoveUnlessDone() {
            if (!done) ::unlinkat(dir, name.c_str(), 0);
        }
    } cleanup{dir, p.name};
    write_all(fd.get(), bytes, target);
    if (::fsync(fd.get()) != 0) throw system_error("cannot sync", target, errno);
    if (::close(fd.release()) != 0) throw system_error("cannot write", target, errno);
    // Set before the folder sync: if that fails, the error is thrown but the complete file stays.
    cleanup.done = true;
    if (::fsync(dir) != 0 && errno != EINVAL) throw system_error("cannot sync the folder of", target, errno);
}

// Names come in the order the system lists them, unsorted, with hidden files and any leftover
// temporaries included.
std::vector<std::string> ConfinedDir::names() const {
    // A fresh open of the same folder, not a duplicate: listings on several threads keep their own offsets.
    Fd fd(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw system_error("cannot list", path_, errno);
    DIR *d = ::fdopendir(fd.get());
    if (d == nullptr) throw system_error("cannot list", path_, errno);
    fd.release();
    // Closes the stream on the throwing paths as well.
    struct CloseDir {
        DIR *d;
        ~CloseDir() { ::closedir(d); }
    } closer{d};
    std::vector<std::string> out;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so it has to be cleared before each call to tell them apart.
        errno = 0;
        const dirent *e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) throw system_error("cannot list", path_, errno);
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.emplace_back(name);
    }
    return out;
}

}  // namespace vellicor::shell
