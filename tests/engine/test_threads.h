// Thread counts for the tests that compare one thread with many: never more
// than the processors this process may use (CI runs on two, or on a loaded machine).
#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/threads.h"

namespace engine_test {

// Eight, or the usable processors when fewer (at least 1).
inline int32_t many_threads() { return std::max<int32_t>(1, std::min<int32_t>(8, auralith::usable_processors())); }

}  // namespace engine_test
