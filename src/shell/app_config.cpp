/*
 * Turns the configuration's JSON text into checked structures, refusing everything it does not
 * expect instead of guessing. Each reader parses the text into a local JSON value and walks it
 * through small readers that remember which names were asked for, so a final check can refuse the
 * names that were not. Those readers only refer to the parsed value, which therefore has to
 * outlive them. Results are copied out into plain structures, and a refusal is thrown as
 * std::invalid_argument naming the place at fault.
 */
#include "shell/app_config.h"

#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace vellicor::config {
namespace {

using nlohmann::json;

// Accepts decimal digits alone: from_chars takes neither a sign nor leading space for an unsigned
// number, reports a value beyond 64 bits through ec, and leaves ptr short of the end when other
// characters follow. A leading zero is refused unless it is the whole number, so "0" and "10" pass
// and "01" does not. The whole text is passed along just for the message.
std::uint64_t parse_number(const std::string &part, const std::string &whole) {
    std::uint64_t v = 0;
    const auto *end = part.data() + part.size();
    const auto [ptr, ec] = std::from_chars(part.data(), end, v);
    if (part.empty() || ec != std::errc{} || ptr != end || (part.size() > 1 && part[0] == '0')) {
        throw std::invalid_argument("not a semantic version: " + whole);
    }
    return v;
}

// Checks a dot-separated list of identifiers, each made of ASCII letters, digits and hyphens. For
// "rc.1" the first round takes "rc" up to the dot at 2, the second starts at 3, takes "1" and
// finds no further dot. Empty identifiers are refused, so "a..b" fails, and so does "a.", whose
// last round starts at the end of the text.
void check_identifiers(const std::string &list, const std::string &whole) {
    if (list.empty()) throw std::invalid_argument("not a semantic version: " + whole);
    std::size_t start = 0;
    while (true) {
        const auto dot = list.find('.', start);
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
    // Without "://" the scheme becomes empty and is refused on the next line. That has to happen
    // before the rest is cut off, because sep + 3 means nothing when sep is npos.
    const auto scheme = url.substr(0, sep == std::string::npos ? 0 : sep);
    if (scheme != "http" && scheme != "https") throw std::invalid_argument("bad development URL: " + url);
    const auto rest = url.substr(sep + 3);
    if (rest.empty() || rest[0] == '/' || rest[0] == ':') throw std::invalid_argument("bad development URL: " + url);
}

// An object's members read by name, each at most once; what is left over when the reader is done is a
// misspelt or unknown member, refused like a missing one.
class Members {
public:
    // Keeps a reference to the object, so the JSON value must live longer than this reader. The
    // name of the place is set before the check because fail() puts it into its message.
    Members(const json &object, std::string where) : object_(object), where_(std::move(where)) {
        if (!object.is_object()) fail("is not an object");
    }

    // Marks the name as known even when the member is absent, which is what done() relies on. Null
    // means absent; a member written as JSON null is returned like any other value and then fails
    // the caller's type check.
    const json *optional(const std::string &key) {
        seen_.insert(key);
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }
    const json &required(const std::string &key) {
        const json *v = optional(key);
        if (v == nullptr) fail("has no member \"" + key + "\"");
        return *v;
    }
    std::string text(const std::string &key) { return as_text(required(key), key); }
    std::vector<std::string> texts(const std::string &key) {
        const json &v = required(key);
        if (!v.is_array()) fail("member \"" + key + "\" is not a list");
        std::vector<std::string> out;
        for (const auto &item : v) out.push_back(as_text(item, key));
        return out;
    }
    // The set() overloads are for members with a default: an absent member leaves the target
    // untouched, while a present one of the wrong type is still an error.
    void set(const std::string &key, std::string &out) {
        if (const json *v = optional(key)) out = as_text(*v, key);
    }
    void set(const std::string &key, int &out) {
        if (const json *v = optional(key)) {
            // The range is checked on the JSON number before it is converted, so a huge value
            // cannot be cut down to a plausible int. 0 and 100000 pass; 100001, -1 and 800.0 do
            // not.
            if (!v->is_number_integer() || *v < 0 || *v > 100000) fail("member \"" + key + "\" is not a size");
            out = v->get<int>();
        }
    }
    void set(const std::string &key, bool &out) {
        if (const json *v = optional(key)) {
            if (!v->is_boolean()) fail("member \"" + key + "\" is not true or false");
            out = v->get<bool>();
        }
    }
    // Every member was read: none unknown.
    void done() {
        // Has to run after the last read, since a member not yet asked for would count as unknown.
        for (const auto &[key, value] : object_.items()) {
            if (!seen_.count(key)) fail("has an unknown member \"" + key + "\"");
        }
    }
    [[noreturn]] void fail(const std::string &what) const {
        throw std::invalid_argument("the configuration's " + where_ + " " + what);
    }

private:
    std::string as_text(const json &v, const std::string &key) const {
        if (!v.is_string()) fail("member \"" + key + "\" is not a text");
        return v.get<std::string>();
    }

    // Borrowed from the caller's parsed value, not copied.
    const json &object_;
    std::string where_;
    std::set<std::string> seen_;
};

// The third argument turns the library's exceptions off: bad input gives a discarded value, which
// is reported here under the name of the document it came from.
json parse(std::string_view text, const char *what) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) throw std::invalid_argument(std::string("the ") + what + " is not JSON");
    return value;
}

