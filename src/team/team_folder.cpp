#include "team/team_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "shell/plugins/confined_dir.h"
#include "shell/plugins/utf8.h"

namespace vellicor::team {
namespace {

namespace fs = std::filesystem;
using shell::ConfinedDir;
using shell::ConfinedError;
using shell::ConfinedFault;

const char *const kBadPath = "Ungültiger Pfad";
// Team files are created once and never linked: a second name can only have been planted, perhaps to a
// file outside the folder.
const char *const kLinked = "Datei hat mehr als einen harten Link";

// Every team file is a signed envelope, which the page checks itself: one with a planted second name is
// still read, since it discloses nothing a link could reach for. Anything else with one is refused.
bool is_envelope(std::string_view text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || json.size() != 3) return false;
    for (const char *key : {"author", "payload", "sig"}) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return false;
    }
    return true;
}

ConfinedDir team_root_dir(const std::string &root, RootGate gate) {
    std::error_code ec;
    if (root.empty() || root.find('\0') != std::string::npos || !fs::path(root).is_absolute()) {
        throw TeamError("Ordner nicht gefunden");
    }
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) throw TeamError("Ordner nicht gefunden");
    if (!fs::is_directory(canonical, ec)) throw TeamError("Das ist kein Ordner");
    if (gate == nullptr || !gate(canonical.string())) {
        throw TeamError("Dieser Ordner wurde nicht im Ordnerdialog gewählt");
    }
    // The canonical path has no links; one swapped in since is refused, not followed.
    auto dir = ConfinedDir::open(canonical, shell::RootLinks::Refuse);
    if (!dir) throw TeamError("Ordner nicht gefunden");
    return std::move(*dir);
}

fs::path joined(const std::vector<std::string> &parts) {
    fs::path out;
    for (const auto &p : parts) out /= p;
    return out;
}

// Links, files in place of folders and the like are the page's mistake or an attack: one text for all.
[[noreturn]] void rethrow(const ConfinedError &e) {
    switch (e.fault()) {
        case ConfinedFault::FolderLink:
        case ConfinedFault::NotFolder:
        case ConfinedFault::NotFile:
        case ConfinedFault::Missing:
            throw TeamError(kBadPath);
        case ConfinedFault::TooLarge:
            throw TeamError("Datei zu groß");
        case ConfinedFault::Exists:
            throw TeamError("Datei existiert schon");
        case ConfinedFault::Linked:
            throw TeamError(kLinked);
        case ConfinedFault::System:
            break;
    }
    throw TeamError(e.what());
}

}  // namespace

bool is_valid_path_part(std::string_view name) {
    if (name.empty() || name.size() > kMaxPartBytes || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::vector<std::string> team_rel_path(std::string_view rel) {
    std::vector<std::string> parts;
    if (rel.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
        if (!is_valid_path_part(part) || parts.size() == kMaxParts) throw TeamError(kBadPath);
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::vector<std::string> team_dir_list(const std::string &root, const std::string &rel, RootGate gate) {
    const ConfinedDir top = team_root_dir(root, gate);
    const auto parts = team_rel_path(rel);
    std::vector<std::string> names;
    try {
        const auto dir = top.folder(joined(parts));
        if (!dir) return names;
        for (auto &n : dir->names()) {
            // Hidden names are the sync tools' and editors' own files, never the team's.
            if (n.front() != '.' && is_valid_path_part(n)) names.push_back(std::move(n));
        }
    } catch (const ConfinedError &e) {
        rethrow(e);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> team_file_read(const std::string &root, const std::string &rel, RootGate gate) {
    const ConfinedDir top = team_root_dir(root, gate);
    const auto parts = team_rel_path(rel);
    if (parts.empty()) throw TeamError(kBadPath);
    std::optional<std::string> text;
    try {
        text = top.read(joined(parts), kMaxFileBytes, {.single_link = true, .linked_content_ok = is_envelope});
    } catch (const ConfinedError &e) {
        rethrow(e);
    }
    if (text && !shell::is_valid_utf8(*text)) throw TeamError("Die Datei ist kein gültiger UTF-8-Text");
    return text;
}

void team_file_create(const std::string &root, const std::string &rel, std::string_view text, RootGate gate) {
    if (text.size() > kMaxFileBytes) throw TeamError("Datei zu groß");
    const ConfinedDir top = team_root_dir(root, gate);
    const auto parts = team_rel_path(rel);
    if (parts.empty()) throw TeamError(kBadPath);
    try {
        top.create(joined(parts), text, 0777);
    } catch (const ConfinedError &e) {
        rethrow(e);
    }
}

}  // namespace vellicor::team
