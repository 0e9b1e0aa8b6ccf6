#pragma once
// Where the model comes from and what it must hash to: settings of the build (config/build-settings.json).
#include "vellicor_build_settings.h"

namespace vellicor::speech {

inline constexpr const char *kModelHost = VELLICOR_SPEECH_MODEL_HOST;
inline constexpr const char *kModelOrganisation = VELLICOR_SPEECH_MODEL_ORG;
inline constexpr const char *kModelRevision = VELLICOR_SPEECH_MODEL_REVISION;
inline constexpr const char *kModelSha256 = VELLICOR_SPEECH_MODEL_SHA256;

}  // namespace vellicor::speech
