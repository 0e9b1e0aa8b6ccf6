/*
 * Supplies the speech rows, the last group command_rows() collects.
 */
#pragma once
#include "lib/command_row.h"

namespace vellicor {
CommandRows speech_commands();
}
