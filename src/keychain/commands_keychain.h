#pragma once
#include "core/command_row.h"

namespace vellicor {
// The secrets the settings keep in the desktop's Secret Service (the AI providers' keys).
CommandRows keychain_commands();
}  // namespace vellicor
