#pragma once
// The paths the page may reach through the file plugin: exactly those the user picked in a native file
// dialog (a folder with everything below it), kept across restarts once a file is attached.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellicor::shell {

inline constexpr std::size_t kScopeGrantLimit = 1000;
inline constexpr const char *kScopeFileName = ".fs-scope.json";

struct FsGrant {
    std::string path;  // absolute, without "." or ".." parts and without symbolic links
    bool recursive = false;
    bool operator==(const FsGrant &) const = default;
};

// Where a reachable path lies: the folder to open, and the plain relative path below it.
struct FsPlace {
    std::filesystem::path real;    // the real path behind the argument
    std::filesystem::path folder;  // the granted folder, or the folder of a granted file
    std::filesystem::path rel;     // empty for the granted folder itself
};

// A plain absolute path, or a "file:" URL turned into one. Throws std::runtime_error with the text the
// page receives.
std::filesystem::path path_argument(const std::string &path_or_url);
// The path with "." and ".." resolved and the symbolic links of its existing part followed.
std::filesystem::path real_path(const std::filesystem::path &absolute);

class FsScope {
public:
    // The grant holds the real path; the newest kScopeGrantLimit grants are kept.
    void grant(const std::filesystem::path &path, bool recursive);
    // The real path behind the argument when a grant covers it; otherwise throws std::runtime_error.
    std::filesystem::path reachable(const std::string &path_or_url) const;
    // As reachable, with the grant that covers the path.
    FsPlace place(const std::string &path_or_url) const;
    bool covers(const std::filesystem::path &real) const;
    std::vector<FsGrant> grants() const;

    // Restores the grants stored in the file and rewrites it after each new grant. A file that cannot be
    // read or is malformed is reported on standard error and otherwise ignored.
    void persist_to(std::filesystem::path file);

private:
    std::optional<FsPlace> covering(const std::filesystem::path &real) const;
    void write_to_file();
    mutable std::mutex mutex_;
    std::vector<FsGrant> grants_;  // oldest first
    std::optional<std::filesystem::path> file_;
    std::mutex save_mutex_;
};

// Process-wide scope shared by the dialog, file and persisted-scope plugins.
FsScope &shared_fs_scope();

}  // namespace vellicor::shell
