/*
 * Finds, fetches and installs a newer release of the running program, in steps the caller runs in
 * order. fetch_update gets the manifest and read_manifest turns it into an offer if its version is
 * newer; download_package checks the offer's signature, then streams the package to a temporary
 * file while hashing the same bytes; install_package unpacks that file and writes it over the
 * target. The offer and the VerifiedPackage carry what the next step needs, and failures travel as
 * exceptions.
 */
#include "shell/plugins/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "shell/permissions.h"
#include "shell/plugins/atomic_file.h"
#include "shell/plugins/http_fetch.h"
#include "shell/plugins/plugin_set.h"

namespace vellicor::shell {
namespace {

namespace fs = std::filesystem;

const config::UrlScope &https_only() {
    static const config::UrlScope scope{{"https://*"}, {}};
    return scope;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

bool all_digits(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<std::string> split_dots(const std::string &s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return out;
        start = dot + 1;
    }
}

// Orders one pair of prerelease identifiers. Numbers are compared without conversion, so long ones
// cannot overflow: the longer is the greater, which puts "9" before "10". A number comes before a
// text, and two texts compare byte by byte.
int compare_identifiers(const std::string &a, const std::string &b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // parse_semver allows no leading 0
        return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
    }
    if (na != nb) return na ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

config::SemVer manifest_version(const std::string &text) {
    const std::string bare = text.starts_with('v') ? text.substr(1) : text;
    try {
        return config::parse_semver(bare);
    } catch (const std::exception &) {
        throw std::invalid_argument("the manifest's version \"" + text + "\" is not a semantic version");
    }
}

// A missing key and a null both give an empty text, so callers cannot tell them apart; another
// type is refused rather than converted.
std::string optional_text(const nlohmann::json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw std::invalid_argument(std::string("the manifest's ") + key + " is not a text");
    return it->get<std::string>();
}

// A file descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A write may take fewer bytes than asked, so the loop offers the rest again until nothing is
// left.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot write the package: " + errno_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The value must be a number from end to end: "1024" counts, while "1024 bytes" or a number beyond
// 64 bits is passed over. With no usable value the length is unknown, not zero.
std::optional<std::uint64_t> content_length(const HeaderList &headers) {
    for (const auto &[name, value] : headers) {
        if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size()) return n;
    }
    return std::nullopt;
}

// One complete gzip stream must fill the file exactly: a missing end, or bytes after it, is an
// error, whether they come in the same read or a later one.
std::string inflate_gzip(const fs::path &package) {
    Fd in(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw std::runtime_error("cannot read the package: " + errno_text(errno));
    z_stream z{};
    // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and check the
    // trailer's checksum and length.
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("cannot unpack the package");
    struct End {
        z_stream &z;
        ~End() { inflateEnd(&z); }
    } end{z};
    std::string out;
    std::array<unsigned char, 65536> buffer{};
    std::array<unsigned char, 65536> chunk{};
    bool done = false;
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read the package: " + errno_text(errno));
        if (n == 0) break;
        if (done) throw std::runtime_error("the package has data after its end");
        z.next_in = buffer.data();
        z.avail_in = static_cast<uInt>(n);
        // One block read can unpack to many chunks. The limit is tested after each, so the output
        // passes it by at most 64 KiB before the throw, however far the package would expand.
        while (z.avail_in > 0 && !done) {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("the package is not a valid gzip file");
            out.append(reinterpret_cast<const char *>(chunk.data()), chunk.size() - z.avail_out);
            if (out.size() > kProgramLimit) throw std::runtime_error("the unpacked program is too large");
            done = rc == Z_STREAM_END;
        }
        if (done && z.avail_in > 0) throw std::runtime_error("the package has data after its end");
    }
    if (!done) throw std::runtime_error("the package ends before its end");
    if (out.empty()) throw std::runtime_error("the package holds an empty program");
    return out;
}

}  // namespace

// Major, minor and patch decide first. On a tie a release beats its prereleases, so 1.2.0 is newer
// than 1.2.0-rc.1. Between prereleases the first differing identifier decides, else the shorter
// list is older: alpha, alpha.1, alpha.2, alpha.10 is ascending.
int compare_versions(const config::SemVer &a, const config::SemVer &b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
    const auto pa = split_dots(a.pre), pb = split_dots(b.pre);
    for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
        if (const int c = compare_identifiers(pa[i], pb[i]); c != 0) return c;
    }
    return pa.size() == pb.size() ? 0 : pa.size() < pb.size() ? -1 : 1;
}

