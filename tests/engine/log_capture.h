// Collects the engine's log lines for the duration of a test.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"

// The constructor installs the object as the log callback and the destructor sets the callback to
// null, not to the one before. Captures therefore must not nest: the inner one's end would leave
// the outer one without further lines.
class LogCapture {
public:
    LogCapture() { auralith::set_log_callback(&LogCapture::receive, this); }
    ~LogCapture() { auralith::set_log_callback(nullptr, nullptr); }
    // The callback holds this object's address, so a copy would never receive lines and its
    // destructor would cut off the original.
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Returns a copy made under the lock, so contains and joined can walk it while other threads
    // log.
    std::vector<std::pair<int, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(int level, const std::string &text) const {
        for (const auto &[l, t] : lines()) {
            if (l == level && t.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string joined() const {
        std::string all;
        for (const auto &[l, t] : lines()) all += std::to_string(l) + " " + t + "\n";
        return all;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void receive(int level, const char *text, void *self) {
        auto *capture = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> lock(capture->mutex_);
        capture->lines_.emplace_back(level, text);
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};
