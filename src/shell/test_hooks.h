#pragma once
// Test builds only: what the shell and its plugins do instead of reaching the desktop, handed in once at
// start-up through the builder's options. Empty fields leave the real behaviour.
#ifdef VELLICOR_TESTING
#include <optional>
#include <string>
#include <vector>

namespace vellicor::shell {

struct TestHooks {
    std::optional<std::vector<std::string>> tray_libraries;  // the tray libraries to try instead (empty: none)
    std::string restart_log;     // a restart appends {"path", "args"} here instead of restarting
    std::string dialog_answers;  // a JSON list of scripted dialog answers, taken one per dialog
    std::string dialog_log;      // each dialog appends {"dialog", "args"} here
    std::string opener_log;      // each opener call appends its line here instead of launching
    std::string update_pubkey;   // the updater's key instead of the configured one
    std::string update_target;   // the file an update replaces instead of the program
};

}  // namespace vellicor::shell
#endif
