// Debug text as a byte stream on a POST-code port, framed by two markers.
#include "diagnostics/debug_backend.h"
#include "diagnostics/width_access.h"
#include "framework/build_settings.h"

namespace {

constexpr UINT32 StreamStartMarker = 0x5F535452;  // "_STR", most significant byte first
constexpr UINT32 StreamEndMarker = 0x5F454E44;    // "_END"

BOOLEAN PortStreamIsSupported(void) { return BuildSettings.PortStreamOutputEnable; }

void PortStreamPrint(const CHAR8* Text, UINT64 Length) {
  UINT16 Port = BuildSettings.PortStreamPort;
  IoWriteByWidth(AccessWidth32, Port, &StreamStartMarker);
  for (UINT64 Index = 0; Index < Length; Index++) {
    IoWriteByWidth(AccessWidth8, Port, &Text[Index]);
  }
  IoWriteByWidth(AccessWidth32, Port, &StreamEndMarker);
}

}  // namespace

const DebugOutputBackend mPortStreamBackend = {
    PortStreamIsSupported,
    DebugBackendNoSetup,
    DebugBackendKeepFilter,
    PortStreamPrint,
};
