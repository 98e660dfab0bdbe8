// Build-time settings: constants of the image. The shipped values live here
// and nowhere else; an image variant (image/variants.cmake) is built with
// some of them changed. A hosted test variant of the driver (built with
// SMMRESET_SETTINGS_OVERRIDABLE) reads the same names from a table the
// engine may change before the driver starts; an image always has constants.
#pragma once

#include "uefi/base.h"

struct BuildSettingsTable {
  UINT32 RequiredFirmwareRevision;  // lowest system-table revision; 0 disables the test
  UINT8 UnloadHandlerCount;         // nonzero installs the unload handler
  UINT16 PortStreamPort;            // I/O port of the POST-port stream back-end
  BOOLEAN AssertStopEnable;         // AssertStop raises an error stop
  UINT32 MaxAsciiStringLength;      // longest 8-bit string the formatter reads; 0: no limit
  UINT32 MaxUcs2StringLength;       // longest 16-bit string the formatter reads; 0: no limit
  UINT64 PciExpressBaseAddress;     // base of the PCI Express configuration window
  BOOLEAN DebugPrintEnable;         // master switch of DebugPrint
  UINT64 DebugPrintFilter;          // default level mask of every back-end
  BOOLEAN DebuggerOutputEnable;     // the debugger back-end may be used
  BOOLEAN PortStreamOutputEnable;   // the POST-port stream back-end is supported
  BOOLEAN DebuggerOutputForce;      // debugger back-end supported without the DR2 test
  BOOLEAN SerialOutputEnable;       // the serial back-end may be used
  UINT64 SerialBaseAddress;         // below 0x10000 an I/O port, else a memory address
  BOOLEAN SerialModemStatusCheck;   // the serial back-end requires the modem-status test
};

inline constexpr BuildSettingsTable ShippedBuildSettings = {
    .RequiredFirmwareRevision = 0,
    .UnloadHandlerCount = 0,
    .PortStreamPort = 0x0080,
    .AssertStopEnable = TRUE,
    .MaxAsciiStringLength = 1000000,
    .MaxUcs2StringLength = 1000000,
    .PciExpressBaseAddress = 0xF8000000ull,
    .DebugPrintEnable = FALSE,
    .DebugPrintFilter = 0x100401000A300408ull,
    .DebuggerOutputEnable = TRUE,
    .PortStreamOutputEnable = FALSE,
    .DebuggerOutputForce = FALSE,
    .SerialOutputEnable = FALSE,
    .SerialBaseAddress = 0x3F8,
    .SerialModemStatusCheck = TRUE,
};

#if defined(SMMRESET_IMAGE_VARIANT_SETTINGS)
// An image variant (SMMRESET_IMAGE_VARIANTS, image/variants.cmake): the
// shipped values with the variant's changes, still constants of its image.
constexpr BuildSettingsTable ImageVariantSettings() {
  BuildSettingsTable Settings = ShippedBuildSettings;
  SMMRESET_IMAGE_VARIANT_SETTINGS(Settings)
  return Settings;
}
inline constexpr BuildSettingsTable ImageBuildSettings = ImageVariantSettings();
#else
inline constexpr const BuildSettingsTable& ImageBuildSettings = ShippedBuildSettings;
#endif

#if defined(SMMRESET_SETTINGS_OVERRIDABLE)
// Defined by the hosted backend (sim/hosted/), constant-initialised with the
// shipped values; the hosted engine may overwrite it before entry.
extern BuildSettingsTable mBuildSettings;
#define BuildSettings mBuildSettings
#else
inline constexpr const BuildSettingsTable& BuildSettings = ImageBuildSettings;
#endif
