#include "speech/model.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "speech/build_settings.h"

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

bool model_installed(const fs::path &file, uint64_t model_bytes) {
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    const auto size = fs::file_size(file, ec);
    return !ec && size == model_bytes;
}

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
    return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
}

nlohmann::ordered_json speech_status(const ModelDescription &model, const std::optional<std::string> &dir,
                                     const std::string &data_dir) {
    const fs::path d = models_dir(dir, data_dir);
    const fs::path p = d / model.file_name;
    nlohmann::ordered_json out;
    out["installed"] = model_installed(p, model.bytes);
    out["path"] = path_text(p);
    out["dir"] = path_text(d);
    out["free_bytes"] = free_bytes_near(d);
    out["model_bytes"] = model.bytes;
    out["cpu_ok"] = cpu_supported();
    // A build without the model's digest cannot check a download, so it offers none; the page then
    // says which file to put where.
    out["download"] = hex_digest(model.sha256);
    out["file"] = model.file_name;
    return out;
}

namespace {

std::optional<CommandError> remove_file(const fs::path &p) {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return CommandError{ErrorKind::BadDir, std::generic_category().message(errno)};
}

}  // namespace

std::optional<CommandError> speech_model_remove(SpeechState &state, const std::optional<std::string> &dir,
                                                const std::string &data_dir) {
    {
        std::lock_guard lock(state.engine.mutex);
        state.engine.engine.reset();
    }
    const fs::path p = models_dir(dir, data_dir) / state.model.file_name;
    if (auto e = remove_file(p)) return e;
    fs::path q = p;
    q += ".part";
    return remove_file(q);
}

}  // namespace vellicor::speech
