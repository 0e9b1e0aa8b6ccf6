/*
 * Supplies the callbacks that stand in for dialogs, the opener and a restart, and a command that
 * closes a window. Their state lives in files: answers are taken from the front of a JSON list
 * that is rewritten after each one, and calls are appended to a log as JSON lines.
 */
#include "shell/plugins/scripted_hooks.h"

#include <glib.h>

#include <fstream>
#include <stdexcept>

#include "shell/plugins/atomic_file.h"
#include "shell/shell.h"

namespace vellicor::shell {
namespace {

// dump() without an indent escapes line breaks inside strings, so each entry stays on one line.
// The file is opened and closed per call, which flushes the line before the caller goes on.
void append_line(const std::string &file, const nlohmann::json &line) {
    std::ofstream out(file, std::ios::app);
    out << line.dump() << "\n";
}

}  // namespace

std::function<bool(App &, Invocation &)> test_commands() {
    return [](App &app, Invocation &call) {
        if (call.command != "plugin:test|request_close") return false;
        call.reply->resolve(nullptr);
        struct Request {
            App *app;
            std::string label;
        };
        // Closing waits until the main loop is idle, after this handler has returned. The window
        // is looked up again by label because it may be gone by then, and GLib frees the Request
        // when the source is removed.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                auto *r = static_cast<Request *>(data);
                if (Window *w = r->app->window(r->label)) w->close();
                return G_SOURCE_REMOVE;
            },
            new Request{&app, call.window}, +[](gpointer data) { delete static_cast<Request *>(data); });
        return true;
    };
}

std::optional<nlohmann::json> take_scripted_answer(const std::string &file, const std::string &dialog) {
    if (file.empty()) return std::nullopt;
    const auto text = read_file_bounded(file, 16 * 1024 * 1024);
    // A file that cannot be read counts as an empty list. Broken JSON parses to a discarded value,
    // which is no array and is refused below.
    auto queue = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json::array();
    if (!queue.is_array()) throw std::runtime_error("the scripted dialog answers are not a JSON list");
    if (queue.empty()) throw std::runtime_error("no scripted dialog answer is left for a " + dialog + " dialog");
    nlohmann::json entry = queue.front();
    queue.erase(queue.begin());
    // Written back before the entry is checked, so an entry for the wrong dialog is used up too.
    write_file_atomically(file, queue.dump(2));
    if (!entry.is_object() || entry.value("dialog", "") != dialog || !entry.contains("answer")) {
        throw std::runtime_error("the next scripted dialog answer is not for a " + dialog + " dialog: " + entry.dump());
    }
    return entry["answer"];
}

std::function<std::optional<nlohmann::json>(const std::string &, const nlohmann::json &)> scripted_dialogs(
    std::string answers, std::string log) {
    return [answers = std::move(answers), log = std::move(log)](const std::string &dialog, const nlohmann::json &args) {
        // Logged before an answer is taken, so a dialog that finds none still leaves its line.
        if (!log.empty()) append_line(log, {{"dialog", dialog}, {"args", args}});
        return take_scripted_answer(answers, dialog);
    };
}

std::function<void(const nlohmann::json &)> logged_opener(std::string log) {
    return [log = std::move(log)](const nlohmann::json &line) { append_line(log, line); };
}

std::function<void(const std::string &, const std::vector<std::string> &)> logged_restart(std::string log) {
    return [log = std::move(log)](const std::string &program, const std::vector<std::string> &args) {
        append_line(log, {{"path", program}, {"args", args}});
    };
}

}  // namespace vellicor::shell
