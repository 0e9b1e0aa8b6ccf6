/*
 * Checks the embedded asset collection against the fixture directory it should mirror, then the
 * policy and decompression helpers on their own. The tests walk FIXTURE_DIR, derive keys and
 * hashes from the files on disk and compare them with what the resolver returns. Expected keys,
 * types and the script count are written out, so a change to the fixtures may need a change here.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

// Declared by hand, so the linked fixture collection must define exactly this name and type at
// global scope.
extern const vellicor::shell::AssetCollection fixture_assets;

namespace fs = std::filesystem;
using vellicor::shell::AssetResolver;

namespace {

// script-src stands between two other directives, so the tests can see that hashes are inserted
// inside it and not at the end of the policy.
const std::string kPolicy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'";

std::vector<unsigned char> read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened yields an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_source(const std::vector<unsigned char> &bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    unsigned char b64[64] = {};
    // The 32-byte digest becomes 44 base64 characters and a terminating zero, which fits in b64.
    EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char *>(b64)) + "'";
}

std::vector<std::pair<std::string, fs::path>> fixture_files() {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto &e : fs::recursive_directory_iterator(FIXTURE_DIR)) {
        // Keys are a slash plus the path relative to the fixture root, with forward slashes on
        // every platform.
        if (e.is_regular_file()) out.emplace_back("/" + fs::relative(e.path(), FIXTURE_DIR).generic_string(), e.path());
    }
    return out;
}

class Assets : public ::testing::Test {
protected:
    AssetResolver resolver{fixture_assets, kPolicy};
};

TEST_F(Assets, EveryFileIsFoundByItsKeyAndServedByteForByte) {
    const auto files = fixture_files();
    // The loop only goes from disk to collection, so comparing the counts is what exposes an extra
    // embedded entry.
    ASSERT_EQ(resolver.size(), files.size());
    for (const auto &[key, path] : files) {
        SCOPED_TRACE(key);
        const auto *entry = resolver.find(key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->key, key);
        const auto served = resolver.serve(key);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->key, key);
        EXPECT_EQ(served->bytes, read_file(path));
    }
}

TEST_F(Assets, AbsentKeysAreRefused) {
    // find matches keys exactly: a missing or doubled slash, another case, a directory name or a
    // near extension must all fail, with no fallback as in resolve.
    for (const char *key : {"", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/app.js.map", "/sub",
                            "/sub/", "/nope.js", "//index.html"}) {
        EXPECT_EQ(resolver.find(key), nullptr) << key;
    }
    // The explicit length 8 keeps the trailing zero byte in the key. A lookup that stopped at the
    // zero would wrongly find "/app.js".
    EXPECT_EQ(resolver.find(std::string("/app.js\0", 8)), nullptr);
}

TEST_F(Assets, PathsFallBackToHtmlThenIndexThenTheMainPage) {
    // Covers an added ".html", a directory index, a removed query or fragment and an added leading
    // slash. Unknown paths, even a missing script, end at the main page.
    const std::pair<const char *, const char *> cases[] = {
        {"/about", "/about.html"},      {"/docs", "/docs/index.html"},      {"/docs/", "/docs/index.html"},
        {"/", "/index.html"},           {"/index.html", "/index.html"},     {"/nope", "/index.html"},
        {"/missing.js", "/index.html"}, {"/sub/mod.js?v=1", "/sub/mod.js"}, {"/x#quick", "/index.html"},
        {"app.js", "/app.js"},
    };
    for (const auto &[path, key] : cases) {
        const auto *entry = resolver.resolve(path);
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(entry->key, key) << path;
    }
    EXPECT_EQ(resolver.serve("/")->bytes, resolver.serve("/index.html")->bytes);
}

TEST_F(Assets, ContentTypesComeFromExtensionOrLeadingBytes) {
    const std::pair<const char *, const char *> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/pic.svg", "image/svg+xml"},
        {"/core.wasm", "application/wasm"},
        {"/font.woff2", "application/font-woff"},
        {"/data.traineddata.gz", "application/gzip"},
        {"/data.json", "application/json"},
        {"/blob.bin", "application/octet-stream"},
    };
    for (const auto &[key, type] : cases) EXPECT_EQ(resolver.serve(key)->content_type, type) << key;
}

TEST_F(Assets, PagesCarryThePolicyWithEveryScriptHashAndTheirOwnInlineHashes) {
    std::vector<std::string> script_hashes;
    for (const auto &[key, path] : fixture_files()) {
        if (key.ends_with(".js")) script_hashes.push_back(sha256_source(read_file(path)));
    }
    // Fixes the number of fixture scripts, so an empty scan cannot make the comparison below pass.
    ASSERT_EQ(script_hashes.size(), 2u);
    ASSERT_EQ(fixture_assets.script_hashes.size(), 2u);
    // Compared as sets because directory iteration has no fixed order.
    EXPECT_EQ(std::set<std::string>(fixture_assets.script_hashes.begin(), fixture_assets.script_hashes.end()),
              std::set<std::string>(script_hashes.begin(), script_hashes.end()));

    // Uses the collection's own order, since the policy is compared as an exact string.
    std::string joined;
    for (auto h : fixture_assets.script_hashes) joined += " " + std::string(h);
    const auto index = resolver.serve("/index.html");
    ASSERT_TRUE(index->content_security_policy.has_value());
    EXPECT_EQ(*index->content_security_policy,
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'" + joined + "; object-src 'none'");

    // Must equal the inline script in sub/inline.html byte for byte, because a single extra space
    // would change the hash.
    const std::string inline_body = "window.inline = 1;";
    const std::string inline_hash = sha256_source({inline_body.begin(), inline_body.end()});
    const auto page = resolver.serve("/sub/inline.html");
    EXPECT_EQ(*page->content_security_policy, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'" + joined +
                                                  " " + inline_hash + "; object-src 'none'");
    // An inline hash belongs to its own page and must not widen the policy of another.
    EXPECT_EQ(index->content_security_policy->find(inline_hash), std::string::npos);

    EXPECT_FALSE(resolver.serve("/app.js")->content_security_policy.has_value());
}

TEST(ScriptSources, AreAddedToScriptSrcOnly) {
    using vellicor::shell::add_script_sources;
    const std::vector<std::string_view> h = {"'sha256-a'", "'sha256-b'"};
    EXPECT_EQ(add_script_sources("default-src 'self'; script-src 'self'", h),
              "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
    // Without a script-src directive a new one is appended, holding only the given sources.
    EXPECT_EQ(add_script_sources("default-src 'self'", h), "default-src 'self'; script-src 'sha256-a' 'sha256-b'");
    // The directive name must match as a whole, so script-src-elem stays untouched. The trailing
    // semicolon and the space before it disappear.
    EXPECT_EQ(add_script_sources("script-src-elem 'self'; script-src 'self' ;", h),
              "script-src-elem 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
    EXPECT_EQ(add_script_sources("script-src 'self'", {}), "script-src 'self'");
}

TEST(Brotli, CorruptOrMissizedStreamsAreRefused) {
    using vellicor::shell::brotli_decompress;
    const unsigned char garbage[] = {0xff, 0x00, 0x12, 0x34};
    EXPECT_THROW(brotli_decompress(garbage, 10), std::runtime_error);
    // A real stream of "hello" told to be shorter or longer than it is.
    const auto *entry = AssetResolver(fixture_assets, "").find("/about.html");
    ASSERT_NE(entry, nullptr);
    std::span<const unsigned char> stream(fixture_assets.blob + entry->offset, entry->compressed_size);
    // The right size must succeed first, so that the two failures below can only come from the
    // size being off by one.
    EXPECT_NO_THROW(brotli_decompress(stream, entry->size));
    EXPECT_THROW(brotli_decompress(stream, entry->size - 1), std::runtime_error);
    EXPECT_THROW(brotli_decompress(stream, entry->size + 1), std::runtime_error);
}

}  // namespace
