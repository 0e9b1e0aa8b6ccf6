/*
 * Looks through a device directory for a name starting with renderD; a directory that is missing
 * or cannot be read counts as none.
 */
#include "shell/rendering.h"

#include <filesystem>
#include <system_error>

namespace vellicor::shell {

bool has_gpu_render_node(const std::string &dri_dir) {
    std::error_code err;
    for (std::filesystem::directory_iterator it(dri_dir, err), end; !err && it != end; it.increment(err)) {
        if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
    }
    return false;
}

}  // namespace vellicor::shell
