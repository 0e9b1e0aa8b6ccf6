#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_collection.h"

namespace vellicor::shell {

struct ServedAsset {
    std::string key;  // the entry that answered, after the fallbacks
    std::vector<unsigned char> bytes;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // set for HTML pages
};

class AssetResolver {
public:
    AssetResolver(const AssetCollection &collection, std::string base_policy);

    // Exact key only, no fallbacks.
    const AssetEntry *find(std::string_view key) const;
    // The entry a request path is answered with: path, path + ".html", path + "/index.html",
    // then "/index.html".
    const AssetEntry *resolve(std::string_view path) const;
    // Decompresses on every call; nothing is cached. Empty when the path resolves to nothing.
    std::optional<ServedAsset> serve(std::string_view path) const;

    std::string policy_for_page(std::string_view key) const;
    std::size_t size() const { return collection_.slots.size(); }

private:
    const AssetCollection &collection_;
    std::string base_policy_;
};

// Adds the given sources to the policy's script-src directive (creating it when absent).
std::string add_script_sources(std::string_view policy, const std::vector<std::string_view> &sources);

// "text/html; charset=utf-8" etc. by extension; WebAssembly, fonts and gzip by their leading bytes.
std::string content_type_for(std::string_view key, std::span<const unsigned char> head);

// Throws std::runtime_error on a corrupt stream or a size other than expected.
std::vector<unsigned char> brotli_decompress(std::span<const unsigned char> in, std::size_t expected_size);

}  // namespace vellicor::shell
