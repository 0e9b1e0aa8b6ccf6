#include <cstring>

#include "app/run_app.h"

namespace {

void bin_main(int argc, char **argv) {
    vellicor::RunOptions options;
#ifdef VELLICOR_TESTING
    // WebDriver starts the program with this switch; release builds know no such switch.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
#else
    (void)argc;
    (void)argv;
#endif
    vellicor::run_app(options);
}

}  // namespace

int main(int argc, char **argv) {
    vellicor::prepare_process();
    bin_main(argc, argv);
}
