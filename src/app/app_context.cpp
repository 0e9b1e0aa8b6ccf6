#include "app/app_context.h"

#include <stdexcept>

namespace vellicor {

shell::AppContext build_app_context(const shell::AssetCollection &assets) {
    shell::AppContext ctx;
    ctx.config = config::build_app_config();
    ctx.assets = std::make_unique<shell::AssetResolver>(assets, ctx.config.content_security_policy);
    if (!ctx.assets->find("/index.html")) throw std::logic_error("the embedded assets have no /index.html");
    ctx.permissions = config::build_permission_tables();
    return ctx;
}

}  // namespace vellicor
