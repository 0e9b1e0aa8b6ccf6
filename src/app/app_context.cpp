/*
 * Builds the context the shell starts from: the configuration comes first because the asset
 * resolver takes its content security policy, and a missing /index.html stops the build with an
 * exception.
 */
#include "app/app_context.h"

#include <stdexcept>

#include "vellicor_config_data.h"

namespace vellicor {

shell::AppContext build_app_context(const shell::AssetCollection &assets) {
    shell::AppContext ctx;
    ctx.config = config_data::app_config();
    ctx.assets = std::make_unique<shell::AssetResolver>(assets, ctx.config.content_security_policy);
    if (!ctx.assets->find("/index.html")) throw std::logic_error("the embedded assets have no /index.html");
    ctx.permissions = config_data::permission_tables();
    return ctx;
}

}  // namespace vellicor
