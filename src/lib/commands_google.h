/*
 * Supplies the Google rows that command_rows() moves into its table.
 */
#pragma once
#include "lib/command_row.h"

namespace vellicor {
CommandRows google_commands();
}
