// The main of a test program whose tests host web views in their own process: the tests run in a child under
// a temporary folder of their own, which goes once the child and every helper process it started have ended.
// WebKit's helpers still write into a window's data folder after its test has removed it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

int main(int argc, char **argv) {
    const TempDir scratch;
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    return run_in_child([&] {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    });
}
