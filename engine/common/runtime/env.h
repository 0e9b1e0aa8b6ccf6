// Environment switches of the engine.
#pragma once

namespace auralith {

// The value, or null when the variable is unset or empty.
const char *env_str(const char *name);

// Set, not empty and not beginning with '0'.
bool env_flag(const char *name);

// Off when AURALITH_NO_REPETITION_GUARD is on; read once per process.
bool repetition_guard_enabled();

}  // namespace auralith
