#pragma once
// Test builds only: every seam the tests reach the program through, read once from the environment at
// start-up and handed to the builder's options, the managed states and the context as they are made.
// Production files read no test variable; they only use what arrives here.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/start_up.h"
#include "google/google_auth.h"
#include "shell/shell.h"
#include "speech/speech_state.h"

namespace vellicor {

struct TestSeams {
    shell::TestHooks shell;
    std::optional<std::string> extra_ca;       // a further trust anchor for the HTTP client
    std::optional<std::string> update_server;  // where the update host's port 443 goes
    std::optional<google::GoogleSettings> google;
    // Each set part replaces the built-in model's.
    std::optional<std::string> speech_file, speech_sha256, speech_url;
    std::optional<uint64_t> speech_bytes;
    std::optional<std::chrono::milliseconds> mic_start_wait;
    std::string engine_loads;           // gets the count of engine loads after each one
    std::optional<std::string> report;  // gets the start-up report once the setup hook has run
    bool context_fault = false;         // the context's building fails
    std::string http_scope;             // one more address pattern for every HTTP scope
};

TestSeams test_seams_from_environment();

void apply_test_seams(const TestSeams &seams, const StartUpParts &parts);

}  // namespace vellicor
