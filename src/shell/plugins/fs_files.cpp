#include "shell/plugins/fs_files.h"

#include <algorithm>
#include <stdexcept>

#include "shell/plugins/confined_dir.h"
#include "shell/plugins/utf8.h"

namespace vellicor::shell {

// The covering folder is opened without following any link on its way: its real path was resolved for the
// check, so a link found now was swapped in since.

bool fs_exists(const FsScope &scope, const std::string &path) {
    const auto place = scope.place(path);
    try {
        const auto dir = ConfinedDir::open(place.folder, RootLinks::Refuse);
        return dir && dir->entry(place.rel).has_value();
    } catch (const std::exception &e) {
        throw Failure(FailureKind::Io, std::string("cannot check the path: ") + e.what());
    }
}

std::string fs_read_text(const FsScope &scope, const std::string &path, std::size_t max_bytes) {
    const auto place = scope.place(path);
    const auto &real = place.real;
    std::optional<std::string> text;
    try {
        const auto dir = ConfinedDir::open(place.folder, RootLinks::Refuse);
        if (dir) text = dir->read(place.rel, std::min(max_bytes, kTextFileLimit));
    } catch (const ConfinedError &e) {
        // "… is not a regular file", "… is larger than its bound": the page tells these apart by their kind.
        if (e.fault() == ConfinedFault::NotFile || e.fault() == ConfinedFault::TooLarge) throw;
        throw Failure(FailureKind::Io, std::string("cannot read the file: ") + e.what());
    } catch (const std::exception &e) {
        throw Failure(FailureKind::Io, std::string("cannot read the file: ") + e.what());
    }
    if (!text) throw Failure(FailureKind::NotFound, "the file " + real.string() + " does not exist");
    if (!is_valid_utf8(*text))
        throw Failure(FailureKind::Unreadable, "the file " + real.string() + " is not UTF-8 text");
    // As a text decoder would, a byte-order mark is not part of the text.
    if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    return std::move(*text);
}

void fs_write_text(const FsScope &scope, const std::string &path, const std::string &text) {
    const auto place = scope.place(path);
    const auto &real = place.real;
    if (text.size() > kTextFileLimit) {
        throw Failure(FailureKind::TooLarge, "the text for " + real.string() + " is larger than 64 MiB");
    }
    try {
        const auto dir = ConfinedDir::open(place.folder, RootLinks::Refuse);
        if (!dir) throw Failure(FailureKind::NotFound, "the folder " + place.folder.string() + " does not exist");
        dir->write(place.rel, text);
    } catch (const ConfinedError &e) {
        if (e.fault() == ConfinedFault::NotFile) throw;  // "… is a folder, not a file" and its kin
        throw Failure(FailureKind::Io, std::string("cannot write the file: ") + e.what());
    } catch (const std::exception &e) {
        throw Failure(FailureKind::Io, std::string("cannot write the file: ") + e.what());
    }
}

}  // namespace vellicor::shell
