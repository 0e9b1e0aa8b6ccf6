/*
 * Answers page requests from a table of compressed files held in memory. A request path is reduced
 * to a key, looked up by a two-step hash with a few fallbacks, unpacked and given a content type;
 * an HTML page also gets the security policy extended by its script hashes. The table is only
 * referred to, so it must outlive the resolver, and the entries handed out point into it. Lookup
 * and serving change no state.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <cstring>
#include <stdexcept>

namespace vellicor::shell {

// Stores a reference to the collection but takes over the policy text.
AssetResolver::AssetResolver(const AssetCollection &collection, std::string base_policy)
    : collection_(collection), base_policy_(std::move(base_policy)) {}

// The key's bucket yields a displacement, and that displacement seeds the second hash, which gives
// the slot. An unknown key lands in some slot too, so the stored key must be compared before the
// entry is trusted. The check for empty tables keeps both remainders from dividing by zero.
const AssetEntry *AssetResolver::find(std::string_view key) const {
    const auto n = collection_.slots.size();
    const auto buckets = collection_.displacements.size();
    if (n == 0 || buckets == 0) return nullptr;
    const auto bucket = asset_key_hash(0, key) % buckets;
    const auto slot = asset_key_hash(collection_.displacements[bucket], key) % n;
    const AssetEntry &entry = collection_.slots[slot];
    return entry.key == key ? &entry : nullptr;
}

// "settings?tab=1" becomes "/settings" and is tried as "/settings", "/settings.html",
// "/settings/index.html" and at last "/index.html". An unknown path thus gets the start page, and
// null comes back only if that is absent as well. The joined strings may be temporary because the
// result points into the table, not into them.
const AssetEntry *AssetResolver::resolve(std::string_view path) const {
    std::string p(path);
    if (const auto cut = p.find_first_of("?#"); cut != std::string::npos) p.resize(cut);
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    if (const auto *e = find(p)) return e;
    if (const auto *e = find(p + ".html")) return e;
    if (const auto *e = find(p.back() == '/' ? p + "index.html" : p + "/index.html")) return e;
    return find("/index.html");
}

std::optional<ServedAsset> AssetResolver::serve(std::string_view path) const {
    const AssetEntry *entry = resolve(path);
    if (entry == nullptr) return std::nullopt;
    // The offset is widened before the addition, so that with a 64-bit size_t two large 32-bit
    // values cannot wrap round and pass the check.
    if (std::size_t{entry->offset} + entry->compressed_size > collection_.blob_size) {
        throw std::runtime_error("asset table points outside its data");
    }
    ServedAsset out;
    out.key = std::string(entry->key);
    out.bytes = brotli_decompress({collection_.blob + entry->offset, entry->compressed_size}, entry->size);
    // Needs the unpacked bytes, since the type is judged by their beginning before the extension
    // is looked at.
    out.content_type = content_type_for(entry->key, out.bytes);
    if (out.key.ends_with(".html")) out.content_security_policy = policy_for_page(out.key);
    return out;
}

std::string AssetResolver::policy_for_page(std::string_view key) const {
    // The views borrow the table's strings; they are copied when the policy text is built. The
    // shared hashes apply to each page, the inline ones just to the page whose key matches.
    std::vector<std::string_view> sources(collection_.script_hashes.begin(), collection_.script_hashes.end());
    for (const auto &page : collection_.inline_hashes) {
        if (page.page == key) sources.insert(sources.end(), page.hashes.begin(), page.hashes.end());
    }
    return add_script_sources(base_policy_, sources);
}

// Rebuilds the policy directive by directive, dropping empty ones and outer spaces. "default-src
// 'self'; script-src 'self'" with the source 'sha256-x' becomes "default-src 'self'; script-src
// 'self' 'sha256-x'".
std::string add_script_sources(std::string_view policy, const std::vector<std::string_view> &sources) {
    std::string extra;
    for (auto s : sources) {
        extra += ' ';
        extra += s;
    }
    std::string out;
    bool found = false;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
        if (!directive.empty()) {
            if (!out.empty()) out += "; ";
            out += directive;
            // The space in the prefix keeps longer names such as script-src-elem from matching.
            // Only the first script-src is extended, because browsers ignore a repeated directive.
            const bool is_script = directive == "script-src" || directive.starts_with("script-src ");
            if (is_script && !found) {
                out += extra;
                found = true;
            }
        }
        // When no semicolon was left, end is the policy's size, so this steps past it and ends the
        // loop.
        start = end + 1;
    }
    if (!found) {
        if (!out.empty()) out += "; ";
        out += "script-src";
        out += extra;
    }
    return out;
}

std::string content_type_for(std::string_view key, std::span<const unsigned char> head) {
    auto starts = [&](std::string_view magic) {
        return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    // The length is given because the text begins with a zero byte, which would otherwise end it
    // at once.
    if (starts(std::string_view("\0asm", 4))) return "application/wasm";
    if (starts("wOF2") || starts("wOFF")) return "application/font-woff";
    if (starts("\x1f\x8b")) return "application/gzip";
    const auto dot = key.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot);
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".json") return "application/json";
    return "application/octet-stream";
}

std::vector<unsigned char> brotli_decompress(std::span<const unsigned char> in, std::size_t expected_size) {
    // One spare byte: a stream longer than its recorded size then fails instead of fitting exactly.
    std::vector<unsigned char> out(expected_size + 1);
    // Holds the room available on the way in and the number of bytes written on the way out. With
    // an expected size of 100 the room is 101, so a stream of 101 bytes decodes but fails the
    // comparison below.
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(in.size(), in.data(), &decoded, out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected_size) {
        throw std::runtime_error("corrupt embedded asset");
    }
    out.resize(expected_size);
    return out;
}

}  // namespace vellicor::shell