// For version 1.4.0 this gives "vellicor 1.4.0 linux-x86_64". download_package compares it letter
// for letter, using the offer's version, which has lost its leading "v".
std::string expected_trusted_comment(const std::string &version) {
    return "vellicor " + version + " " + kUpdatePlatform;
}

std::optional<UpdateOffer> read_manifest(const std::string &body, const config::SemVer &current) {
    if (body.size() > kManifestLimit) throw std::invalid_argument("the manifest is too large");
    nlohmann::json m;
    try {
        m = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error &) {
        throw std::invalid_argument("the manifest is not JSON");
    }
    if (!m.is_object()) throw std::invalid_argument("the manifest is not a JSON object");
    const auto version = m.find("version");
    if (version == m.end() || !version->is_string()) throw std::invalid_argument("the manifest names no version");
    // An equal or older version ends here, before the platforms are looked at, so a manifest that
    // offers nothing newer needs no package entry.
    if (compare_versions(manifest_version(version->get<std::string>()), current) <= 0) return std::nullopt;

    UpdateOffer offer;
    offer.version = version->get<std::string>();
    if (offer.version.starts_with('v')) offer.version.erase(0, 1);
    offer.notes = optional_text(m, "notes");
    offer.date = optional_text(m, "pub_date");
    const auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object()) throw std::invalid_argument("the manifest has no platforms");
    const auto entry = platforms->find(kUpdatePlatform);
    if (entry == platforms->end() || !entry->is_object()) {
        throw std::invalid_argument(std::string("the manifest has no package for ") + kUpdatePlatform);
    }
    offer.url = optional_text(*entry, "url");
    offer.signature = optional_text(*entry, "signature");
    if (!canonical_url(offer.url).starts_with("https://")) {
        throw std::invalid_argument("the package's address is not an https address");
    }
    if (offer.signature.empty()) throw std::invalid_argument("the package has no signature");
    return offer;
}

std::optional<UpdateOffer> fetch_update(const std::string &endpoint, const config::SemVer &current,
                                        std::chrono::milliseconds timeout, const Cancelled &cancelled,
                                        const std::vector<std::string> &connect_to) {
    FetchRequest request;
    request.connect_to = connect_to;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = timeout;
    request.body_limit = kManifestLimit;
    const FetchResponse answer = fetch(request, https_only(), cancelled);
    if (answer.status != 200) {
        throw std::runtime_error("the update manifest answered HTTP " + std::to_string(answer.status));
    }
    try {
        return read_manifest(answer.body, current);
    } catch (const std::invalid_argument &e) {
        throw std::runtime_error(std::string("the update manifest cannot be used: ") + e.what());
    }
}

VerifiedPackage::~VerifiedPackage() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

// lstat does not follow a symbolic link, so a link is refused rather than replaced. The folder's
// permission is what counts because the new program is renamed into place, which changes the
// folder and not the old file.
void check_replaceable(const fs::path &target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        throw std::runtime_error("the program " + target.string() + " cannot be replaced: " + errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("the program " + target.string() + " cannot be replaced: it is not a regular file");
    }
    const fs::path folder = target.parent_path();
    if (::access(folder.c_str(), W_OK) != 0) {
        throw std::runtime_error("the program " + target.string() +
                                 " cannot be replaced: its folder is not writable (" + errno_text(errno) + ")");
    }
}

