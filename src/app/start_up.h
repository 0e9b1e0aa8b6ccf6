#pragma once
// What start-up is about to build, handed to the build's seams before anything runs. A test build's
// (app/test_seams.cpp) point the parts at the tests' fixtures, as the environment names them; a release
// build's (app/no_test_seams.cpp) leave every part as built, so the release program holds no test code.
#include <functional>

#include "google/google_auth.h"
#include "shell/shell.h"
#include "speech/speech_state.h"

namespace vellicor {

struct StartUpParts {
    shell::ShellOptions &options;
    google::GoogleAuth &google;
    speech::SpeechState &speech;
    shell::SetupHook &setup;
    std::function<void(shell::AppContext &)> &finish_context;  // runs on the context thread
};

void apply_start_up_seams(const StartUpParts &parts);

// Whether the program was started for WebDriver ("--automation"): test builds only; release builds know
// no such switch.
bool automation_requested(int argc, char **argv);

}  // namespace vellicor
