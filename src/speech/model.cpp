/*
 * Answers where the speech model's file lives, what state it is in and whether it can be used
 * here, and deletes it on request. The folder choice comes first, and status and removal then add
 * the same file name to it. The file check goes from size to header to digest and stops at the
 * first mismatch. Digest results are kept in the shared state under their own mutex, so a later
 * check of an unchanged file reads just its header. Removal also takes the engine mutex, which a
 * transcription holds while it runs.
 */
#include "speech/model.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "speech/build_settings.h"
#include "speech/download.h"

namespace vellicor::speech {

namespace fs = std::filesystem;

ModelDescription built_in_model() {
    ModelDescription d;
    d.file_name = kModelFileName;
    d.bytes = kModelBytes;
    d.sha256 = kModelSha256;
    d.url = std::string("https://") + kModelHost + "/" + kModelOrganisation +
            "/cohere-transcribe-03-2026-gguf/resolve/" + kModelRevision + "/" + kModelFileName;
    return d;
}

// An empty or shortened digest fails here, and callers take that as "no digest known": the check
// then stops after the header.
bool hex_digest(const std::string &s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string path_text(const fs::path &p) {
    // Invalid UTF-8 in a path is replaced when the JSON is written.
    return p.string();
}

// A given folder that doesn't exist is passed over without an error. With data_dir "/d", a missing
// "/x" gives "/d/models".
fs::path models_dir(const std::optional<std::string> &dir, const std::string &data_dir) {
    std::error_code ec;
    if (dir && !dir->empty() && fs::is_directory(*dir, ec)) return fs::path(*dir);
    if (data_dir.empty()) return fs::path(".") / "models";
    return fs::path(data_dir) / "models";
}

bool cpu_supported() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
#else
    return false;
#endif
}

// The size must match exactly, so a file one byte short counts as not installed.
bool model_installed(const fs::path &file, uint64_t model_bytes) {
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    const auto size = fs::file_size(file, ec);
    return !ec && size == model_bytes;
}

namespace {

// "GGUF" and a version the engine reads (2 or 3), little-endian.
bool gguf_header(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[8] = {};
    // A file shorter than eight bytes fails the read and is no match.
    if (!in.read(reinterpret_cast<char *>(head), sizeof head)) return false;
    // Built byte by byte, so the host's byte order doesn't matter: 03 00 00 00 gives 3.
    const uint32_t version =
        uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
    return std::memcmp(head, "GGUF", 4) == 0 && (version == 2 || version == 3);
}

const char *state_name(ModelFile state) {
    switch (state) {
        case ModelFile::Missing:
            return "missing";
        case ModelFile::WrongSize:
            return "wrong_size";
        case ModelFile::NotGguf:
            return "not_gguf";
        case ModelFile::BadDigest:
            return "bad_digest";
        case ModelFile::Installed:
            break;
    }
    return "installed";
}

}  // namespace

// Stores a result under the file's present size and time stamp. If either can't be read nothing is
// stored, and the next check takes the digest itself.
void remember_digest(SpeechState &state, const fs::path &file, bool matches) {
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    if (ec) return;
    const auto written = fs::last_write_time(file, ec);
    if (ec) return;
    std::lock_guard lock(state.digests.mutex);
    state.digests.seen[file.string()] = {bytes, written, matches};
}

ModelFileCheck check_model_file(SpeechState &state, const fs::path &file) {
    ModelFileCheck out;
    std::error_code ec;
    // A failed status query also ends here, as Missing with no size.
    if (!fs::is_regular_file(fs::status(file, ec))) return out;
    const auto bytes = fs::file_size(file, ec);
    if (ec) return out;
    out.bytes = bytes;
    if (bytes != state.model.bytes) {
        out.state = ModelFile::WrongSize;
        return out;
    }
    if (!gguf_header(file)) {
        out.state = ModelFile::NotGguf;
        return out;
    }
    out.state = ModelFile::Installed;
    // Without a known digest, the right size and header are enough for Installed.
    if (!hex_digest(state.model.sha256)) return out;
    // Read before the hashing: if the file changes meanwhile, the stored stamp is the old one and
    // the next check hashes again.
    const auto written = fs::last_write_time(file, ec);
    {
        // Held for the lookup alone. Hashing a large file under it would block every other user of
        // the table.
        std::lock_guard lock(state.digests.mutex);
        auto it = state.digests.seen.find(file.string());
        if (!ec && it != state.digests.seen.end() && it->second.bytes == bytes && it->second.written == written) {
            if (!it->second.matches) out.state = ModelFile::BadDigest;
            return out;
        }
    }
    std::string error;
    const std::string digest = sha256_file_hex(file, error);
    // Unreadable now is not damaged; the next look tries again.
    if (!error.empty()) return out;
    const bool matches = same_hex(digest, state.model.sha256);
    if (!matches) out.state = ModelFile::BadDigest;
    // Without a readable time stamp an entry could not be matched later, so none is stored.
    if (!ec) {
        std::lock_guard lock(state.digests.mutex);
        state.digests.seen[file.string()] = {bytes, written, matches};
    }
    return out;
}

// Climbs from the folder to the first ancestor that exists: with "/a/b/models" and "/a/b" missing,
// it asks about "/a". When no parent is left it uses the current folder.
uint64_t free_bytes_near(const fs::path &dir) {
    fs::path e = dir;
    std::error_code ec;
    while (!fs::exists(e, ec)) {
        if (!e.has_parent_path() || e.parent_path() == e) {
            e = ".";
            break;
        }
        e = e.parent_path();
    }
    struct statvfs v {};
    if (::statvfs(e.c_str(), &v) != 0) return 0;
    // Blocks open to ordinary users times the fragment size: 1000 blocks of 4096 bytes give
    // 4096000. Widening both first avoids overflow where these types are 32 bits wide.
    return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
}

nlohmann::ordered_json speech_status(SpeechState &state, const std::optional<std::string> &dir,
                                     const std::string &data_dir) {
    const ModelDescription &model = state.model;
    const fs::path d = models_dir(dir, data_dir);
    const fs::path p = d / model.file_name;
    const ModelFileCheck file = check_model_file(state, p);
    nlohmann::ordered_json out;
    // A file of the right size that is not the model is not installed: dictation would only fail on it.
    out["installed"] = file.state == ModelFile::Installed;
    out["path"] = path_text(p);
    out["dir"] = path_text(d);
    out["free_bytes"] = free_bytes_near(d);
    out["model_bytes"] = model.bytes;
    out["cpu_ok"] = cpu_supported();
    // A build without the model's digest cannot check a download, so it offers none; the page then
    // says which file to put where.
    out["download"] = hex_digest(model.sha256);
    out["file"] = model.file_name;
    out["state"] = state_name(file.state);
    // Null when there is no regular file or its size can't be read, so it differs from an empty
    // file's 0.
    out["file_bytes"] = file.bytes ? nlohmann::ordered_json(*file.bytes) : nlohmann::ordered_json(nullptr);
    return out;
}

namespace {

std::optional<CommandError> remove_file(const fs::path &p) {
    // A file already gone counts as removed, so removing twice succeeds. For a symbolic link, the
    // link goes and its target stays.
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return CommandError{ErrorKind::BadDir, std::generic_category().message(errno)};
}

}  // namespace

std::optional<CommandError> speech_model_remove(SpeechState &state, const std::optional<std::string> &dir,
                                                const std::string &data_dir) {
    {
        // Waits for a running transcription to end, so the session is not destroyed while in use.
        std::lock_guard lock(state.engine.mutex);
        state.engine.engine.reset();
    }
    const fs::path p = models_dir(dir, data_dir) / state.model.file_name;
    // If the model can't be deleted, the partial file is left as well.
    if (auto e = remove_file(p)) return e;
    fs::path q = p;
    // Appends to the name itself; operator/= would make ".part" an entry below the model's path.
    q += ".part";
    return remove_file(q);
}

}  // namespace vellicor::speech
