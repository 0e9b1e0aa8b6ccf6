/*
 * Supplies the quick window's rows, the first group command_rows() collects.
 */
#pragma once
#include "core/command_row.h"

namespace vellicor {
CommandRows quick_commands();
}
