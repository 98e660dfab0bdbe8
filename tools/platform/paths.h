// Where the built driver artefacts are.
#pragma once

#include <string>

namespace tools {
std::string HostedDriverPath();          // shipped settings
std::string HostedSettingsDriverPath();  // settings the engine may change
std::string ImagePath();                 // SmmReset.efi
std::string FfsPath();                   // SmmReset.ffs
std::string VolumePath();                // Platform.fv
std::string TwoModulesVolumePath();      // TwoModules.fv
std::string LockBoxVolumePath();         // LockBox.fv
std::string SmiResetVolumePath();        // SmiReset.fv
// The SMM module that resets on a software SMI: its image, or its hosted form.
std::string SwSmiResetModulePath(bool image);
}  // namespace tools
