// "dialog": native message, open and save dialogs. They never block the main loop: each answers its call
// from its "response" signal. A path the user picks becomes reachable for the file plugin.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include "shell/plugins/dialog_options.h"
#include "shell/plugins/fs_scope.h"
#include "shell/plugins/plugin_set.h"

namespace vellicor::shell {
namespace {

// Null when the calling window is gone or has no GTK window yet; GTK then shows the dialog without
// a parent.
GtkWindow *parent_of(App &app, const Invocation &call) {
    Window *w = app.window(call.window);
    return w && w->gtk_window() ? GTK_WINDOW(w->gtk_window()) : nullptr;
}

// Underscores in the page's labels are text, not mnemonics.
std::string literal_label(const std::string &label) {
    // gtk_dialog_add_button reads an underscore as the mark of a mnemonic and a doubled one as a
    // plain underscore, so "save_as" is passed as "save__as".
    std::string out;
    for (char c : label) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// Looks the text up in GTK's own message catalogue, so it follows the user's language. The answer
// to the page is unaffected: it comes from the button's label, such as "Ok".
std::string standard_label(ButtonRole role) {
    const char *mnemonic = role == ButtonRole::Ok    ? "_OK"
                           : role == ButtonRole::Yes ? "_Yes"
                           : role == ButtonRole::No  ? "_No"
                                                     : "_Cancel";
    return g_dgettext("gtk30", mnemonic);
}

// One distinct response per role. show_message uses it to add the buttons and again to find the
// pressed one, so two roles sharing a value would mix up their answers.
GtkResponseType response_of(ButtonRole role) {
    switch (role) {
        case ButtonRole::Ok:
            return GTK_RESPONSE_OK;
        case ButtonRole::Yes:
            return GTK_RESPONSE_YES;
        case ButtonRole::No:
            return GTK_RESPONSE_NO;
        case ButtonRole::Cancel:
            return GTK_RESPONSE_CANCEL;
    }
    return GTK_RESPONSE_NONE;
}

// Lives on the heap from show_message until the signal's closure is released, whose notifier
// deletes it.
struct PendingMessage {
    MessageRequest req;
    std::shared_ptr<Reply> reply;
};

// Returns as soon as the dialog is on screen; the reply is resolved later from the main loop.
void show_message(GtkWindow *parent, MessageRequest req, std::shared_ptr<Reply> reply) {
    const GtkMessageType type = req.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : req.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                   : GTK_MESSAGE_INFO;
    // The message goes through "%s" because the function takes a printf format, and a percent sign
    // in the page's text would otherwise be read as a directive.
    GtkWidget *dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                               GTK_BUTTONS_NONE, "%s", req.message.c_str());
    if (req.title) gtk_window_set_title(GTK_WINDOW(dialog), req.title->c_str());
    for (const auto &b : req.buttons) {
        const std::string label = b.standard ? standard_label(b.role) : literal_label(b.label);
        gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response_of(b.role));
    }
    // Enter picks the first button, which message_request makes the affirmative one. This has to
    // read req before the next statement moves it away.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), response_of(req.buttons.front().role));
    auto *pending = new PendingMessage{std::move(req), std::move(reply)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog *d, gint response, gpointer data) {
            auto *p = static_cast<PendingMessage *>(data);
            // Closing the window or pressing Escape gives a response that need not belong to a
            // button, so close_answer stands unless one matches.
            std::string answer = p->req.close_answer;
            for (const auto &b : p->req.buttons) {
                if (response_of(b.role) == response) answer = b.label;
            }
            // Sent before the dialog is destroyed, so the picked label reaches the reply ahead of
            // the close_answer that the notifier below sends as well.
            p->reply->resolve(answer);
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending,
        +[](gpointer data, GClosure *) {
            // Also reached when the parent window goes first: that counts as closing the dialog.
            auto *p = static_cast<PendingMessage *>(data);
            // Runs when the closure is released, after a response or without one, and is the only
            // place that frees the pending data.
            p->reply->resolve(p->req.close_answer);
            delete p;
        },
        GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

// Grants what was picked (a folder with everything below it), then answers.
void grant_and_answer(FileDialogRequest req, std::vector<std::string> paths, std::shared_ptr<Reply> reply) {
    // Runs on a worker because stat may wait on a slow disk. The job owns its request and paths,
    // since the dialog and its handler are gone by then.
    Runtime::shared().spawn_blocking([req = std::move(req), paths = std::move(paths), reply](const AbortFlag &) {
        try {
            for (const auto &p : paths) {
                // The empty test comes first because front() on an empty string is undefined. The
                // throw reaches the page as a rejection through the catch below.
                if (p.empty() || p.front() != '/')
                    throw std::runtime_error("the dialog answered a path that is not absolute");
                struct stat st {};
                // stat follows links, so a link to a folder counts as a folder. When it fails, as
                // for a save to a new name, the path is treated as a file.
                const bool folder = req.directory || (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
                if (folder) {
                    shared_fs_scope().grant(p, true);
                    continue;
                }
                // For a save without an extension this covers the names with each filter's
                // extension too.
                for (const auto &granted : granted_paths(req, p)) shared_fs_scope().grant(granted, false);
            }
            // Answers only after the grants, so the page can use a path as soon as it has it. A
            // cancelled dialog arrives with no paths, skips the loop and answers null.
            reply->resolve(file_dialog_answer(req, paths));
        } catch (const std::exception &e) {
            reply->reject(failure_payload(e));
        }
    });
}

// Unlike PendingMessage it is freed by the response handler itself, which takes it into a
// unique_ptr.
struct PendingFile {
    FileDialogRequest req;
    std::shared_ptr<Reply> reply;
};

// The native chooser is not a widget and no container owns it: the reference from its creation
// keeps it alive until the response handler drops it.
void show_file_dialog(GtkWindow *parent, FileDialogRequest req, std::shared_ptr<Reply> reply) {
    const GtkFileChooserAction action = req.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative *native =
        gtk_file_chooser_native_new(req.title ? req.title->c_str() : nullptr, parent, action, nullptr, nullptr);
    GtkFileChooser *chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, req.multiple ? TRUE : FALSE);
    if (req.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto &f : req.filters) {
        GtkFileFilter *filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto &p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    // Without a folder of the page's own the dialog starts at home, never in the program's working folder.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    if (req.default_path && !req.default_path->empty()) {
        const std::string &path = *req.default_path;
        gchar *base = g_path_get_basename(path.c_str());
        gchar *folder = g_path_get_dirname(path.c_str());
        const bool absolute = g_path_is_absolute(path.c_str());
        // A default path that is an existing folder is opened itself; otherwise its last part
        // would be taken for a file name.
        if (absolute && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else {
            // For "/a/docs/x.txt" the dialog starts in "/a/docs" if that exists. A relative
            // "x.txt" leaves it at home, and a save still suggests the name.
            if (absolute && g_file_test(folder, G_FILE_TEST_IS_DIR))
                gtk_file_chooser_set_current_folder(chooser, folder);
            if (req.save) {
                // A save suggests the name as text because the file need not exist; an open can
                // only preselect one that does.
                gtk_file_chooser_set_current_name(chooser, base);
            } else if (absolute && g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
                gtk_file_chooser_set_filename(chooser, path.c_str());
            }
        }
        g_free(base);
        g_free(folder);
    }
    // Everything read from req, the C strings included, must be used above this move.
    auto *pending = new PendingFile{std::move(req), std::move(reply)};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog *dialog, gint response, gpointer data) {
                         std::unique_ptr<PendingFile> p(static_cast<PendingFile *>(data));
                         std::vector<std::string> paths;
                         // Any other response leaves the list empty, which the page receives as
                         // null.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList *files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                             // The caller owns both the names and the list, so each string is
                             // freed once copied, then the list.
                             for (GSList *it = files; it; it = it->next) {
                                 paths.emplace_back(static_cast<char *>(it->data));
                                 g_free(it->data);
                             }
                             g_slist_free(files);
                         }
                         g_object_unref(dialog);
                         grant_and_answer(std::move(p->req), std::move(paths), std::move(p->reply));
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// The dialog hook's answer stands in for the user, checked as a real choice would be.
bool answer_from_hook(const TestHooks &hooks, const std::string &dialog, const Invocation &call,
                      const MessageRequest *message, const FileDialogRequest *file) {
    // False means that no scripted answer exists and the real dialog must be shown. Exactly one of
    // message and file is set; file is used without a test once message is null.
    if (!hooks.dialog) return false;
    const auto answer = hooks.dialog(dialog, call.args);
    if (!answer) return false;
    if (message) {
        for (const auto &b : message->buttons) {
            if (answer->is_string() && answer->get<std::string>() == b.label) {
                call.reply->resolve(*answer);
                return true;
            }
        }
        // Null stands for closing the dialog without a button.
        if (answer->is_null()) {
            call.reply->resolve(message->close_answer);
            return true;
        }
        throw std::runtime_error("the scripted answer " + answer->dump() + " is not a button of this dialog");
    }
    std::vector<std::string> paths;
    // One path fits any file dialog, a list only one that allows several, and null means
    // cancelled.
    if (answer->is_string()) {
        paths.push_back(answer->get<std::string>());
    } else if (answer->is_array() && file->multiple) {
        for (const auto &p : *answer) {
            if (!p.is_string()) throw std::runtime_error("a scripted path is not a text");
            paths.push_back(p.get<std::string>());
        }
    } else if (!answer->is_null()) {
        throw std::runtime_error("the scripted answer " + answer->dump() + " does not fit this dialog");
    }
    // Takes the same way as a real choice, so scripted paths must be absolute and are granted too.
    grant_and_answer(*file, std::move(paths), call.reply);
    return true;
}

class DialogPlugin : public Plugin {
public:
    std::string name() const override { return "dialog"; }
    void init(App &, const nlohmann::json &) override {}

    // True means the call has been taken over, even though its reply may come much later; false
    // means the command is not one of this plugin's. Bad arguments throw before any dialog or hook
    // is reached.
    bool handle(App &app, const std::string &command, Invocation &call) override {
        if (command == "message") {
            MessageRequest req = message_request(call);
            if (answer_from_hook(app.test_hooks(), "message", call, &req, nullptr)) return true;
            show_message(parent_of(app, call), std::move(req), call.reply);
            return true;
        }
        if (command == "open" || command == "save") {
            FileDialogRequest req = file_dialog_request(call, command == "save");
            // The hook must see req before the next call moves it into the dialog.
            if (answer_from_hook(app.test_hooks(), command, call, nullptr, &req)) return true;
            show_file_dialog(parent_of(app, call), std::move(req), call.reply);
            return true;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace vellicor::shell
