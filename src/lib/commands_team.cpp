// Team-folder commands: arguments are read on the calling thread, the file work runs on the blocking pool
// so a slow network share never holds up the window.
#include "lib/commands_team.h"

#include "lib/pools.h"
#include "shell/plugins/fs_scope.h"
#include "team/team_folder.h"

namespace vellicor {
namespace {

// Only a folder the user picked in the native dialog, or one below it, is a team root.
bool granted(const std::string &canonical) { return shell::shared_fs_scope().covers(canonical); }

}  // namespace

void register_team_commands(std::map<std::string, CommandHandler, std::less<>> &m) {
    m["team_dir_list"] = [](shell::App &, shell::Invocation &call) {
        std::string root = shell::arg_text(call, "root");
        std::string rel = shell::arg_text(call, "rel");
        on_blocking_pool(call, [root = std::move(root), rel = std::move(rel)](shell::Invocation &call) {
            call.reply->resolve(team::team_dir_list(root, rel, granted));
        });
    };
    m["team_file_read"] = [](shell::App &, shell::Invocation &call) {
        std::string root = shell::arg_text(call, "root");
        std::string rel = shell::arg_text(call, "rel");
        on_blocking_pool(call, [root = std::move(root), rel = std::move(rel)](shell::Invocation &call) {
            const auto text = team::team_file_read(root, rel, granted);
            if (text) {
                call.reply->resolve(*text);
            } else {
                call.reply->resolve(nullptr);
            }
        });
    };
    m["team_file_create"] = [](shell::App &, shell::Invocation &call) {
        std::string root = shell::arg_text(call, "root");
        std::string rel = shell::arg_text(call, "rel");
        std::string text = shell::arg_text(call, "text");
        on_blocking_pool(
            call, [root = std::move(root), rel = std::move(rel), text = std::move(text)](shell::Invocation &call) {
                team::team_file_create(root, rel, text, granted);
                call.reply->resolve(nullptr);
            });
    };
}

}  // namespace vellicor
