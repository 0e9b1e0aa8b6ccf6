#pragma once
#include "shell/asset_collection.h"
#include "shell/shell.h"

namespace vellicor {

// Configuration (the data of config/), embedded assets and permission tables, built once at start on the
// context thread.
shell::AppContext build_app_context(const shell::AssetCollection &assets);

}  // namespace vellicor
