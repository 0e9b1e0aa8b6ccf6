/*
 * Builds scratch folders holding chosen file names and checks that has_gpu_render_node answers
 * true for a folder with renderD128 and false for a missing folder, a card alone or names that
 * merely resemble it.
 */
#include "shell/rendering.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Case {
    const char *name;
    std::vector<const char *> entries;  // files made in the folder; none: the folder is missing
    bool gpu;
};

TEST(RenderNode, FoundOnlyAsARenderDevice) {
    const Case cases[] = {
        {"missing", {}, false},
        {"card only", {"card0"}, false},
        {"render node", {"card0", "renderD128"}, true},
        {"similar name", {"render", "xrenderD128"}, false},
    };
    for (const Case &c : cases) {
        // The process id keeps test runs going on at the same time out of each other's folders.
        const fs::path dir = fs::temp_directory_path() / ("vl-dri-" + std::to_string(::getpid()) + "-" + c.name);
        fs::remove_all(dir);
        if (!c.entries.empty()) fs::create_directories(dir);
        for (const char *e : c.entries) std::ofstream(dir / e).put('\0');
        EXPECT_EQ(vellicor::shell::has_gpu_render_node(dir.string()), c.gpu) << c.name;
        fs::remove_all(dir);
    }
}

}  // namespace
