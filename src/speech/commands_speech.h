/*
 * Declares the function that hands out the table of dictation commands.
 */
#pragma once
#include "core/command_row.h"

namespace vellicor {
CommandRows speech_commands();
}
