#pragma once
#include <map>
#include <string>

#include "ai/ai_state.h"
#include "lib/commands.h"

namespace vellicor {
void register_ai_commands(std::map<std::string, CommandHandler, std::less<>> &m);

// Where ai_chat_start runs its streams: the runtime's stream pool.
ai::SpawnTask chat_stream_spawner();
}  // namespace vellicor