// The label and the address are required; the other members fall back to the defaults of
// WindowConfig. Windows are counted from 1 in messages, so index 0 is reported as "window 1".
WindowConfig read_window(const json &value, std::size_t index) {
    Members m(value, "window " + std::to_string(index + 1));
    WindowConfig w;
    w.label = m.text("label");
    w.url = m.text("url");
    m.set("title", w.title);
    // Pairs each member's name with a pointer to its field, so a new size needs one more pair here
    // besides the field itself. A name left out of these tables would be refused as unknown by
    // done().
    for (auto [key, field] : std::initializer_list<std::pair<const char *, int *>>{
             {"width", &w.width}, {"height", &w.height}, {"min_width", &w.min_width}, {"min_height", &w.min_height}}) {
        m.set(key, *field);
    }
    for (auto [key, field] :
         std::initializer_list<std::pair<const char *, bool *>>{{"visible", &w.visible},
                                                                {"focus", &w.focus},
                                                                {"decorations", &w.decorations},
                                                                {"resizable", &w.resizable},
                                                                {"maximizable", &w.maximizable},
                                                                {"minimizable", &w.minimizable},
                                                                {"closable", &w.closable},
                                                                {"center", &w.center},
                                                                {"maximized", &w.maximized},
                                                                {"fullscreen", &w.fullscreen},
                                                                {"skip_taskbar", &w.skip_taskbar},
                                                                {"always_on_top", &w.always_on_top},
                                                                {"load_when_shown", &w.load_when_shown}}) {
        m.set(key, *field);
    }
    m.set("related_to", w.related_to);
    m.done();
    return w;
}

// Both lists must be present, though either may be empty. Braces evaluate from left to right, so a
// missing "allow" is reported before a missing "deny".
UrlScope read_scope(Members &m) { return {m.texts("allow"), m.texts("deny")}; }

}  // namespace

// Cuts the text from the back: build, then pre-release, then the three numbers. "1.2.3-rc.1+b-7"
// gives build "b-7", leaves "1.2.3-rc.1", gives pre-release "rc.1" and leaves "1.2.3".
SemVer parse_semver(const std::string &text) {
    SemVer v;
    std::string core = text;
    // The build part goes first because it may contain hyphens; looking for "-" first would take
    // the one in "1.2.3+b-7" for the start of a pre-release.
    if (const auto plus = core.find('+'); plus != std::string::npos) {
        v.build = core.substr(plus + 1);
        check_identifiers(v.build, text);
        core.resize(plus);
    }
    // The first hyphen separates; later ones belong to the pre-release, so "1.0.0-a-b" has the
    // pre-release "a-b".
    if (const auto dash = core.find('-'); dash != std::string::npos) {
        v.pre = core.substr(dash + 1);
        check_identifiers(v.pre, text);
        core.resize(dash);
    }
    const auto d1 = core.find('.');
    const auto d2 = d1 == std::string::npos ? std::string::npos : core.find('.', d1 + 1);
    if (d2 == std::string::npos || core.find('.', d2 + 1) != std::string::npos) {
        throw std::invalid_argument("not a semantic version: " + text);
    }
    v.major = parse_number(core.substr(0, d1), text);
    v.minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), text);
    v.patch = parse_number(core.substr(d2 + 1), text);
    return v;
}

