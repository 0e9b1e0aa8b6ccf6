#pragma once
#include "ai/ai_state.h"
#include "core/command_row.h"

namespace vellicor {
// The AI chat and the model list.
CommandRows ai_commands();

// Where ai_chat_start runs its streams: the runtime's stream pool.
ai::SpawnTask chat_stream_spawner();
}  // namespace vellicor