VerifiedPackage download_package(const UpdateOffer &offer, const minisign::PublicKey &key, const fs::path &target,
                                 const DownloadEvents &events, const Cancelled &cancelled,
                                 const std::vector<std::string> &connect_to) {
    check_replaceable(target);
    minisign::Signature signature;
    try {
        signature = minisign::parse_signature(offer.signature);
        // The comment must be shown to be signed by the key before its text is compared below;
        // until then it is just what the manifest claims.
        minisign::check_signed_comment(key, signature);
    } catch (const std::invalid_argument &e) {
        throw std::runtime_error(std::string("the package's signature is refused: ") + e.what());
    }
    if (signature.trusted_comment != expected_trusted_comment(offer.version)) {
        throw std::runtime_error("the package's signature is for another release (\"" + signature.trusted_comment +
                                 "\")");
    }

    // For /opt/app/vellicor this asks for /opt/app/.vellicor-update-XXXXXX. mkostemp writes the
    // chosen letters into the name itself, so the path is taken from it only afterwards.
    std::string name = (target.parent_path() / ("." + target.filename().string() + "-update-XXXXXX")).string();
    Fd out(::mkostemp(name.data(), O_CLOEXEC));
    if (out.fd < 0) throw std::runtime_error("cannot create the download beside the program: " + errno_text(errno));
    // From here the object owns the file, so each later throw deletes it on the way out.
    VerifiedPackage package{fs::path(name)};

    minisign::FileHash hash;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    BodySink sink;
    // A status other than 200 or a length above the limit is refused at the head. Without a usable
    // length, started gets nullopt and the count of received bytes alone keeps the limit.
    sink.head = [&](long status, const HeaderList &headers) -> std::optional<std::string> {
        if (status != 200) return "the package answered HTTP " + std::to_string(status);
        announced = content_length(headers);
        if (announced && *announced > kPackageLimit) return std::string("the package is too large");
        if (events.started) events.started(announced);
        return std::nullopt;
    };
    sink.piece = [&](std::string_view piece) -> std::optional<std::string> {
        // Counted before writing, so a piece that would pass the limit or the announced length
        // never reaches the disk.
        received += piece.size();
        if (received > kPackageLimit || (announced && received > *announced)) {
            return std::string("the package is larger than announced");
        }
        try {
            write_all(out.fd, piece);
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
        hash.update(piece);
        if (events.progress) events.progress(piece.size());
        return std::nullopt;
    };
    FetchRequest request;
    request.url = offer.url;
    request.connect_timeout = std::chrono::seconds(30);
    request.stall_timeout = std::chrono::seconds(60);
    // The hash must cover the package's bytes as they were signed, still packed; install_package
    // does the unpacking.
    request.decode_content = false;
    request.sink = &sink;
    request.connect_to = connect_to;
    fetch(request, https_only(), cancelled);
    // When no length was announced, a short body passes this test and is left to the signature
    // check below.
    if (announced && received != *announced) throw std::runtime_error("the package download was cut short");
    if (::fsync(out.fd) != 0) throw std::runtime_error("cannot sync the package: " + errno_text(errno));
    // The hash took the pieces in the order they were written. finished is reported after this, so
    // a listener hears it only for a package that matched.
    if (!hash.verify(key, signature)) throw std::runtime_error("the package does not match its signature");
    if (events.finished) events.finished();
    return package;
}

// The target is checked again, since time may pass after the download. Unpacking comes before the
// write, so a package that fails it leaves the program untouched.
void install_package(const VerifiedPackage &package, const fs::path &target) {
    check_replaceable(target);
    const std::string program = inflate_gzip(package.path());
    write_file_atomically(target, program, 0755);
}

// canonical resolves links, so the result names the real file, as check_replaceable demands. On an
// error the path is empty, which check_replaceable refuses because lstat finds nothing there.
fs::path running_program_path() {
    std::error_code ec;
    auto path = fs::canonical("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

}  // namespace vellicor::shell
