/*
 * Prepares the process, reads the automation switch and enters the application, which never
 * returns.
 */
#include "app/run_app.h"
#include "app/start_up.h"

int main(int argc, char **argv) {
    vellicor::prepare_process();
    vellicor::RunOptions options;
    options.automation = vellicor::automation_requested(argc, argv);
    vellicor::run_app(options);
}
