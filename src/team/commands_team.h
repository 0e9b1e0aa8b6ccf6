/*
 * Declares the rows for listing, reading and creating team files.
 */
#pragma once
#include "core/command_row.h"

namespace vellicor {
CommandRows team_commands();
}
