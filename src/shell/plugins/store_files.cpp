/*
 * Keeps named JSON stores in memory and moves them to and from files under the data folder. run()
 * checks the name, loads the store on first use and works on its entries; changes stay in memory
 * until a save writes the whole store out. Two kinds of lock share the work: one per file around
 * reading and writing, and mutex_ around the maps in memory. The file's lock is taken first, and
 * mutex_ is not held during disk access, so a slow disk does not block calls on stores already
 * loaded.
 */
#include "shell/plugins/store_files.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "shell/json_parse.h"
#include "shell/plugins/confined_dir.h"

namespace vellicor::shell {
namespace {

// run() handles "clear" and "reset" by falling through to its end, so a name added here without a
// branch of its own would empty the store.
const std::set<std::string> kCommands = {"load",   "get",       "set",        "has",      "delete", "keys",
                                         "values", "entries",   "length",     "clear",    "reset",  "reload",
                                         "save",   "get_store", "copy_aside", "save_text"};

constexpr const char *kCopySuffix = ".orig";
// Numbers are taken past the highest copy there is; this many copies of one file are enough.
constexpr unsigned long kCopyLimit = 100000;

// The multiplication is meant to wrap at 64 bits. copy_aside() compares this digest, along with
// the size, to tell whether a file still holds the bytes that were read.
std::uint64_t digest_of(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The copy number a folder entry stands for: 1 for "<leaf>.orig", n for "<leaf>.orig.<n>", else 0.
unsigned long copy_number(const std::string &entry, const std::string &leaf) {
    const std::string stem = leaf + kCopySuffix;
    if (entry.compare(0, stem.size(), stem) != 0) return 0;
    if (entry.size() == stem.size()) return 1;
    // Allows a dot and one to six digits, enough for kCopyLimit and too few to overflow n. For the
    // leaf "a.json", "a.json.orig.12" gives 12, while "a.json.orig." and a number of seven digits
    // give 0.
    if (entry[stem.size()] != '.' || entry.size() == stem.size() + 1 || entry.size() > stem.size() + 7) return 0;
    unsigned long n = 0;
    for (std::size_t i = stem.size() + 1; i < entry.size(); ++i) {
        if (entry[i] < '0' || entry[i] > '9') return 0;
        n = n * 10 + static_cast<unsigned long>(entry[i] - '0');
    }
    return n;
}

// The limit drops by one per level, and the walk stops as soon as it falls below zero, which also
// bounds the recursion. With a limit of 1, [1] passes and [[1]] does not.
bool nested_deeper_than(const nlohmann::ordered_json &v, int limit) {
    if (limit < 0) return true;
    if (!v.is_structured()) return false;
    for (const auto &child : v) {
        if (nested_deeper_than(child, limit - 1)) return true;
    }
    return false;
}

// A link on the way was put there by someone else: the store never follows one.
[[noreturn]] void refuse(const ConfinedError &e, const std::string &name, const std::string &doing) {
    if (e.fault() == ConfinedFault::FolderLink) {
        throw Failure(FailureKind::OutOfScope, "the store file \"" + name + "\" lies outside the data folder");
    }
    throw Failure(e.kind(), "the store file \"" + name + "\" " + doing + ": " + e.what());
}

}  // namespace

// Judges the text of the name alone and does not look at the disk; links are dealt with when
// ConfinedDir opens the file.
std::filesystem::path store_file_path(const std::filesystem::path &data_dir, const std::string &name) {
    if (name.empty()) throw std::invalid_argument("the store path is empty");
    if (name.size() > 1024) throw std::invalid_argument("the store path is longer than 1024 bytes");
    // A C call would end the path at the NUL and reach another file than the one named here.
    if (name.find('\0') != std::string::npos) throw std::invalid_argument("the store path contains a NUL byte");
    // Joining an absolute path to data_dir would replace data_dir altogether.
    if (name.front() == '/') throw std::invalid_argument("the store path \"" + name + "\" is absolute");
    if (name.find('\\') != std::string::npos) {
        throw std::invalid_argument("the store path \"" + name + "\" contains a backslash");
    }
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        // Takes one part per round: "a/b.json" gives "a" and "b.json". A doubled or trailing slash
        // gives an empty part and is refused.
        const std::size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty()) throw std::invalid_argument("the store path \"" + name + "\" has an empty part");
        // Covers "." and "..", and keeps the temporary files of a write out of reach.
        if (part.front() == '.') {
            throw std::invalid_argument("the store path \"" + name + "\" has a part beginning with a dot");
        }
        if (part.size() > 255) throw std::invalid_argument("the store path \"" + name + "\" has a part over 255 bytes");
        // Only the first part is compared, so "webview/x" is refused and "notes/webview" is
        // allowed.
        if (first && part == "webview") {
            throw std::invalid_argument("the store path \"" + name + "\" is inside the web view's own folder");
        }
        first = false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return data_dir / name;
}

bool StoreFiles::has_command(const std::string &command) const { return kCommands.count(command) != 0; }

// Goes by the command's name alone. Some "save_text" calls merely keep a part in memory, and
// keeps_a_part() tells those apart.
bool StoreFiles::touches_disk(const std::string &command) {
    return command == "load" || command == "reload" || command == "save" || command == "copy_aside" ||
           command == "save_text";
}

namespace {

// The call's "part" and "parts"; a whole text is part 0 of 1.
std::pair<long, long> part_of(const Invocation &call) {
    const auto number = [&](const char *key, long fallback) -> long {
        if (!call.args.is_object() || !call.args.contains(key)) return fallback;
        const auto &v = call.args[key];
        // A number written with a fraction, such as 1.0, is refused too.
        if (!v.is_number_integer()) throw argument_error(call, key, "invalid type, expected an integer");
        return v.get<long>();
    };
    const long parts = number("parts", 1);
    const long part = number("part", 0);
    // Parts count from 0, so of 3 parts the last is number 2.
    if (parts < 1 || part < 0 || part >= parts) {
        throw argument_error(call, "part", "part " + std::to_string(part) + " of " + std::to_string(parts));
    }
    return {part, parts};
}

}  // namespace

// True for each part but the last: of 3 parts, 0 and 1 are kept and 2 completes the text, which
// then has to be parsed and saved.
bool StoreFiles::keeps_a_part(const std::string &command, const Invocation &call) {
    if (command != "save_text") return false;
    try {
        const auto [part, parts] = part_of(call);
        return part + 1 < parts;
    } catch (const std::exception &) {
        return true;  // refused at once, in order
    }
}

// Returns the whole text once its last part is in, and nothing until then. One unfinished text is
// kept per store name, so a new part 0 replaces whatever was being collected there.
std::optional<std::string> StoreFiles::take_part(const std::string &name, const Invocation &call, std::string text) {
    const auto [part, parts] = part_of(call);
    const std::string key = arg_text(call, "key");
    if (parts == 1) return text;
    std::lock_guard lock(parts_mutex_);
    auto it = parts_.find(name);
    if (part == 0) {
        // Room for all the parts at once: growing a text of hundreds of megabytes copies it on the main loop.
        const std::size_t room = std::min(text.size() * static_cast<std::size_t>(parts), kStoreFileLimit);
        // The 1 is the number of the part expected next, as part 0 is already here.
        Parts kept{key, 1, parts, std::string()};
        kept.text.reserve(std::max(room, text.size()));
        kept.text += text;
        parts_[name] = std::move(kept);
        return std::nullopt;
    }
    // A part has to continue the same key with the same count, at exactly the next number.
    // Anything else drops what was collected, and the sender has to start over from part 0.
    if (it == parts_.end() || it->second.key != key || it->second.count != parts || it->second.next != part) {
        if (it != parts_.end()) parts_.erase(it);
        throw Failure(FailureKind::BadArgument, "part " + std::to_string(part) + " of the text for \"" + key +
                                                    "\" in \"" + name + "\" came out of order; nothing is saved");
    }
    it->second.text += text;
    it->second.next++;
    if (part + 1 < parts) return std::nullopt;
    // Moved out first, because erasing the entry destroys its text.
    std::string whole = std::move(it->second.text);
    parts_.erase(it);
    return whole;
}

// Hands out the same mutex for the same name. mutex_ is released on return, before the caller
// locks the result, which keeps the order of file lock first and mutex_ second.
std::shared_ptr<std::mutex> StoreFiles::io_lock(const std::string &name) {
    std::lock_guard lock(mutex_);
    auto &slot = io_locks_[name];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// Reads and checks a file without touching the stores in memory. A missing folder or file gives an
// empty Store, whereas an unreadable one throws.
StoreFiles::Store StoreFiles::read_file(const std::string &name) const {
    std::optional<std::string> text;
    try {
        const auto data = ConfinedDir::open(std::filesystem::absolute(data_dir_), RootLinks::Follow);
        if (data) text = data->read(name, kStoreFileLimit);
    } catch (const ConfinedError &e) {
        refuse(e, name, "cannot be read");
    }
    if (!text) return {};  // nothing stored yet

    JsonParseResult read = parse_ordered_json(*text);
    if (!read.value) {
        throw Failure(FailureKind::Unreadable, "the store file \"" + name + "\" is not valid JSON (at byte " +
                                                   std::to_string(read.error_byte) + "); it is left as it is");
    }
    nlohmann::ordered_json parsed = std::move(*read.value);
    const int deepest = read.depth;
    if (!parsed.is_object()) {
        throw Failure(FailureKind::Unreadable,
                      "the store file \"" + name + "\" does not hold a JSON object; it is left as it is");
    }
    if (deepest > kStoreDepthLimit) {
        throw Failure(FailureKind::Unreadable, "the store file \"" + name + "\" is nested deeper than " +
                                                   std::to_string(kStoreDepthLimit) + " levels; it is left as it is");
    }
    // Size and digest are kept with the entries so that copy_aside() can later recognise the
    // original bytes.
    return Store{std::move(parsed), Seen{text->size(), digest_of(*text)}};
}

void StoreFiles::ensure_loaded(const std::string &name) {
    {
        std::lock_guard lock(mutex_);
        if (stores_.count(name)) return;
    }
    const auto io = io_lock(name);
    std::lock_guard io_guard(*io);
    {
        std::lock_guard lock(mutex_);
        // Looked up again because another thread may have loaded the store while this one waited
        // for the file's lock. Without this the file would be read twice.
        if (stores_.count(name)) return;
    }
    // A file that cannot be read never becomes a store, so no later save can overwrite it.
    Store store = read_file(name);
    std::lock_guard lock(mutex_);
    stores_.emplace(name, std::move(store));
}

void StoreFiles::save(const std::string &name) { save(name, nullptr); }

// Applies the change, if there is one, and writes the whole store. The change stays in memory even
// when the write fails.
void StoreFiles::save(const std::string &name, const Change &change) {
    ensure_loaded(name);
    const auto io = io_lock(name);
    std::lock_guard io_guard(*io);
    // Taken after the file's lock: of two saves in a row, the later one writes the newer entries.
    std::string text;
    nlohmann::ordered_json replaced;  // freed once the lock is given back
    {
        std::lock_guard lock(mutex_);
        const auto it = stores_.find(name);
        // A "reload" forgets the store without taking the file's lock, so it can vanish after
        // ensure_loaded() has returned.
        if (it == stores_.end()) throw Failure(FailureKind::NotLoaded, "the store \"" + name + "\" is not loaded");
        // Runs under mutex_, so no other call sees a half-made change. For the same reason the
        // change must not call back into a method that locks mutex_.
        if (change) change(it->second.entries, replaced);
        // Invalid UTF-8 in a string is written as the replacement character; the default handler
        // would throw and fail the save.
        text = it->second.entries.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    try {
        const auto data = ConfinedDir::open(std::filesystem::absolute(data_dir_), RootLinks::Follow, true);
        if (!data) throw Failure(FailureKind::Io, "the data folder " + data_dir_.string() + " cannot be made");
        data->write(name, text, WriteOptions{0600, true});
    } catch (const ConfinedError &e) {
        // An exception thrown in one handler is not caught by the next one, so the failure kind
        // chosen by refuse() survives.
        refuse(e, name, "cannot be saved");
    } catch (const std::exception &e) {
        throw Failure(FailureKind::Io, "the store file \"" + name + "\" cannot be saved: " + e.what());
    }
}

void StoreFiles::save_text(const std::string &name, const std::string &key, std::string_view text) {
    // Read before any lock is taken: a big text takes its time, and a text that is no JSON changes nothing.
    JsonParseResult read = parse_ordered_json(text);
    if (!read.value) {
        throw Failure(FailureKind::BadArgument, "the value for \"" + key + "\" in \"" + name +
                                                    "\" is not valid JSON (at byte " + std::to_string(read.error_byte) +
                                                    "); nothing is saved");
    }
    if (read.depth > kStoreDepthLimit) {
        throw Failure(FailureKind::BadArgument, "the value for \"" + key + "\" in \"" + name +
                                                    "\" is nested deeper than " + std::to_string(kStoreDepthLimit) +
                                                    " levels; nothing is saved");
    }
    save(name, [&](nlohmann::ordered_json &entries, nlohmann::ordered_json &replaced) {
        // For a new key this creates a null entry, which the parsed value then fills.
        auto &slot = entries[key];
        // The old value is moved out, not destroyed here, since freeing a big one under mutex_
        // would hold up other calls.
        replaced = std::move(slot);
        slot = std::move(*read.value);
    });
}

// Copies the file as it was first read to a free name beside it and returns that name relative to
// the data folder. For "notes/a.json" this is "notes/a.json.orig", then "notes/a.json.orig.2".
std::string StoreFiles::copy_aside(const std::string &name) {
    ensure_loaded(name);
    const auto io = io_lock(name);
    std::lock_guard io_guard(*io);
    std::optional<Seen> seen;
    {
        std::lock_guard lock(mutex_);
        const auto it = stores_.find(name);
        if (it == stores_.end()) throw Failure(FailureKind::NotLoaded, "the store \"" + name + "\" is not loaded");
        // save() leaves this record alone, so it still describes the file as loaded, and a file
        // saved with other bytes since then no longer matches it.
        seen = it->second.read;
    }
    if (!seen) throw Failure(FailureKind::NotFound, "the store file \"" + name + "\" held nothing to keep");

    const std::filesystem::path rel(name);
    const std::filesystem::path parent = rel.parent_path();
    const std::string leaf = rel.filename().string();
    try {
        const auto data = ConfinedDir::open(std::filesystem::absolute(data_dir_), RootLinks::Follow);
        const std::optional<std::string> bytes = data ? data->read(name, kStoreFileLimit) : std::nullopt;
        // Only the bytes that were read are the original; after a save or a change by someone else they
        // are gone, and a copy of something else would say otherwise.
        if (!bytes || bytes->size() != seen->size || digest_of(*bytes) != seen->digest) {
            throw Failure(FailureKind::Changed, "the store file \"" + name + "\" changed since it was read");
        }
        // data is set at this point: without it there would be no bytes, and the check above would
        // have thrown.
        const std::optional<ConfinedDir> folder = parent.empty() ? std::nullopt : data->folder(parent);
        if (!parent.empty() && !folder) {
            throw Failure(FailureKind::Changed, "the store file \"" + name + "\" changed since it was read");
        }
        const ConfinedDir &here = parent.empty() ? *data : *folder;
        unsigned long next = 1;
        // With ".orig" and ".orig.3" present the next number is 4; the gap at 2 is not filled.
        for (const auto &entry : here.names()) next = std::max(next, copy_number(entry, leaf) + 1);
        for (; next <= kCopyLimit; ++next) {
            const std::string copy = leaf + kCopySuffix + (next == 1 ? std::string() : "." + std::to_string(next));
            try {
                here.create(copy, *bytes, 0700, 0600);
                return parent.empty() ? copy : (parent / copy).string();
            } catch (const ConfinedError &e) {
                // Someone may have made a file of that name after the folder was listed. The next
                // number is then tried, and other faults are passed on.
                if (e.fault() != ConfinedFault::Exists) throw;
            }
        }
        throw Failure(FailureKind::Io, "the store file \"" + name + "\" has " + std::to_string(kCopyLimit) +
                                           " copies beside it already");
    } catch (const ConfinedError &e) {
        refuse(e, name, "cannot be copied aside");
    } catch (const std::invalid_argument &e) {
        throw Failure(FailureKind::BadArgument, "the store file \"" + name + "\" cannot be copied aside: " + e.what());
    }
}

nlohmann::ordered_json StoreFiles::run(const std::string &command, const Invocation &call) {
    const std::string name = arg_text(call, "path");
    try {
        // Called for its checks alone; the path it returns is not used, as ConfinedDir takes the
        // name relative to the data folder.
        store_file_path(data_dir_, name);
    } catch (const std::invalid_argument &e) {
        throw Failure(FailureKind::BadArgument, e.what());
    }

    if (command == "get_store") {
        // Answers with the name or null and does not load the store, unlike the commands further
        // down.
        std::lock_guard lock(mutex_);
        return stores_.count(name) ? nlohmann::ordered_json(name) : nlohmann::ordered_json();
    }
    if (command == "save") {
        save(name);
        return nullptr;
    }
    if (command == "copy_aside") return copy_aside(name);
    if (command == "save_text") {
        const std::string key = arg_text(call, "key");
        const auto &text = arg_value(call, "text");
        if (!text.is_string()) throw argument_error(call, "text", "invalid type, expected a string");
        // The page gets the same null for a part that was kept and for a finished save. Only the
        // last part can reach save_text().
        if (const auto whole = take_part(name, call, text.get<std::string>())) save_text(name, key, *whole);
        return nullptr;
    }
    if (command == "reload") {
        // Forgotten first: when the file has become unreadable, the store is gone rather than kept
        // around to overwrite it.
        {
            std::lock_guard lock(mutex_);
            stores_.erase(name);
        }
        ensure_loaded(name);
    }
    std::optional<nlohmann::ordered_json> value;
    std::string key;
    if (command == "get" || command == "set" || command == "has" || command == "delete") key = arg_text(call, "key");
    if (command == "set") {
        const auto &v = arg_value(call, "value");
        // Checked before the store is loaded or mutex_ taken, so a refused value changes nothing
        // and holds up no one.
        if (nested_deeper_than(v, kStoreDepthLimit)) {
            throw argument_error(call, "value", "nested deeper than " + std::to_string(kStoreDepthLimit) + " levels");
        }
        value = v;
    }
    if (!has_command(command)) throw Failure(FailureKind::NotSupported, "store command " + command + " not supported");

    ensure_loaded(name);
    // Held until the return, because entries refers into the map and another call could otherwise
    // erase the store under it.
    std::lock_guard lock(mutex_);
    const auto it = stores_.find(name);
    if (it == stores_.end()) throw Failure(FailureKind::NotLoaded, "the store \"" + name + "\" is not loaded");
    auto &entries = it->second.entries;
    if (command == "load" || command == "reload") return entries;
    // Asking with contains() first matters: entries[key] on a missing key would add a null entry,
    // and the next save would write it.
    if (command == "get") return entries.contains(key) ? entries[key] : nlohmann::ordered_json();
    if (command == "set") {
        // Changes memory alone, as "delete" and "clear" do; the file keeps its old contents until
        // a save.
        entries[key] = std::move(*value);
        return nullptr;
    }
    if (command == "has") return entries.contains(key);
    if (command == "delete") return entries.erase(key) > 0;
    if (command == "keys" || command == "values" || command == "entries") {
        auto out = nlohmann::ordered_json::array();
        // ordered_json keeps insertion order, so the three lists line up with one another by
        // position.
        for (const auto &[k, v] : entries.items()) {
            if (command == "keys") out.push_back(k);
            if (command == "values") out.push_back(v);
            if (command == "entries") out.push_back(nlohmann::ordered_json::array({k, v}));
        }
        return out;
    }
    if (command == "length") return entries.size();
    // "clear" and "reset": the page gives no defaults, so resetting empties the store too.
    entries = nlohmann::ordered_json::object();
    return nullptr;
}

}  // namespace vellicor::shell
