#pragma once
#include <map>
#include <string>

#include "lib/commands.h"

namespace vellicor {
void register_speech_commands(std::map<std::string, CommandHandler, std::less<>> &m);
}  // namespace vellicor
