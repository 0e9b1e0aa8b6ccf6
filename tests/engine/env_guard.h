// Environment variables set for one case and restored after it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Each change first records the variable's current value, and the destructor replays the records
// newest first, so a name changed twice ends at the value it had before the first change.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;
    void set(const char *name, const char *value) {
        remember(name);
        setenv(name, value, 1);
    }
    void unset(const char *name) {
        remember(name);
        unsetenv(name);
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    void remember(const char *name) {
        const char *old = std::getenv(name);
        // Copied because a later setenv may invalidate getenv's pointer; nullopt marks a name that
        // was unset, distinct from one set to an empty string.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
