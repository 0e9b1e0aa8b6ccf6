#pragma once
// The shell's plugins, in the order the program registers them. Each is known to the page by its name,
// which prefixes its commands on the command channel ("plugin:store|…").
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace vellicor::shell {

inline const std::vector<std::string> kPluginOrder = {"store", "dialog",  "fs",      "persisted-scope", "opener",
                                                      "http",  "updater", "process", "global-shortcut"};

std::unique_ptr<Plugin> make_plugin(const std::string &name);

}  // namespace vellicor::shell
