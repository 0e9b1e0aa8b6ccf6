#pragma once
// What the page asks of a native dialog, read and checked before any window is involved.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/invoke.h"

namespace vellicor::shell {

enum class MessageKind { Info, Warning, Error };
enum class ButtonRole { Ok, Yes, No, Cancel };

struct MessageButton {
    ButtonRole role;
    std::string label;  // what the button shows and what the dialog answers
    bool standard;      // a label of the toolkit's own ("Ok", "Cancel", "Yes", "No")
};

struct MessageRequest {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::Info;
    std::vector<MessageButton> buttons;  // in the order they are added
    std::string close_answer;            // when the dialog is closed without a button
};

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;    // glob patterns, "*.[vV][lL][dD][oO][cC]"
    std::vector<std::string> extensions;  // as the page named them, "*" left out
};

struct FileDialogRequest {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

// Throw ArgumentError naming the argument.
MessageRequest message_request(const Invocation &call);
FileDialogRequest file_dialog_request(const Invocation &call, bool save);

// The answer the page receives for the chosen paths: null, one path, or (multiple) a list.
nlohmann::ordered_json file_dialog_answer(const FileDialogRequest &req, const std::vector<std::string> &paths);

// The paths a chosen file grants: the path itself and, for a save whose name has no extension, the path
// with each filter's extension appended, which is where the page writes then.
std::vector<std::string> granted_paths(const FileDialogRequest &req, const std::string &path);

}  // namespace vellicor::shell
