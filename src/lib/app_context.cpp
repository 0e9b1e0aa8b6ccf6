#include "lib/app_context.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vellicor {

shell::AppContext build_app_context(const shell::AssetCollection &assets) {
#ifdef VELLICOR_TESTING
    // Fault injection for the start-up tests.
    if (const char *fault = std::getenv("VELLICOR_TEST_FAULT"); fault && std::strcmp(fault, "context") == 0) {
        throw std::logic_error("injected fault while building the application context");
    }
#endif
    shell::AppContext ctx;
    ctx.config = config::build_app_config();
    ctx.assets = std::make_unique<shell::AssetResolver>(assets, ctx.config.content_security_policy);
    if (!ctx.assets->find("/index.html")) throw std::logic_error("the embedded assets have no /index.html");
    ctx.permissions = config::build_permission_tables();
#ifdef VELLICOR_TESTING
    // Lets the end-to-end tests reach their loopback server through the page's HTTP client.
    if (const char *extra = std::getenv("VELLICOR_TEST_HTTP_SCOPE"); extra && *extra) {
        for (auto &[id, scope] : ctx.permissions.command_scopes) scope.allow.emplace_back(extra);
    }
#endif
    return ctx;
}

}  // namespace vellicor
