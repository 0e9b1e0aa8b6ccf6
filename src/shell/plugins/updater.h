#pragma once
// Updates from a signed release manifest: the manifest read and compared with the running version, the
// package streamed beside the program and checked against the configured key, and the program replaced.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/app_config.h"
#include "shell/plugins/minisign.h"

namespace vellicor::shell {

inline constexpr const char *kUpdatePlatform = "linux-x86_64";
inline constexpr std::size_t kManifestLimit = 256 * 1024;
inline constexpr std::uint64_t kPackageLimit = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kProgramLimit = 768ull * 1024 * 1024;

struct UpdateOffer {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;  // base64 of the package's minisign signature file
};

// Semantic-version precedence: negative, zero or positive as a is older, equal or newer than b.
int compare_versions(const config::SemVer &a, const config::SemVer &b);

// The offer of a manifest ({version, notes, pub_date, platforms: {PLATFORM: {url, signature}}}) when its
// version is newer than current, else nullopt. Throws std::invalid_argument naming what is wrong.
std::optional<UpdateOffer> read_manifest(const std::string &body, const config::SemVer &current);

// What the release's signature must say in its trusted comment, so that a signed package of one version
// cannot be offered as another.
std::string expected_trusted_comment(const std::string &version);

using Cancelled = std::function<bool()>;

// GETs the manifest over https (every redirect too), within the timeout. Throws std::runtime_error.
// connect_to as the fetch's (http_fetch.h).
std::optional<UpdateOffer> fetch_update(const std::string &endpoint, const config::SemVer &current,
                                        std::chrono::milliseconds timeout, const Cancelled &cancelled,
                                        const std::vector<std::string> &connect_to = {});

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> progress;
    std::function<void()> finished;
};

// A verified package in a temporary file beside the program; the file goes with the object.
class VerifiedPackage {
public:
    explicit VerifiedPackage(std::filesystem::path path) : path_(std::move(path)) {}
    VerifiedPackage(VerifiedPackage &&other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    VerifiedPackage &operator=(VerifiedPackage &&) = delete;
    ~VerifiedPackage();
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Refuses, before anything is fetched or written, a target that cannot be replaced or a signature that is
// not by the key for this offer; then streams the package into a temporary file in the target's folder and
// checks its signature. Throws std::runtime_error; nothing stays behind on failure.
VerifiedPackage download_package(const UpdateOffer &offer, const minisign::PublicKey &key,
                                 const std::filesystem::path &target, const DownloadEvents &events,
                                 const Cancelled &cancelled, const std::vector<std::string> &connect_to = {});

// Unpacks the gzip package into a synced, executable file renamed over the target. Throws
// std::runtime_error and leaves the target as it was.
void install_package(const VerifiedPackage &package, const std::filesystem::path &target);

// The target must be a regular file in a folder the process may write. Throws std::runtime_error.
void check_replaceable(const std::filesystem::path &target);

}  // namespace vellicor::shell
