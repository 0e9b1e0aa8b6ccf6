#include "shell/plugins/store_files.h"

#include <set>
#include <stdexcept>

#include "shell/plugins/confined_dir.h"

namespace vellicor::shell {
namespace {

const std::set<std::string> kCommands = {"load",    "get",    "set",   "has",   "delete", "keys", "values",
                                         "entries", "length", "clear", "reset", "reload", "save", "get_store"};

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
        throw std::runtime_error("the store file \"" + name + "\" lies outside the data folder");
    }
    throw std::runtime_error("the store file \"" + name + "\" " + doing + ": " + e.what());
}

}  // namespace

std::filesystem::path store_file_path(const std::filesystem::path &data_dir, const std::string &name) {
    if (name.empty()) throw std::invalid_argument("the store path is empty");
    if (name.size() > 1024) throw std::invalid_argument("the store path is longer than 1024 bytes");
    if (name.find('\0') != std::string::npos) throw std::invalid_argument("the store path contains a NUL byte");
    if (name.front() == '/') throw std::invalid_argument("the store path \"" + name + "\" is absolute");
    if (name.find('\\') != std::string::npos) {
        throw std::invalid_argument("the store path \"" + name + "\" contains a backslash");
    }
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty()) throw std::invalid_argument("the store path \"" + name + "\" has an empty part");
        // Covers "." and "..", and keeps the temporary files of a write out of reach.
        if (part.front() == '.') {
            throw std::invalid_argument("the store path \"" + name + "\" has a part beginning with a dot");
        }
        if (part.size() > 255) throw std::invalid_argument("the store path \"" + name + "\" has a part over 255 bytes");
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

bool StoreFiles::touches_disk(const std::string &command) {
    return command == "load" || command == "reload" || command == "save";
}

std::shared_ptr<std::mutex> StoreFiles::io_lock(const std::string &name) {
    std::lock_guard lock(mutex_);
    auto &slot = io_locks_[name];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

nlohmann::ordered_json StoreFiles::read_file(const std::string &name) const {
    std::optional<std::string> text;
    try {
        const auto data = ConfinedDir::open(std::filesystem::absolute(data_dir_), RootLinks::Follow);
        if (data) text = data->read(name, kStoreFileLimit);
    } catch (const ConfinedError &e) {
        refuse(e, name, "cannot be read");
    }
    if (!text) return nlohmann::ordered_json::object();  // nothing stored yet

    int deepest = 0;
    nlohmann::ordered_json parsed;
    try {
        parsed = nlohmann::ordered_json::parse(
            *text, [&](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json &) {
                deepest = std::max(deepest, depth);
                return true;
            });
    } catch (const nlohmann::ordered_json::parse_error &e) {
        throw std::runtime_error("the store file \"" + name + "\" is not valid JSON (at byte " +
                                 std::to_string(e.byte) + "); it is left as it is");
    }
    if (!parsed.is_object()) {
        throw std::runtime_error("the store file \"" + name + "\" does not hold a JSON object; it is left as it is");
    }
    if (deepest > kStoreDepthLimit) {
        throw std::runtime_error("the store file \"" + name + "\" is nested deeper than " +
                                 std::to_string(kStoreDepthLimit) + " levels; it is left as it is");
    }
    return parsed;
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
        if (stores_.count(name)) return;
    }
    // A file that cannot be read never becomes a store, so no later save can overwrite it.
    Store store{read_file(name)};
    std::lock_guard lock(mutex_);
    stores_.emplace(name, std::move(store));
}

void StoreFiles::save(const std::string &name) {
    ensure_loaded(name);
    const auto io = io_lock(name);
    std::lock_guard io_guard(*io);
    // Taken after the file's lock: of two saves in a row, the later one writes the newer entries.
    std::string text;
    {
        std::lock_guard lock(mutex_);
        const auto it = stores_.find(name);
        if (it == stores_.end()) throw std::runtime_error("the store \"" + name + "\" is not loaded");
        text = it->second.entries.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    try {
        const auto data = ConfinedDir::open(std::filesystem::absolute(data_dir_), RootLinks::Follow, true);
        if (!data) throw std::runtime_error("the data folder " + data_dir_.string() + " cannot be made");
        data->write(name, text, WriteOptions{0600, true});
    } catch (const ConfinedError &e) {
        refuse(e, name, "cannot be saved");
    } catch (const std::exception &e) {
        throw std::runtime_error("the store file \"" + name + "\" cannot be saved: " + e.what());
    }
}

nlohmann::ordered_json StoreFiles::run(const std::string &command, const Invocation &call) {
    const std::string name = arg_text(call, "path");
    try {
        store_file_path(data_dir_, name);
    } catch (const std::invalid_argument &e) {
        throw std::runtime_error(e.what());
    }

    if (command == "get_store") {
        std::lock_guard lock(mutex_);
        return stores_.count(name) ? nlohmann::ordered_json(name) : nlohmann::ordered_json();
    }
    if (command == "save") {
        save(name);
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
        if (nested_deeper_than(v, kStoreDepthLimit)) {
            throw argument_error(call, "value", "nested deeper than " + std::to_string(kStoreDepthLimit) + " levels");
        }
        value = v;
    }
    if (!has_command(command)) throw std::runtime_error("store command " + command + " not supported");

    ensure_loaded(name);
    std::lock_guard lock(mutex_);
    const auto it = stores_.find(name);
    if (it == stores_.end()) throw std::runtime_error("the store \"" + name + "\" is not loaded");
    auto &entries = it->second.entries;
    if (command == "load" || command == "reload") return entries;
    if (command == "get") return entries.contains(key) ? entries[key] : nlohmann::ordered_json();
    if (command == "set") {
        entries[key] = std::move(*value);
        return nullptr;
    }
    if (command == "has") return entries.contains(key);
    if (command == "delete") return entries.erase(key) > 0;
    if (command == "keys" || command == "values" || command == "entries") {
        auto out = nlohmann::ordered_json::array();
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
