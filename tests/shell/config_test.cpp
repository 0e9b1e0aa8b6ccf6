#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "app_config.h"

using namespace vellicor::config;

namespace {

std::string base64_decode(const std::string &in) {
    std::string out(in.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n) - std::count(in.end() - 2, in.end(), '='));
    return out;
}

TEST(AppConfig, IdentityWindowAndPolicy) {
    const AppConfig c = build_app_config();
    EXPECT_EQ(c.product_name, "Vellicor");
    EXPECT_EQ(c.version, "1.5.0");
    EXPECT_EQ(c.identifier, "it.korvanta.vellicor");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto &w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Vellicor");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(960, 520));
    EXPECT_TRUE(w.visible && w.resizable && w.decorations && !w.center);
    EXPECT_EQ(c.content_security_policy,
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; style-src "
              "'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' "
              "ipc:; object-src 'none'; base-uri 'none'; form-action 'none'");
    EXPECT_EQ(c.package.version.major, 1u);
    EXPECT_EQ(c.package.version.minor, 5u);
    EXPECT_EQ(c.package.version.patch, 0u);
}

TEST(AppConfig, UpdaterSettingsAreAnHttpsManifestAndAMinisignKey) {
    const AppConfig c = build_app_config();
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_EQ(c.updater.endpoints[0], "https://" + update_host() + "/vl/latest.json");
    EXPECT_EQ(c.updater.windows_install_mode, "passive");
    ASSERT_EQ(c.updater.pubkey.size(), 152u);
    const std::string file = base64_decode(c.updater.pubkey);
    const auto nl = file.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(file.starts_with("untrusted comment: "));
    const std::string key = base64_decode(file.substr(nl + 1, file.size() - nl - 2));
    ASSERT_EQ(key.size(), 42u);  // "Ed", key id, Ed25519 public key
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppConfig, DefaultIconIsTheLogoNotABlank) {
    const auto &px = default_window_icon();
    std::set<std::uint32_t> colours;
    int opaque = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) {
        colours.insert(px[i] << 16 | px[i + 1] << 8 | px[i + 2]);
        opaque += px[i + 3] == 255;
    }
    EXPECT_GT(colours.size(), 3u);
    EXPECT_GT(opaque, 512);
    EXPECT_LT(opaque, 1024);  // rounded corners are transparent
}

TEST(SemVer, ParsesStrictlyAndRefusesTheRest) {
    const auto v = parse_semver("1.5.0-beta.2+build.7");
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 5u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_EQ(v.pre, "beta.2");
    EXPECT_EQ(v.build, "build.7");
    EXPECT_EQ(parse_semver("10.20.30").minor, 20u);
    for (const char *bad : {"", "1", "1.5", "1.5.0.0", "01.5.0", "1.5.x", "1..0", "1.5.0-", "1.5.0+", "1.5.0-a..b",
                            "-1.5.0", "1.5.0-ä", " 1.5.0", "99999999999999999999.0.0"}) {
        EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
