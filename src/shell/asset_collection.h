#pragma once
// The embedded page files as the generator lays them out (tools/assets/generate.mjs).
#include <cstdint>
#include <span>
#include <string_view>

namespace vellicor::shell {

struct AssetEntry {
    std::string_view key;  // URL path, beginning with "/"
    std::uint32_t offset;  // into the blob
    std::uint32_t compressed_size;
    std::uint32_t size;  // uncompressed
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct AssetCollection {
    std::span<const AssetEntry> slots;  // in perfect-hash slot order
    std::span<const std::uint32_t> displacements;
    const unsigned char *blob;
    std::uint32_t blob_size;
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> inline_hashes;
};

// Same function as tools/assets/phash.mjs; the two must agree bit for bit.
constexpr std::uint32_t asset_key_hash(std::uint32_t seed, std::string_view key) {
    std::uint32_t h = 0x811c9dc5u ^ (seed * 0x9e3779b9u);
    for (unsigned char c : key) h = (h ^ c) * 0x01000193u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

}  // namespace vellicor::shell
