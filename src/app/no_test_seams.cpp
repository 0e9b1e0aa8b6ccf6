// Release builds: no seams, every part as built.
#include "app/start_up.h"

namespace vellicor {

void apply_start_up_seams(const StartUpParts &) {}

bool automation_requested(int, char **) { return false; }

}  // namespace vellicor
