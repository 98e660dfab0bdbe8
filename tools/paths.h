// Where the built driver artefacts are.
#pragma once

#include <string>

namespace tools {
std::string HostedDriverPath();          // shipped settings
std::string HostedSettingsDriverPath();  // settings the engine may change
std::string ImagePath();                 // SmmReset.efi
}  // namespace tools
