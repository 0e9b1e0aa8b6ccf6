/*
 * Checks the built-in configuration and the readers that turn its JSON text into records. The
 * first tests call config_data::app_config() and compare the finished record with fixed values,
 * unpacking the update key through base64_decode. The refusal test starts from the raw text of the
 * same data, breaks one thing in a copy and hands that to the reader, which must throw with a text
 * naming the fault. Version parsing is tested apart, on literals, and no state passes from one
 * test to the next.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "vellicor_build_settings.h"
#include "vellicor_config_data.h"

using namespace vellicor;
using namespace vellicor::config;

namespace {

// Decodes with OpenSSL's block decoder, which answers a negative number when the length is not a
// multiple of four or a character is foreign. That comes back as an empty string, so a caller
// notices a failure by the wrong size.
std::string base64_decode(const std::string &in) {
    std::string out(in.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return {};
    // The decoder counts padding as zero bytes, so they are cut off again: "QQ==" gives n = 3 and
    // two '=' signs, which leaves the one byte 'A'.
    out.resize(static_cast<std::size_t>(n) - std::count(in.end() - 2, in.end(), '='));
    return out;
}

TEST(AppConfig, IdentityWindowAndPolicy) {
    const AppConfig c = config_data::app_config();
    EXPECT_EQ(c.product_name, "Vellicor");
    EXPECT_EQ(c.version, "1.5.0");
    EXPECT_EQ(c.identifier, "it.korvanta.vellicor");
    // Ends the test if the list has another size, because the next line refers to its first
    // element.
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
    // The version is held twice, as text and as parsed numbers, and both have to say 1.5.0.
    EXPECT_EQ(c.package.version.major, 1u);
    EXPECT_EQ(c.package.version.minor, 5u);
    EXPECT_EQ(c.package.version.patch, 0u);
}

TEST(AppConfig, UpdaterSettingsAreAnHttpsManifestAndAMinisignKey) {
    const AppConfig c = config_data::app_config();
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    // The host comes from the build settings, so the check holds for whichever host is configured;
    // the scheme and the path are fixed.
    EXPECT_EQ(c.updater.endpoints[0], std::string("https://") + VELLICOR_UPDATE_HOST + "/vl/latest.json");
    EXPECT_EQ(c.updater.windows_install_mode, "passive");
    ASSERT_EQ(c.updater.pubkey.size(), 152u);
    // The setting is base64 twice over: the outer layer holds a comment line and a key line, and
    // the key line is base64 again.
    const std::string file = base64_decode(c.updater.pubkey);
    const auto nl = file.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(file.starts_with("untrusted comment: "));
    // Takes the second line without the closing newline of the text. It must be 56 characters long
    // to give 56 / 4 * 3 = 42 bytes. Without that newline a key character would be cut instead,
    // and the remaining 55 could not be decoded.
    const std::string key = base64_decode(file.substr(nl + 1, file.size() - nl - 2));
    ASSERT_EQ(key.size(), 42u);  // "Ed", key id, Ed25519 public key
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppConfig, DefaultIconIsTheLogoNotABlank) {
    const auto px = config_data::app_config().window_icon;
    ASSERT_EQ(px.size(), kIconBytes);
    std::set<std::uint32_t> colours;
    int opaque = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) {
        // The bytes 1, 2, 3 become 0x010203. Alpha stays out of the colour, and only a full 255
        // counts as opaque, so half-transparent edges do not.
        colours.insert(px[i] << 16 | px[i + 1] << 8 | px[i + 2]);
        opaque += px[i + 3] == 255;
    }
    EXPECT_GT(colours.size(), 3u);
    EXPECT_GT(opaque, 512);
    EXPECT_LT(opaque, 1024);  // rounded corners are transparent
}

// Broken configuration data stops start-up with a text that says what is wrong, never a partial record.
TEST(AppConfig, FaultyDataIsRefusedWithWhatIsWrong) {
    using nlohmann::json;
    const json app = json::parse(config_data::app_json());
    const json permissions = json::parse(config_data::permissions_json());
    const struct {
        const char *name;
        std::function<void(json &)> change;
        const char *says;
    } app_cases[] = {
        {"missing", [](json &j) { j.erase("identifier"); }, "no member \"identifier\""},
        {"misspelt window size", [](json &j) { j["windows"][0]["widht"] = 10; },
         "window 1 has an unknown member \"widht\""},
        {"wrong type", [](json &j) { j["windows"][0]["resizable"] = "yes"; }, "\"resizable\" is not true or false"},
        {"negative size", [](json &j) { j["windows"][0]["height"] = -1; }, "\"height\" is not a size"},
        {"bad version", [](json &j) { j["version"] = "1.5"; }, "not a semantic version: 1.5"},
        {"bad development address", [](json &j) { j["dev_url"] = "localhost:1420"; }, "bad development URL"},
        {"updater not an object", [](json &j) { j["updater"] = json::array(); }, "updater is not an object"},
    };
    // Each case changes a fresh copy, so faults do not add up. The expected text need only be part
    // of the message, which counts windows from one: a fault in windows[0] is reported for window
    // 1.
    for (const auto &c : app_cases) {
        json changed = app;
        c.change(changed);
        try {
            read_app_config(changed.dump());
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // nlohmann's own parse error is not a std::invalid_argument, so the reader has to translate it
    // for text that breaks off.
    EXPECT_THROW(read_app_config("{\"product_name\": "), std::invalid_argument);
    // The text is valid here, so only the icon of 100 bytes can be the reason for the refusal.
    EXPECT_THROW(read_app_config(app.dump(), std::vector<unsigned char>(100)), std::invalid_argument);

    const struct {
        const char *name;
        std::function<void(json &)> change;
        const char *says;
    } permission_cases[] = {
        {"scope of a command not granted", [](json &j) { j["command_scopes"][0]["commands"].push_back("http|post"); },
         "names \"http|post\", which is not granted"},
        {"command scoped twice", [](json &j) { j["command_scopes"][0]["commands"].push_back("http|fetch"); },
         "names \"http|fetch\" a second time"},
        {"commands not texts", [](json &j) { j["commands"]["fs"] = json::array({1}); }, "\"fs\" is not a text"},
        {"unknown member", [](json &j) { j["grants"] = json::object(); }, "unknown member \"grants\""},
    };
    for (const auto &c : permission_cases) {
        json changed = permissions;
        c.change(changed);
        try {
            read_permission_tables(changed.dump());
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(SemVer, ParsesStrictlyAndRefusesTheRest) {
    const auto v = parse_semver("1.5.0-beta.2+build.7");
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 5u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_EQ(v.pre, "beta.2");
    EXPECT_EQ(v.build, "build.7");
    EXPECT_EQ(parse_semver("10.20.30").minor, 20u);
    // Among these are a leading zero, an empty part between dots, an empty suffix after the sign,
    // a leading blank, and a number too large for 64 bits.
    for (const char *bad : {"", "1", "1.5", "1.5.0.0", "01.5.0", "1.5.x", "1..0", "1.5.0-", "1.5.0+", "1.5.0-a..b",
                            "-1.5.0", "1.5.0-ä", " 1.5.0", "99999999999999999999.0.0"}) {
        EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
