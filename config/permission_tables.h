#pragma once
// The resolved permission sets: which shell commands each window may call, and the URL scopes of the
// HTTP client and the opener.
#include <map>
#include <string>
#include <vector>

namespace vellicor::config {

struct Grant {
    std::vector<std::string> windows;  // window-label patterns
    int scope = 0;                     // command scope id, 0 for none
};

struct UrlScope {
    std::vector<std::string> allow;  // URL patterns; "*" matches any run of characters
    std::vector<std::string> deny;
};

struct PermissionTables {
    std::map<std::string, Grant> commands;  // "plugin:app|version" → grant
    std::map<int, UrlScope> command_scopes;
    std::map<std::string, UrlScope> global_scopes;  // by plugin name
};

const std::string &google_oauth_host();
const std::string &google_apis_host();

PermissionTables build_permission_tables();

}  // namespace vellicor::config
