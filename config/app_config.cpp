/*
 * Builds the application's settings in one call: window, content security policy, development
 * address, updater and package data, from literals and build-time macros. build_app_config reads
 * no file, but passes its own version text and development address through the same strict checks
 * that outside input would need, so a bad edit to either throws std::invalid_argument when the
 * configuration is built. The version parser splits the text and hands the parts to two helpers,
 * which get the whole text too so that their errors can quote it.
 */
#include "app_config.h"

#include <charconv>
#include <stdexcept>

#include "vellicor_build_settings.h"

namespace vellicor::config {
namespace {

// The size is fixed: more than 4096 values in the include fail to compile, while fewer leave zero
// bytes at the end.
const std::array<unsigned char, 4096> kIcon = {
#include "default_icon.inc"
};

// from_chars takes no sign or space for an unsigned type and reports overflow through ec; ptr must
// reach the end, so "5x" fails. "0" passes but "05" does not.
std::uint64_t parse_number(const std::string &part, const std::string &whole) {
    std::uint64_t v = 0;
    const auto *end = part.data() + part.size();
    const auto [ptr, ec] = std::from_chars(part.data(), end, v);
    if (part.empty() || ec != std::errc{} || ptr != end || (part.size() > 1 && part[0] == '0')) {
        throw std::invalid_argument("not a semantic version: " + whole);
    }
    return v;
}

void check_identifiers(const std::string &list, const std::string &whole) {
    if (list.empty()) throw std::invalid_argument("not a semantic version: " + whole);
    std::size_t start = 0;
    while (true) {
        const auto dot = list.find('.', start);
        // Empty pieces are refused, so "rc..1", ".rc" and "rc." all throw.
        const auto id = list.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (id.empty()) throw std::invalid_argument("not a semantic version: " + whole);
        for (char c : id) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) throw std::invalid_argument("not a semantic version: " + whole);
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
}

// Enough of a URL check for the development address: scheme "http(s)://", a host and a port.
void check_dev_url(const std::string &url) {
    const auto sep = url.find("://");
    const auto scheme = url.substr(0, sep == std::string::npos ? 0 : sep);
    // This also catches a missing "://", which leaves scheme empty, so sep is a real position
    // below.
    if (scheme != "http" && scheme != "https") throw std::invalid_argument("bad development URL: " + url);
    const auto rest = url.substr(sep + 3);
    if (rest.empty() || rest[0] == '/' || rest[0] == ':') throw std::invalid_argument("bad development URL: " + url);
}

}  // namespace

SemVer parse_semver(const std::string &text) {
    SemVer v;
    std::string core = text;
    // Build data is cut off first because it may contain '-': "1.2.3-rc.1+5-a" gives build "5-a",
    // then pre "rc.1", then core "1.2.3".
    if (const auto plus = core.find('+'); plus != std::string::npos) {
        v.build = core.substr(plus + 1);
        check_identifiers(v.build, text);
        core.resize(plus);
    }
    if (const auto dash = core.find('-'); dash != std::string::npos) {
        v.pre = core.substr(dash + 1);
        check_identifiers(v.pre, text);
        core.resize(dash);
    }
    const auto d1 = core.find('.');
    const auto d2 = d1 == std::string::npos ? std::string::npos : core.find('.', d1 + 1);
    // Exactly two dots must remain; for "1.5.0" they are at 1 and 3.
    if (d2 == std::string::npos || core.find('.', d2 + 1) != std::string::npos) {
        throw std::invalid_argument("not a semantic version: " + text);
    }
    v.major = parse_number(core.substr(0, d1), text);
    v.minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), text);
    v.patch = parse_number(core.substr(d2 + 1), text);
    return v;
}

const std::string &update_host() {
    static const std::string host = VELLICOR_UPDATE_HOST;
    return host;
}

AppConfig build_app_config() {
    AppConfig c;
    c.product_name = kProductName;
    c.version = "1.5.0";
    c.identifier = kIdentifier;

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = kProductName;
    main.width = 1280;
    main.height = 800;
    main.min_width = 960;
    main.min_height = 520;
    c.windows.push_back(std::move(main));

    c.content_security_policy =
        "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
        "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
        "connect-src 'self' ipc:; object-src 'none'; base-uri 'none'; "
        "form-action 'none'";
    c.dev_url = "http://localhost:1420/";
    check_dev_url(c.dev_url);
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};

    // The scheme is added here, so the host macro must not carry one.
    c.updater.endpoints = {"https://" + update_host() + "/vl/latest.json"};
    c.updater.pubkey = VELLICOR_UPDATE_PUBKEY;
    c.updater.windows_install_mode = "passive";

    c.package.name = kProductName;
    c.package.description = kProductName;
    c.package.package_name = "vellicor";
    c.package.authors = "Korvanta";
    // Parsed from c.version, so the two cannot drift apart.
    c.package.version = parse_semver(c.version);
    return c;
}

const std::array<unsigned char, 4096> &default_window_icon() { return kIcon; }

}  // namespace vellicor::config
