// Team-folder commands: the file work runs on the blocking pool so a slow network share never holds up
// the window.
#include "team/commands_team.h"

#include "shell/plugins/fs_scope.h"
#include "team/team_folder.h"

namespace vellicor {
namespace {

// Only a folder the user picked in the native dialog, or one below it, is a team root.
bool granted(const std::string &canonical) { return shell::shared_fs_scope().covers(canonical); }

}  // namespace

CommandRows team_commands() {
    using R = RunsOn;
    using F = FailureForm;
    return {
        command("team_dir_list", args(text("root"), text("rel")), R::BlockingPool, F::Text,
                [](shell::App &, shell::Invocation &call, const std::string &root, const std::string &rel) {
                    call.reply->resolve(team::team_dir_list(root, rel, granted));
                }),
        command("team_file_read", args(text("root"), text("rel")), R::BlockingPool, F::Text,
                [](shell::App &, shell::Invocation &call, const std::string &root, const std::string &rel) {
                    const auto text = team::team_file_read(root, rel, granted);
                    call.reply->resolve(text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr));
                }),
        command("team_file_create", args(text("root"), text("rel"), text("text")), R::BlockingPool, F::Text,
                [](shell::App &, shell::Invocation &call, const std::string &root, const std::string &rel,
                   const std::string &text) {
                    team::team_file_create(root, rel, text, granted);
                    call.reply->resolve(nullptr);
                }),
    };
}

}  // namespace vellicor
