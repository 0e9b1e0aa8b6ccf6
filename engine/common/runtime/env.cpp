/*
 * Reads switches from the process environment, treating an empty value as unset, and fixes the
 * repetition guard's answer at its first use.
 */
#include "runtime/env.h"

#include <cstdlib>

namespace auralith {

const char *env_str(const char *name) {
    if (!name) return nullptr;
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool env_flag(const char *name) {
    const char *value = env_str(name);
    return value && value[0] != '0';
}

bool repetition_guard_enabled() {
    static const bool enabled = !env_flag("AURALITH_NO_REPETITION_GUARD");
    return enabled;
}

}  // namespace auralith
