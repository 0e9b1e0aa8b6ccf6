// The AURALITH_PERF_DEBUG figures: asked for, every line of the profile is logged at level 4; not asked
// for, none is.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

#include "auralith.h"
#include "env_guard.h"
#include "log_capture.h"

// Runs `run` with the figures asked for and expects each of `lines` among the debug lines, then again with
// them turned off and expects no debug line holding `marker`.
inline void expect_profile_only_when_asked(const std::function<void()> &run, std::initializer_list<const char *> lines,
                                           const char *marker) {
    EnvGuard env;
    env.set("AURALITH_PERF_DEBUG", "1");
    LogCapture log;
    run();
    for (const char *line : lines) EXPECT_TRUE(log.contains(AURALITH_LOG_DEBUG, line)) << line << "\n" << log.joined();
    env.set("AURALITH_PERF_DEBUG", "0");
    log.clear();
    run();
    EXPECT_FALSE(log.contains(AURALITH_LOG_DEBUG, marker)) << log.joined();
}
