// The exception wall: no exception leaves the C interface.
#pragma once

#include <exception>
#include <new>

#include "auralith.h"

namespace auralith {

// Runs work and turns whatever it throws into a status. The bad_alloc handler must come first,
// because that type derives from std::exception and would otherwise be reported as a backend
// error. A status that work returns passes through unchanged.
template <class F>
auralith_status guarded(const char *name, F &&work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        auralith_log(AURALITH_LOG_ERROR, "%s: out of memory", name);
        return AURALITH_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception &e) {
        auralith_log(AURALITH_LOG_ERROR, "%s: caught backend exception: %s", name, e.what());
        return AURALITH_STATUS_BACKEND_ERROR;
    } catch (...) {
        auralith_log(AURALITH_LOG_ERROR, "%s: caught unknown backend exception", name);
        return AURALITH_STATUS_BACKEND_ERROR;
    }
}

}  // namespace auralith
