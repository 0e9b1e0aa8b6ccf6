// The engine's single logger and its process-wide callback slot.
#pragma once

#include "auralith.h"

namespace auralith {

// Nothing in the application fills the slot; tests and embedders may.
void set_log_callback(auralith_log_callback callback, void *user_data);

// Delivers an already formatted line to the callback only; with no callback
// installed the line is dropped. Only for the backend registry's refusal
// notices, which arrive before anyone could install a callback; every other
// line goes through auralith_log, which falls back to standard error.
void log_to_callback(int level, const char *text);

// Logs the formatted line at level 3 and returns the status: every refusal
// is one error line and its status.
auralith_status log_fail(auralith_status status, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace auralith
