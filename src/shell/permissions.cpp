/*
 * Decides whether a page may call a command, which addresses that command may reach, and whether a
 * page may read the clipboard. A call's key is looked up in the resolved tables, its window is
 * matched against glob patterns, and the scope gathered by scope_for is what url_in_scope then
 * tests an address against. Scopes are compared with an address's canonical spelling, not the
 * caller's text. A key missing from the tables, an unusable address or an empty origin ends in
 * refusal.
 */
#include "shell/permissions.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace vellicor::shell {

bool PermissionChecker::allowed(const std::string &command_key, const std::string &window, bool local_page) const {
    if (!local_page) return false;
    const auto it = tables_.commands.find(command_key);
    if (it == tables_.commands.end()) return false;
    return std::any_of(it->second.windows.begin(), it->second.windows.end(),
                       [&](const std::string &p) { return glob_match(p, window); });
}

std::optional<config::UrlScope> PermissionChecker::scope_for(const std::string &command_key) const {
    std::optional<config::UrlScope> out;
    const auto it = tables_.commands.find(command_key);
    // Scope 0 means the command has none of its own.
    if (it != tables_.commands.end() && it->second.scope != 0) {
        const auto s = tables_.command_scopes.find(it->second.scope);
        if (s != tables_.command_scopes.end()) out = s->second;
    }
    // For "plugin:store|get" the bar is at 12, so substr(7, 5) gives "store", the key into the
    // global scopes.
    const auto bar = command_key.find('|');
    if (command_key.starts_with("plugin:") && bar != std::string::npos) {
        const auto g = tables_.global_scopes.find(command_key.substr(7, bar - 7));
        if (g != tables_.global_scopes.end()) {
            // Made only when a global scope exists, so an empty optional still differs from a
            // scope whose lists are empty.
            if (!out) out = config::UrlScope{};
            out->allow.insert(out->allow.end(), g->second.allow.begin(), g->second.allow.end());
            out->deny.insert(out->deny.end(), g->second.deny.begin(), g->second.deny.end());
        }
    }
    return out;
}

void PermissionChecker::add_http_allow(const std::string &pattern) {
    for (auto &[id, scope] : tables_.command_scopes) scope.allow.push_back(pattern);
}

// Greedy match that, on a mismatch, returns to the latest star and lets it take one more
// character. "a*bc" against "abbc": the star first takes nothing, 'c' fails on the second 'b', the
// star then takes one 'b' and "bc" fits. A star also runs across '/' and '.'.
bool glob_match(const std::string &pattern, const std::string &text) {
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal case, so a '*' in the text cannot use up the pattern's star.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

std::string canonical_form(const std::string &url, bool with_fragment) {
    if (url.empty() || url.size() > 8192) return {};
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return {};
    }
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return {};
    }
    // Other schemes have no host to normalise: just the scheme is lowercased and the rest stays as
    // written.
    if (scheme != "http" && scheme != "https") return scheme + url.substr(colon);

    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE) != CURLUE_OK) return {};
    auto part = [&](CURLUPart what) -> std::optional<std::string> {
        char *value = nullptr;
        if (curl_url_get(u.get(), what, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string s(value);
        curl_free(value);
        return s;
    };
    if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return {};
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return {};
    std::transform(host->begin(), host->end(), host->begin(), [](unsigned char c) { return std::tolower(c); });
    std::string out = scheme + "://" + *host;
    if (auto port = part(CURLUPART_PORT)) out += ":" + *port;
    out += part(CURLUPART_PATH).value_or("/");
    if (auto query = part(CURLUPART_QUERY)) out += "?" + *query;
    if (auto fragment = part(CURLUPART_FRAGMENT); fragment && with_fragment) out += "#" + *fragment;
    return out;
}

}  // namespace

std::string canonical_url(const std::string &url) { return canonical_form(url, false); }

std::string url_to_open(const std::string &url) { return canonical_form(url, true); }

bool url_in_scope(const config::UrlScope &scope, const std::string &url) {
    const std::string canonical = canonical_url(url);
    // Must come before matching, because the pattern "*" matches empty text too.
    if (canonical.empty()) return false;
    auto matches = [&](const std::string &p) { return glob_match(p, canonical); };
    if (std::any_of(scope.deny.begin(), scope.deny.end(), matches)) return false;
    return std::any_of(scope.allow.begin(), scope.allow.end(), matches);
}

bool grant_page_permission(PagePermission kind, std::string_view page_uri, std::string_view own_origin) {
    if (kind != PagePermission::ClipboardRead || own_origin.empty()) return false;
    return page_uri.size() > own_origin.size() && page_uri.starts_with(own_origin) &&
           page_uri[own_origin.size()] == '/';
}

}  // namespace vellicor::shell
