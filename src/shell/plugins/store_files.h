#pragma once
// The key-value store files of the page: one JSON object per file in the data folder, kept in memory per
// file name from its first use until the process ends, written back only when the page saves it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invoke.h"

namespace vellicor::shell {

inline constexpr std::size_t kStoreFileLimit = 256u * 1024 * 1024;
inline constexpr int kStoreDepthLimit = 512;

// The file a store name stands for. The name is relative to the data folder, made of plain parts (no
// empty part, none beginning with a dot, no NUL or backslash) and not inside the web view's own folder.
// Throws std::invalid_argument with the text the page receives.
std::filesystem::path store_file_path(const std::filesystem::path &data_dir, const std::string &name);

class StoreFiles {
public:
    explicit StoreFiles(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    bool has_command(const std::string &command) const;
    // Runs one store command with its arguments (each takes "path"); throws ArgumentError or
    // std::runtime_error with the text the page receives. Safe to call from several threads.
    // Beyond the usual store commands, "copy_aside" copies the file's bytes as they were read, before the
    // page saves over it, to a new numbered name beside it ("state.json.orig", then "state.json.orig.2",
    // ...) that no earlier copy holds, and answers that name. "save_text" sets "key" to the value that the
    // JSON text "text" holds and saves the file, as "set" then "save" do; a text that is no JSON, or one
    // nested too deeply, is refused and changes neither the store nor the file. A big text comes in "parts"
    // calls, "part" counting from 0: the parts before the last are only kept (in memory, at once), the last
    // one saves them all; a part out of order drops what was kept and is refused.
    nlohmann::ordered_json run(const std::string &command, const Invocation &call);
    // The commands that read or write the file; the others touch only memory once a store is loaded.
    static bool touches_disk(const std::string &command);
    // Whether this call of a command that touches the disk only keeps a part of a text, in memory.
    static bool keeps_a_part(const std::string &command, const Invocation &call);

private:
    // What a file held when it was read: its bytes are told again by their size and digest.
    struct Seen {
        std::size_t size = 0;
        std::uint64_t digest = 0;
    };
    struct Store {
        nlohmann::ordered_json entries = nlohmann::ordered_json::object();
        std::optional<Seen> read;  // nothing when there was no file
    };
    void ensure_loaded(const std::string &name);
    Store read_file(const std::string &name) const;
    // Changes the entries under the store's lock, then writes them; what the change takes out goes to its
    // second argument, freed after the lock is given back.
    using Change = std::function<void(nlohmann::ordered_json &entries, nlohmann::ordered_json &replaced)>;
    void save(const std::string &name);
    void save(const std::string &name, const Change &change);
    void save_text(const std::string &name, const std::string &key, std::string_view text);
    std::string copy_aside(const std::string &name);
    std::shared_ptr<std::mutex> io_lock(const std::string &name);

    std::filesystem::path data_dir_;
    std::mutex mutex_;  // guards stores_ and io_locks_
    std::map<std::string, Store> stores_;
    std::map<std::string, std::shared_ptr<std::mutex>> io_locks_;  // one file's reads and writes, in turn
    // The parts of a text still coming, per file; a lock of their own, so that keeping one never waits
    // for a save.
    struct Parts {
        std::string key;
        long next = 0;
        long count = 0;
        std::string text;
    };
    std::mutex parts_mutex_;
    std::map<std::string, Parts> parts_;
    std::optional<std::string> take_part(const std::string &name, const Invocation &call, std::string text);
};

}  // namespace vellicor::shell
