#pragma once
// The Google integration's build settings, as the page needs them for the sign-in and Drive.
#include <nlohmann/json.hpp>
#include <string>

namespace vellicor::google {

struct GoogleSettings {
    std::string client_id;  // empty: Google Drive is not offered
    std::string client_secret;
    std::string auth_endpoint, token_endpoint, revoke_endpoint, files_endpoint, upload_endpoint;
};

GoogleSettings build_settings(const std::string &client_id, const std::string &client_secret,
                              const std::string &auth_base, const std::string &oauth_base,
                              const std::string &apis_base);

// The build's settings.
GoogleSettings current_settings();

nlohmann::ordered_json settings_json(const GoogleSettings &s);

}  // namespace vellicor::google
