/*
 * Holds the built-in permission tables against the decisions the shell draws from them. The
 * command test asks a PermissionChecker about a command key, a window label and whether the page
 * is the program's own. The address tests fetch a command's scope from the checker and pass it
 * with a URL to url_in_scope. Pattern matching and the web view's page permissions are free
 * functions, tested directly without the tables.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include "vellicor_build_settings.h"
#include "vellicor_config_data.h"

using namespace vellicor;
using shell::PermissionChecker;

namespace {

PermissionChecker checker() { return PermissionChecker(config_data::permission_tables()); }

TEST(Permissions, GrantTheResolvedCommandsToBothWindowsOnly) {
    const auto c = checker();
    // Pins the number of grants, so a command added to or dropped from the data fails here until
    // the number is changed too.
    EXPECT_EQ(c.tables().commands.size(), 129u);
    for (const auto &[key, grant] : c.tables().commands) {
        EXPECT_TRUE(c.allowed(key, "main", true)) << key;
        EXPECT_TRUE(c.allowed(key, "quick", true)) << key;
        EXPECT_FALSE(c.allowed(key, "other", true)) << key;
        // A label that merely begins with a granted one is refused, so labels are not compared by
        // prefix.
        EXPECT_FALSE(c.allowed(key, "mainx", true)) << key;
        EXPECT_FALSE(c.allowed(key, "main", false)) << key << " from a page that is not ours";
        EXPECT_FALSE(key.starts_with("plugin:global-shortcut|")) << key;
    }
    // The last three are near misses of the granted "plugin:app|version": a trailing blank, a
    // capital letter and a lost prefix. Keys have to match exactly.
    for (const char *key : {"plugin:global-shortcut|register", "plugin:window|set_position", "plugin:window|set_size",
                            "plugin:fs|remove", "plugin:fs|read_file", "plugin:process|exit", "plugin:shell|open",
                            "plugin:app|version ", "plugin:app|Version", "app|version"}) {
        EXPECT_FALSE(c.allowed(key, "main", true)) << key;
    }
    for (const char *key :
         {"plugin:app|version", "plugin:store|save", "plugin:store|copy_aside", "plugin:store|save_text",
          "plugin:fs|write_text_file", "plugin:process|restart", "plugin:window|destroy", "plugin:window|keep_open",
          "plugin:window|set_theme", "plugin:updater|download_and_install", "plugin:dialog|open"}) {
        EXPECT_TRUE(c.allowed(key, "main", true)) << key;
    }
}

TEST(Permissions, HttpReachesOnlyItsThreeAddresses) {
    const auto c = checker();
    for (const char *cmd : {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}) {
        const auto scope = c.scope_for(std::string("plugin:http|") + cmd);
        // A command without a scope gives an empty optional, so this must stop the test before the
        // scope is read.
        ASSERT_TRUE(scope.has_value()) << cmd;
        EXPECT_EQ(scope->allow.size(), 3u);
    }
    const auto scope = *c.scope_for("plugin:http|fetch");
    const std::string update = std::string("https://") + VELLICOR_UPDATE_HOST;
    const std::pair<std::string, bool> cases[] = {
        {update + "/vl/version.json", true},
        {update + "/vl/latest.json", false},
        {update + "/vl/version.json?x=1", false},
        {update + "/vl/version.json/..", false},
        {update + "/", false},
        {std::string("http://") + VELLICOR_UPDATE_HOST + "/vl/version.json", false},
        {"https://oauth2.googleapis.com/token", true},
        {"https://OAUTH2.googleapis.com/token", true},
        {"https://oauth2.googleapis.com/revoke?token=x", true},
        {"https://oauth2.googleapis.com", true},  // the root path counts as "/"
        {"https://oauth2.googleapis.com.evil.example/token", false},
        {"https://oauth2.googleapis.com@evil.example/token", false},
        {"https://user:pw@oauth2.googleapis.com/token", false},
        {"https://oauth2.googleapis.com:8443/token", false},
        {"https://www.googleapis.com/drive/v3/files", true},
        {"https://www.googleapis.com/upload/drive/v3/files?uploadType=multipart", true},
        {"https://googleapis.com/drive/v3/files", false},
        {"https://accounts.google.com/o/oauth2/v2/auth", false},
        {"http://127.0.0.1:8080/", false},
        {"https://www.googleapis.com/\r\nX: y", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto &[url, ok] : cases) EXPECT_EQ(shell::url_in_scope(scope, url), ok) << url;
}

// Unlike the scope for fetching, this one lets plain http through, since the address is only
// handed on to be opened. The scheme is compared without regard to case, and "mailto" without its
// colon has no scheme and is refused.
TEST(Permissions, OpenerOpensFourSchemesOnly) {
    const auto scope = checker().scope_for("plugin:opener|open_url");
    ASSERT_TRUE(scope.has_value());
    const std::pair<const char *, bool> cases[] = {
        {"https://example.com/a", true}, {"http://example.com", true},
        {"HTTPS://Example.com/", true},  {"mailto:a@example.com", true},
        {"tel:+391234", true},           {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},  {"vellicor://localhost/", false},
        {"ftp://example.com", false},    {"mailto", false},
    };
    for (const auto &[url, ok] : cases) EXPECT_EQ(shell::url_in_scope(*scope, url), ok) << url;
}

// A star also stands for an empty run, so "a*" fits "a" and "*" fits the empty text. The pattern
// must cover the whole text: "a*c" fails on "abcd" because the d is left over.
TEST(Permissions, GlobMatchesRunsOfAnyCharacters) {
    EXPECT_TRUE(shell::glob_match("a*c", "abbbc"));
    EXPECT_TRUE(shell::glob_match("a*", "a"));
    EXPECT_TRUE(shell::glob_match("*", ""));
    EXPECT_TRUE(shell::glob_match("*b*", "abc"));
    EXPECT_FALSE(shell::glob_match("a*c", "abcd"));
    EXPECT_FALSE(shell::glob_match("main", "mai"));
    EXPECT_FALSE(shell::glob_match("", "x"));
}

}  // namespace

TEST(Permissions, OnlyOwnPagesMayReadTheClipboard) {
    using shell::PagePermission;
    const char *own = "vellicor://localhost";
    struct Case {
        PagePermission kind;
        const char *uri;
        bool granted;
    } cases[] = {
        {PagePermission::ClipboardRead, "vellicor://localhost/index.html", true},
        {PagePermission::ClipboardRead, "vellicor://localhost/index.html#quick", true},
        {PagePermission::ClipboardRead, "vellicor://localhost.evil/index.html", false},
        {PagePermission::ClipboardRead, "vellicor://localhost", false},
        {PagePermission::ClipboardRead, "https://example.com/", false},
        {PagePermission::ClipboardRead, "", false},
        {PagePermission::Other, "vellicor://localhost/index.html", false},
    };
    for (const auto &c : cases) EXPECT_EQ(shell::grant_page_permission(c.kind, c.uri, own), c.granted) << c.uri;
}