AppConfig read_app_config(std::string_view text, std::vector<unsigned char> window_icon) {
    const json value = parse(text, "application configuration");
    Members m(value, "top level");
    AppConfig c;
    c.product_name = m.text("product_name");
    c.version = m.text("version");
    // Called for its check alone: the version is kept as text, and a malformed one throws here.
    parse_semver(c.version);
    c.identifier = m.text("identifier");
    const json &windows = m.required("windows");
    if (!windows.is_array()) m.fail("member \"windows\" is not a list");
    for (std::size_t i = 0; i < windows.size(); ++i) c.windows.push_back(read_window(windows[i], i));
    c.content_security_policy = m.text("content_security_policy");
    c.dev_url = m.text("dev_url");
    check_dev_url(c.dev_url);
    c.frontend_dist = m.text("frontend_dist");
    c.bundle_icons = m.texts("bundle_icons");

    // Nested objects get a reader and a done() of their own; the outer done() sees just their
    // names, not what is inside them.
    Members updater(m.required("updater"), "updater");
    c.updater.host = updater.text("host");
    c.updater.endpoints = updater.texts("endpoints");
    c.updater.pubkey = updater.text("pubkey");
    c.updater.windows_install_mode = updater.text("windows_install_mode");
    updater.done();

    Members package(m.required("package"), "package");
    c.package.name = package.text("name");
    c.package.description = package.text("description");
    c.package.package_name = package.text("package_name");
    c.package.authors = package.text("authors");
    c.package.version = parse_semver(package.text("version"));
    package.done();
    // Comes after the nested sections because asking for "updater" and "package" is what marks
    // them as known.
    m.done();

    // An empty icon means none; otherwise it must be exactly 32 * 32 * 4 = 4096 bytes.
    if (!window_icon.empty() && window_icon.size() != kIconBytes) {
        throw std::invalid_argument("the window icon is not 32 x 32 RGBA");
    }
    c.window_icon = std::move(window_icon);
    return c;
}

PermissionTables read_permission_tables(std::string_view text) {
    const json value = parse(text, "permission tables");
    Members m(value, "permission tables");
    // The value is not used; asking for it keeps done() from refusing a table that carries this
    // member.
    m.optional("about");
    PermissionTables t;
    // One list of window patterns serves the whole table and is copied into every grant.
    const auto windows = m.texts("windows");
    // The reader is built before the loop because it refuses anything but an object; items() would
    // also walk a list, with its indexes as names.
    Members services(m.required("commands"), "permission tables' commands");
    for (const auto &[service, commands] : value.at("commands").items()) {
        for (const auto &command : services.texts(service)) {
            // The key has the form in which pages send commands, so service "app" with command
            // "version" becomes "plugin:app|version". A command listed twice keeps its first
            // grant. Scope 0 stands for none until the next step assigns one.
            t.commands.emplace("plugin:" + service + "|" + command, Grant{windows, 0});
        }
    }
    const json &scopes = m.required("command_scopes");
    if (!scopes.is_array()) m.fail("member \"command_scopes\" is not a list");
    int id = 0;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        Members s(scopes[i], "command scope " + std::to_string(i + 1));
        const auto commands = s.texts("commands");
        const UrlScope scope = read_scope(s);
        s.done();
        for (const auto &command : commands) {
            const auto it = t.commands.find("plugin:" + command);
            if (it == t.commands.end()) s.fail("names \"" + command + "\", which is not granted");
            if (it->second.scope != 0) s.fail("names \"" + command + "\" a second time");
            // Ids start at 1, as 0 means no scope. Each command gets an id and a copy of the scope
            // of its own: a first entry naming two commands and a second naming one give ids 1, 2
            // and 3, with 1 and 2 holding equal scopes. The checks above ensure that a scope
            // belongs to a granted command and that none gets two.
            it->second.scope = ++id;
            t.command_scopes.emplace(id, scope);
        }
    }
    // Global scopes are kept by plugin name and need no granted command, unlike the command scopes
    // above.
    Members globals(m.required("global_scopes"), "permission tables' global scopes");
    for (const auto &[plugin, scope_value] : value.at("global_scopes").items()) {
        globals.required(plugin);
        Members s(scope_value, "global scope \"" + plugin + "\"");
        t.global_scopes.emplace(plugin, read_scope(s));
        s.done();
    }
    m.done();
    return t;
}

}  // namespace vellicor::config
