/*
 * Formats each message into a 1024-byte stack buffer and hands it to the callback in a
 * process-wide slot, or to standard error when auralith_log finds the slot empty. log_fail goes
 * through auralith_log, while log_to_callback has no such fallback.
 */
#include "runtime/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>

namespace {

std::atomic<auralith_log_callback> g_callback{nullptr};
std::atomic<void *> g_user_data{nullptr};

// Returns false when no callback is installed.
bool deliver(auralith_log_callback callback, int level, const char *text) {
    if (!callback) return false;
    // Reported as delivered without a call, so installing it also stops the standard error
    // fallback.
    if (callback == &auralith_log_silent) return true;
    try {
        callback(level, text, g_user_data.load(std::memory_order_acquire));
    } catch (...) {
        std::fprintf(stderr, "auralith: log callback threw; message dropped: %s\n", text);
    }
    return true;
}

}  // namespace

namespace auralith {

void set_log_callback(auralith_log_callback callback, void *user_data) {
    // Stored before the callback, so a thread that loads the new callback also sees this user data
    // or later.
    g_user_data.store(user_data, std::memory_order_release);
    g_callback.store(callback, std::memory_order_release);
}

void log_to_callback(int level, const char *text) { deliver(g_callback.load(std::memory_order_acquire), level, text); }

auralith_status log_fail(auralith_status status, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Passed as an argument, since a percent sign in the finished text would otherwise be read as
    // a format.
    auralith_log(AURALITH_LOG_ERROR, "%s", line);
    return status;
}

}  // namespace auralith

extern "C" {

void auralith_log(int level, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format ? format : "", args);
    va_end(args);
    if (n < 0) line[0] = '\0';
    if (!deliver(g_callback.load(std::memory_order_acquire), level, line)) {
        std::fprintf(stderr, "%s\n", line);
    }
}

void auralith_log_silent(int, const char *, void *) {}

}  // extern "C"
