/*
 * Builds the Google integration's credentials and endpoint URLs from build-time macros and turns
 * them into JSON.
 */
#include "google/google_settings.h"

#include "vellicor_build_settings.h"

namespace vellicor::google {

GoogleSettings build_settings(const std::string &client_id, const std::string &client_secret,
                              const std::string &auth_base, const std::string &oauth_base,
                              const std::string &apis_base) {
    return {client_id,
            client_secret,
            auth_base + "/o/oauth2/v2/auth",
            oauth_base + "/token",
            oauth_base + "/revoke",
            apis_base + "/drive/v3/files",
            apis_base + "/upload/drive/v3/files"};
}

GoogleSettings current_settings() {
    return build_settings(
        VELLICOR_GOOGLE_CLIENT_ID, VELLICOR_GOOGLE_CLIENT_SECRET, std::string("https://") + VELLICOR_GOOGLE_AUTH_HOST,
        std::string("https://") + VELLICOR_GOOGLE_OAUTH_HOST, std::string("https://") + VELLICOR_GOOGLE_APIS_HOST);
}

// ordered_json keeps the keys in the order written here.
nlohmann::ordered_json settings_json(const GoogleSettings &s) {
    return {{"clientId", s.client_id},
            {"clientSecret", s.client_secret},
            {"authEndpoint", s.auth_endpoint},
            {"tokenEndpoint", s.token_endpoint},
            {"revokeEndpoint", s.revoke_endpoint},
            {"filesEndpoint", s.files_endpoint},
            {"uploadEndpoint", s.upload_endpoint}};
}

}  // namespace vellicor::google
