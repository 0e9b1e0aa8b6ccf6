#pragma once
// Files below one folder, reached through a descriptor of that folder: every folder on the way is opened
// relative to the one before with O_NOFOLLOW|O_DIRECTORY and the file itself with O_NOFOLLOW, so a symbolic
// link swapped in after a check cannot redirect a read or a write out of the folder.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/failure.h"

namespace vellicor::shell {

enum class ConfinedFault {
    FolderLink,  // a folder on the way is a symbolic link
    NotFolder,   // a folder on the way is something other than a folder
    NotFile,     // the file is a symbolic link, a folder, a FIFO or anything else but a regular file
    Linked,      // the file has more than one hard link, and the read asked for a single one
    TooLarge,    // the file is larger than the bound
    Missing,     // a folder that a write needs does not exist
    Exists,      // a create-new write found something already at the name
    System,      // any other failure of the system
};

// The kind of failure a page is told of.
constexpr FailureKind failure_kind(ConfinedFault fault) {
    switch (fault) {
        case ConfinedFault::FolderLink:
        case ConfinedFault::NotFolder:
        case ConfinedFault::NotFile:
        case ConfinedFault::Linked:
            return FailureKind::OutOfScope;
        case ConfinedFault::TooLarge:
            return FailureKind::TooLarge;
        case ConfinedFault::Missing:
        case ConfinedFault::Exists:
        case ConfinedFault::System:
            return FailureKind::Io;
    }
    return FailureKind::Io;
}

// Its text names the absolute path it is about.
class ConfinedError : public Failure {
public:
    ConfinedError(ConfinedFault fault, const std::string &text) : Failure(failure_kind(fault), text), fault_(fault) {}
    ConfinedFault fault() const { return fault_; }

private:
    ConfinedFault fault_;
};

// How the folder's own absolute path is opened.
enum class RootLinks {
    Follow,  // a folder the program names itself, such as the data folder
    Refuse,  // a path that was resolved and checked earlier, such as a folder the user granted
};

struct ReadOptions {
    // A second name of a file may sit anywhere on the file system: folders whose files are only ever
    // created and never linked refuse a file with more than one link, before and after reading it, and
    // one whose name no longer leads to it once read (ConfinedFault::Linked).
    bool single_link = false;
    // With single_link, a file that has more names is still answered when its content passes this test:
    // content that proves itself discloses nothing through a second name, and a planted link to it must
    // not make it unreadable. The name must still lead to the file read.
    std::function<bool(std::string_view)> linked_content_ok;
};

struct WriteOptions {
    std::optional<mode_t>
        mode;  // without it an existing file keeps its permissions, a new one gets 0666 less the umask
    bool create_folders = false;  // make the missing folders on the way, mode 0700
};

// Relative paths below the folder are made of plain parts (none empty, "." or ".."); an empty one stands for
// the folder itself. Throws std::invalid_argument for any other, ConfinedError for what the folder holds.
// The methods may be called from several threads at once.
class ConfinedDir {
public:
    // The folder at an absolute path; nullopt when it (or a folder above it) does not exist, unless create
    // makes the missing ones with mode 0700.
    static std::optional<ConfinedDir> open(const std::filesystem::path &folder, RootLinks links, bool create = false);

    ConfinedDir(ConfinedDir &&other) noexcept;
    ConfinedDir &operator=(ConfinedDir &&other) noexcept;
    ConfinedDir(const ConfinedDir &) = delete;
    ConfinedDir &operator=(const ConfinedDir &) = delete;
    ~ConfinedDir();

    // A folder below this one; nullopt when missing, unless create makes the missing ones (mode 0700).
    std::optional<ConfinedDir> folder(const std::filesystem::path &rel, bool create = false) const;
    // What is at the path, links not followed; nullopt when nothing is there.
    std::optional<struct stat> entry(const std::filesystem::path &rel) const;
    // The whole content of a regular file of at most max_bytes; nullopt when it does not exist. The checks
    // are made on the opened file, so what is read is what was checked.
    std::optional<std::string> read(const std::filesystem::path &rel, std::size_t max_bytes,
                                    const ReadOptions &options = {}) const;
    // Writes a hidden temporary file beside the target, syncs it, renames it over the target and syncs the
    // folder: a reader, or the next start after a crash, sees the old content or the new, never a mix. The
    // temporary file is removed on every failure. An existing target must be a regular file.
    void write(const std::filesystem::path &rel, std::string_view bytes, const WriteOptions &options = {}) const;

    // Creates the file only when nothing (not even a dangling link) is at the name yet, writes and syncs it;
    // a file whose write or sync failed is removed again. Missing folders on the way get folder_mode, the
    // file file_mode, both less the umask. Throws ConfinedError with Exists when the name is taken.
    void create(const std::filesystem::path &rel, std::string_view bytes, mode_t folder_mode = 0700,
                mode_t file_mode = 0666) const;
    // The raw names of this folder's entries of every kind, in no particular order.
    std::vector<std::string> names() const;

    const std::filesystem::path &path() const { return path_; }
    int fd() const { return fd_; }

private:
    ConfinedDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;  // for the texts of errors only
};

#ifdef VELLICOR_TESTING
// Test builds: runs after the temporary file is synced and before it is renamed over the target.
void set_before_rename_hook(std::function<void()> hook);
// Test builds: runs after a file's bytes are read and before they are checked to still be the folder's.
void set_after_read_hook(std::function<void()> hook);
#endif

}  // namespace vellicor::shell
