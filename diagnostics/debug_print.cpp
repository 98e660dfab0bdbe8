// The debug-output dispatcher: one formatting per message, then every
// supported back-end whose filter lets the level through.
#include "diagnostics/debug_print.h"

#include <stdarg.h>

#include "diagnostics/debug_backend.h"
#include "diagnostics/print_format.h"
#include "framework/build_settings.h"
#include "framework/library_hooks.h"

constexpr UINTN DebugMessageBufferSize = 512;

EFI_STATUS DebugBackendConstructorPass(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (!DebugAnyBackendSupported(mDebugOutputBackends)) {
    return EFI_SUCCESS;
  }
  for (UINTN Index = 0; mDebugOutputBackends[Index] != nullptr; Index++) {
    const DebugOutputBackend* Backend = mDebugOutputBackends[Index];
    if (Backend->IsSupported()) {
      Backend->Constructor();
    }
  }
  return EFI_SUCCESS;
}

void DebugPrint(UINT64 Level, const CHAR8* Format, ...) {
  if (!BuildSettings.DebugPrintEnable) {
    return;
  }
  CHAR8 Buffer[DebugMessageBufferSize];
  // The debugger's buffered mode reads two bytes whatever the length; keep
  // the one past an empty text defined.
  Buffer[1] = 0;
  const PrintLimits Limits = {BuildSettings.MaxAsciiStringLength, BuildSettings.MaxUcs2StringLength};
  va_list Args;
  va_start(Args, Format);
  UINTN Length = FormatAscii(Buffer, sizeof(Buffer), Limits, Format, Args);
  va_end(Args);

  if (!DebugAnyBackendSupported(mDebugOutputBackends)) {
    return;
  }
  for (UINTN Index = 0; mDebugOutputBackends[Index] != nullptr; Index++) {
    const DebugOutputBackend* Backend = mDebugOutputBackends[Index];
    if (!Backend->IsSupported()) {
      continue;
    }
    // Fetched afresh per back-end, so one back-end's mask never affects another.
    UINT64 Filter = BuildSettings.DebugPrintFilter;
    (void)Backend->GetFilter(&Filter);
    if ((Level & Filter) != 0) {
      Backend->Print(Buffer, Length);
    }
  }
}
