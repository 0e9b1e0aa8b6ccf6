#pragma once

namespace vellicor {

struct RunOptions {
    bool automation = false;
};

// Takes the process from here to the end of its event loop; never returns.
[[noreturn]] void run_app(const RunOptions &options);

// Makes sure standard input, output and error are open and that SIGPIPE is ignored.
void prepare_process();

}  // namespace vellicor
