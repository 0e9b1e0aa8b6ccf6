#pragma once
// Checks every call of a shell command against the resolved permission tables.
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_config.h"

namespace vellicor::shell {

class PermissionChecker {
public:
    explicit PermissionChecker(config::PermissionTables tables) : tables_(std::move(tables)) {}

    // A page of the application's own assets in a granted window may call a granted command.
    bool allowed(const std::string &command_key, const std::string &window, bool local_page) const;
    // The command's scope merged with its plugin's global scope; empty when neither exists.
    std::optional<config::UrlScope> scope_for(const std::string &command_key) const;

    // Test builds only: one more address pattern for the HTTP scopes.
    void add_http_allow(const std::string &pattern);

    const config::PermissionTables &tables() const { return tables_; }

private:
    config::PermissionTables tables_;
};

// "*" matches any run of characters, everything else itself.
bool glob_match(const std::string &pattern, const std::string &text);
// An address passes when, in its canonical form, it matches an allow pattern and no deny pattern.
// Addresses with user information, control characters or that do not parse never pass.
bool url_in_scope(const config::UrlScope &scope, const std::string &url);
// "https://Host.Example/a b" → "https://host.example/a%20b"; empty when the address is unusable.
std::string canonical_url(const std::string &url);
// The canonical form with the address's fragment kept: what a scope admitted, as a browser should open it.
std::string url_to_open(const std::string &url);

// What a page may ask of the web view itself (WebKit's permission requests).
enum class PagePermission { ClipboardRead, Other };
// Only the application's own pages, at `own_origin`, may read the clipboard; everything else is denied.
bool grant_page_permission(PagePermission kind, std::string_view page_uri, std::string_view own_origin);

}  // namespace vellicor::shell
