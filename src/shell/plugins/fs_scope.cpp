/*
 * Keeps the list of granted paths and decides whether a requested path lies under one of them. A
 * request goes through path_argument, which yields an absolute path, then real_path, which follows
 * symbolic links, and only the result is compared with the grants in covering. New grants pass
 * through the same real_path, so both sides of the comparison have the same form. mutex_ guards
 * the grants and the file name, while save_mutex_ puts the writes of the file in order; where both
 * are held, save_mutex_ is taken first. Grants made before persist_to stay in memory until a later
 * grant triggers a write.
 */
#include "shell/plugins/fs_scope.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "shell/failure.h"
#include "shell/plugins/atomic_file.h"

namespace vellicor::shell {
namespace {

// True only strictly below the folder, so the folder itself gives false. The slash test keeps
// siblings out: "/a/bc" starts with "/a/b", but the next character is "c". The root needs its own
// case because it already ends in the slash.
bool inside(const std::string &path, const std::string &folder) {
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// What a stored grant must look like; anything else in the file is dropped.
std::optional<FsGrant> stored_grant(const nlohmann::json &entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto path = entry.find("path");
    const auto recursive = entry.find("recursive");
    if (path == entry.end() || !path->is_string() || recursive == entry.end() || !recursive->is_boolean()) {
        return std::nullopt;
    }
    const std::string text = path->get<std::string>();
    if (text.empty() || text.size() > 4096 || text.front() != '/' || text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // Grants are compared as plain text, so a path with "." or ".." parts could not match a
    // resolved one. "/a/../b" normalizes to "/b", differs from the text and is dropped.
    if (std::filesystem::path(text).lexically_normal().string() != text) return std::nullopt;
    return FsGrant{text, recursive->get<bool>()};
}

}  // namespace

std::filesystem::path path_argument(const std::string &path_or_url) {
    if (path_or_url.empty()) throw Failure(FailureKind::BadArgument, "the path is empty");
    // This must come before the C string calls below, which would stop at the NUL and see a
    // shorter path.
    if (path_or_url.find('\0') != std::string::npos)
        throw Failure(FailureKind::BadArgument, "the path contains a NUL byte");
    if (path_or_url.size() > 4096) throw Failure(FailureKind::BadArgument, "the path is longer than 4096 bytes");
    if (path_or_url.front() == '/') return path_or_url;
    if (path_or_url.size() >= 5 && g_ascii_strncasecmp(path_or_url.c_str(), "file:", 5) == 0) {
        gchar *host = nullptr;
        GError *error = nullptr;
        gchar *file = g_filename_from_uri(path_or_url.c_str(), &host, &error);
        // The host is read before g_free releases it. An absent or empty host and "localhost" all
        // mean this machine.
        const bool local = host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0;
        std::string out = file ? file : "";
        g_free(host);
        g_free(file);
        if (error != nullptr) {
            // The message belongs to the GError, so it is copied before the error is freed.
            const std::string why = error->message;
            g_error_free(error);
            throw Failure(FailureKind::BadArgument, "the file URL " + path_or_url + " is not usable: " + why);
        }
        if (!local) throw Failure(FailureKind::BadArgument, "the file URL " + path_or_url + " names another host");
        if (out.empty() || out.front() != '/')
            throw Failure(FailureKind::BadArgument, "the file URL " + path_or_url + " is not usable");
        return out;
    }
    const auto colon = path_or_url.find(':');
    const auto slash = path_or_url.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        throw Failure(FailureKind::BadArgument, "the path " + path_or_url + " is a URL; only file: URLs name files");
    }
    throw Failure(FailureKind::BadArgument, "the path " + path_or_url + " is relative; an absolute path is needed");
}

std::filesystem::path real_path(const std::filesystem::path &absolute) {
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist yet, such as a file about to be
    // saved.
    auto out = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) throw Failure(FailureKind::Io, "the path " + absolute.string() + " cannot be resolved: " + ec.message());
    return out;
}

void FsScope::grant(const std::filesystem::path &path, bool recursive) {
    // Resolved before the lock is taken, because it reads the disk and may throw; a failure leaves
    // the list unchanged.
    FsGrant g{real_path(path).string(), recursive};
    {
        std::lock_guard lock(mutex_);
        // A repeated grant moves to the newest place instead of taking a second one.
        grants_.erase(std::remove(grants_.begin(), grants_.end(), g), grants_.end());
        grants_.push_back(std::move(g));
        // Drops from the front, where the oldest are: with 1001 grants the first one goes.
        if (grants_.size() > kScopeGrantLimit) grants_.erase(grants_.begin(), grants_.end() - kScopeGrantLimit);
        if (!file_) return;
    }
    // write_to_file locks mutex_ itself, and that mutex is not recursive, so the block above has
    // to end first.
    write_to_file();
}

// Expects a path already resolved by real_path. The oldest matching grant decides which folder is
// opened.
std::optional<FsPlace> FsScope::covering(const std::filesystem::path &real) const {
    const std::string p = real.string();
    std::lock_guard lock(mutex_);
    for (const auto &g : grants_) {
        if (p == g.path) {
            // A picked file is opened in its folder; nothing else of that folder is reached.
            if (g.recursive || real == real.root_path()) return FsPlace{real, real, {}};
            return FsPlace{real, real.parent_path(), real.filename()};
        }
        if (g.recursive && inside(p, g.path)) {
            // Skips the folder and its slash: for the grant "/home/u" and the path "/home/u/a/b",
            // the rest from position 8 is "a/b". Under "/" only one character is skipped.
            return FsPlace{real, g.path, p.substr(g.path == "/" ? 1 : g.path.size() + 1)};
        }
    }
    return std::nullopt;
}

bool FsScope::covers(const std::filesystem::path &real) const { return covering(real).has_value(); }

FsPlace FsScope::place(const std::string &path_or_url) const {
    const auto real = real_path(path_argument(path_or_url));
    auto found = covering(real);
    if (!found) {
        throw Failure(FailureKind::OutOfScope,
                      "the path " + path_or_url + " may not be reached: it was not chosen in a file dialog");
    }
    return std::move(*found);
}

std::filesystem::path FsScope::reachable(const std::string &path_or_url) const { return place(path_or_url).real; }

std::vector<FsGrant> FsScope::grants() const {
    std::lock_guard lock(mutex_);
    return grants_;
}

void FsScope::persist_to(std::filesystem::path file) {
    std::vector<FsGrant> restored;
    try {
        const auto text = read_file_bounded(file, 4 * 1024 * 1024);
        if (text) {
            // With exceptions switched off, bad JSON gives a discarded value that is not an
            // object, so it ends in the malformed branch below.
            const auto parsed = nlohmann::json::parse(*text, nullptr, false);
            const nlohmann::json *list = nullptr;
            if (parsed.is_object() && parsed.contains("grants") && parsed["grants"].is_array())
                list = &parsed["grants"];
            if (list == nullptr) {
                std::fprintf(stderr, "vellicor: ignoring the malformed file-system scope file %s\n", file.c_str());
            } else {
                std::size_t dropped = 0;
                for (const auto &entry : *list) {
                    if (auto g = stored_grant(entry)) {
                        restored.push_back(std::move(*g));
                    } else {
                        ++dropped;
                    }
                }
                if (dropped) {
                    std::fprintf(stderr, "vellicor: ignoring %zu malformed entries of the file-system scope file %s\n",
                                 dropped, file.c_str());
                }
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vellicor: ignoring the file-system scope file: %s\n", e.what());
    }
    // The merge and the setting of file_ share one lock, so a concurrent grant either sees no file
    // yet or writes a list that already holds the restored grants.
    std::lock_guard lock(mutex_);
    for (auto &g : restored) {
        grants_.erase(std::remove(grants_.begin(), grants_.end(), g), grants_.end());
        grants_.push_back(std::move(g));
    }
    if (grants_.size() > kScopeGrantLimit) grants_.erase(grants_.begin(), grants_.end() - kScopeGrantLimit);
    file_ = std::move(file);
}

void FsScope::write_to_file() {
    // Held from the snapshot to the end of the write, so an older list cannot replace a newer one
    // on disk. mutex_ is held only for the copy, so lookups need not wait for the disk.
    std::lock_guard save_lock(save_mutex_);
    nlohmann::ordered_json doc;
    std::filesystem::path file;
    {
        std::lock_guard lock(mutex_);
        if (!file_) return;
        file = *file_;
        auto list = nlohmann::ordered_json::array();
        for (const auto &g : grants_) list.push_back({{"path", g.path}, {"recursive", g.recursive}});
        doc["grants"] = std::move(list);
    }
    try {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        // File names may hold bytes that are not UTF-8. The replace handler substitutes them,
        // where the default one would throw and nothing would be stored. Mode 0600 limits the file
        // to its owner.
        write_file_atomically(file, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
    } catch (const std::exception &e) {
        // The grant holds for this run anyway; only the next start would not see it.
        std::fprintf(stderr, "vellicor: cannot keep the file-system scope: %s\n", e.what());
    }
}

FsScope &shared_fs_scope() {
    // Built on the first call; the language makes that initialization safe between threads.
    static FsScope scope;
    return scope;
}

}  // namespace vellicor::shell
