/*
 * Turns the arguments of a call into checked requests for a message box or a file chooser, and the
 * chosen paths back into an answer. message_request and file_dialog_request run before a window
 * exists and throw an argument error at the first value that does not fit, so a request that is
 * returned can be shown as it stands. Extensions are kept twice, as globs for the chooser and in
 * plain form for granted_paths, which works out where a save may end up. Nothing here keeps state
 * between calls.
 */
#include "shell/plugins/dialog_options.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "shell/plugins/atomic_file.h"

namespace vellicor::shell {
namespace {

// Bounds both the list of filters and the extensions of each one: 64 entries pass, 65 are refused.
constexpr std::size_t kFilterLimit = 64;

// Each letter becomes a bracket with both its cases and any other byte is copied, so "mp3" gives
// "*.[mM][pP]3". The caller has already refused glob characters, so the leading star is the only
// wildcard. The loop variable is unsigned because std::isalpha is undefined for negative values.
std::string case_blind_glob(const std::string &extension) {
    std::string out = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            out += '[';
            out += static_cast<char>(std::tolower(c));
            out += static_cast<char>(std::toupper(c));
            out += ']';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An absent or null label means the button was not named, while an empty one is an error. The
// error names "buttons" because the labels sit inside that argument.
std::optional<std::string> optional_label(const Invocation &call, const nlohmann::json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string() || it->get<std::string>().empty()) throw argument_error(call, "buttons", "labels are texts");
    return it->get<std::string>();
}

}  // namespace

MessageRequest message_request(const Invocation &call) {
    MessageRequest req;
    req.message = arg_text(call, "message");
    req.title = arg_optional_text(call, "title");
    if (const auto kind = arg_optional_text(call, "kind")) {
        if (*kind == "info") {
            req.kind = MessageKind::Info;
        } else if (*kind == "warning") {
            req.kind = MessageKind::Warning;
        } else if (*kind == "error") {
            req.kind = MessageKind::Error;
        } else {
            throw argument_error(call, "kind", "expected \"info\", \"warning\" or \"error\"");
        }
    }
    // Both labels are checked whatever form "buttons" takes, so an empty okLabel fails even beside
    // an object of labels, which does not use it.
    auto ok_label = arg_optional_text(call, "okLabel");
    auto cancel_label = arg_optional_text(call, "cancelLabel");
    if ((ok_label && ok_label->empty()) || (cancel_label && cancel_label->empty())) {
        throw argument_error(call, ok_label && ok_label->empty() ? "okLabel" : "cancelLabel", "the label is empty");
    }
    // A custom label clears the standard flag even when its text equals the standard one, so a
    // page's own "Ok" is shown literally and not in the toolkit's translation.
    auto add = [&](ButtonRole role, std::optional<std::string> custom, const char *standard) {
        req.buttons.push_back({role, custom ? *custom : standard, !custom});
    };

    const auto it = call.args.find("buttons");
    if (it != call.args.end() && it->is_object()) {
        const auto ok = optional_label(call, *it, "ok");
        const auto no = optional_label(call, *it, "no");
        const auto cancel = optional_label(call, *it, "cancel");
        // The object form has an Ok button in any case; No and Cancel appear only when named.
        // {"no": "Discard"} gives "Ok" and "Discard".
        add(ButtonRole::Ok, ok, "Ok");
        if (no) add(ButtonRole::No, no, "No");
        if (cancel) add(ButtonRole::Cancel, cancel, "Cancel");
    } else if (it != call.args.end() && !it->is_null()) {
        if (!it->is_string()) throw argument_error(call, "buttons", "expected a button set or labels");
        const std::string set = it->get<std::string>();
        // okLabel and cancelLabel rename the affirmative and the declining button of a standard set.
        if (set == "Ok") {
            add(ButtonRole::Ok, ok_label, "Ok");
        } else if (set == "OkCancel") {
            add(ButtonRole::Ok, ok_label, "Ok");
            add(ButtonRole::Cancel, cancel_label, "Cancel");
        } else if (set == "YesNo") {
            add(ButtonRole::Yes, ok_label, "Yes");
            add(ButtonRole::No, cancel_label, "No");
        } else if (set == "YesNoCancel") {
            add(ButtonRole::Yes, ok_label, "Yes");
            // With three buttons cancelLabel belongs to Cancel and No keeps its standard text,
            // whereas in YesNo it renames No.
            add(ButtonRole::No, std::nullopt, "No");
            add(ButtonRole::Cancel, cancel_label, "Cancel");
        } else {
            throw argument_error(call, "buttons", "unknown button set \"" + set + "\"");
        }
    } else if (cancel_label) {
        add(ButtonRole::Ok, ok_label, "Ok");
        add(ButtonRole::Cancel, cancel_label, "Cancel");
    } else {
        add(ButtonRole::Ok, ok_label, "Ok");
    }
    // Every branch above has added a button or thrown, so front() is valid. Later matches
    // overwrite earlier ones, which ranks Cancel over No over the first button: YesNoCancel closes
    // as "Cancel", YesNo as "No", a lone Ok as "Ok".
    req.close_answer = req.buttons.front().label;
    for (ButtonRole declining : {ButtonRole::No, ButtonRole::Cancel}) {
        for (const auto &b : req.buttons) {
            if (b.role == declining) req.close_answer = b.label;
        }
    }
    return req;
}

FileDialogRequest file_dialog_request(const Invocation &call, bool save) {
    FileDialogRequest req;
    req.save = save;
    auto flag = [&](const char *key) {
        const auto it = call.args.find(key);
        if (it == call.args.end() || it->is_null()) return false;
        return arg_flag(call, key);
    };
    // A save leaves both flags false without reading them, even when the page sends them.
    if (!save) {
        req.directory = flag("directory");
        req.multiple = flag("multiple");
    }
    req.title = arg_optional_text(call, "title");
    req.default_path = arg_optional_text(call, "defaultPath");
    // The path is later handed to GTK as a C string, which would end at the NUL.
    if (req.default_path && req.default_path->find('\0') != std::string::npos) {
        throw argument_error(call, "defaultPath", "contains a NUL byte");
    }
    const auto it = call.args.find("filters");
    if (it == call.args.end() || it->is_null()) return req;
    if (!it->is_array() || it->size() > kFilterLimit)
        throw argument_error(call, "filters", "expected a list of filters");
    for (const auto &f : *it) {
        // The order matters: contains() must come before [], which on a const object is undefined
        // for a missing key.
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
            !f["extensions"].is_array() || f["extensions"].size() > kFilterLimit) {
            throw argument_error(call, "filters", "each filter needs a name and a list of extensions");
        }
        FileFilter filter{f["name"].get<std::string>(), {}};
        for (const auto &e : f["extensions"]) {
            if (!e.is_string()) throw argument_error(call, "filters", "an extension is not a text");
            const std::string ext = e.get<std::string>();
            // Matches every file but names no extension, so it adds nothing that granted_paths
            // could append.
            if (ext == "*") {
                filter.patterns.push_back("*");
                continue;
            }
            // The explicit length 7 keeps the NUL in the refused set; without it the literal would
            // end just before.
            if (ext.empty() || ext.size() > 64 || ext.find_first_of(std::string("/*?[]\\\0", 7)) != std::string::npos) {
                throw argument_error(call, "filters", "the extension \"" + ext + "\" is not usable");
            }
            filter.patterns.push_back(case_blind_glob(ext));
            filter.extensions.push_back(ext);
        }
        req.filters.push_back(std::move(filter));
    }
    return req;
}

// A dot counts only inside the last part and with something after it: "/a.b/notes" has no
// extension, "/a/.rc" has one. Saving "/a/notes" with the extensions "txt" and "md" yields
// "/a/notes", "/a/notes.txt" and "/a/notes.md".
std::vector<std::string> granted_paths(const FileDialogRequest &req, const std::string &path) {
    std::vector<std::string> out{path};
    const auto dot = path.rfind('.');
    const bool has_extension =
        dot != std::string::npos && dot + 1 < path.size() && path.find_first_of("/\\", dot) == std::string::npos;
    if (!req.save || has_extension) return out;
    for (const auto &f : req.filters)
        for (const auto &ext : f.extensions) out.push_back(path + "." + ext);
    return out;
}

nlohmann::ordered_json file_dialog_answer(const FileDialogRequest &req, const std::vector<std::string> &paths) {
    if (paths.empty()) return nullptr;
    // A multiple choice stays a list even with one path in it; only an empty choice becomes null.
    if (req.multiple) return paths;
    return paths.front();
}

}  // namespace vellicor::shell
