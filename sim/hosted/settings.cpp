// The settings table of the hosted test variant: the shipped values,
// constant-initialised, which the engine may overwrite before entry.
#include "framework/build_settings.h"
#include "sim/hosted/hosted_ops.h"

#if defined(SMMRESET_SETTINGS_OVERRIDABLE)
constinit BuildSettingsTable mBuildSettings = ShippedBuildSettings;

extern "C" __attribute__((visibility("default"))) BuildSettingsTable* SmmResetHostedSettings(void) {
  return &mBuildSettings;
}
#endif
