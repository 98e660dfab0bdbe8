// Where the built driver artefacts are.
#include "tools/platform/paths.h"

#include <cstdlib>

namespace tools {
namespace {
std::string FromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
}  // namespace

std::string HostedDriverPath() { return FromEnv("SMMRESET_HOSTED", SMMRESET_HOSTED_PATH); }
std::string HostedSettingsDriverPath() {
  return FromEnv("SMMRESET_HOSTED_SETTINGS", SMMRESET_HOSTED_SETTINGS_PATH);
}
std::string ImagePath() { return FromEnv("SMMRESET_IMAGE", SMMRESET_IMAGE_PATH); }
std::string FfsPath() { return FromEnv("SMMRESET_FFS", SMMRESET_FFS_PATH); }
std::string VolumePath() { return FromEnv("SMMRESET_VOLUME", SMMRESET_VOLUME_PATH); }
std::string LockBoxVolumePath() { return FromEnv("SMMRESET_LOCK_BOX_VOLUME", SMMRESET_LOCK_BOX_VOLUME_PATH); }
std::string SmiResetVolumePath() { return FromEnv("SMMRESET_SMI_RESET_VOLUME", SMMRESET_SMI_RESET_VOLUME_PATH); }
std::string TwoModulesVolumePath() {
  return FromEnv("SMMRESET_TWO_MODULES_VOLUME", SMMRESET_TWO_MODULES_VOLUME_PATH);
}
std::string SwSmiResetModulePath(bool image) {
  return image ? SMMRESET_SW_SMI_RESET_IMAGE_PATH : SMMRESET_SW_SMI_RESET_HOSTED_PATH;
}
}  // namespace tools
