// The back-end table and the operations back-ends share.
#include "diagnostics/debug_backend.h"

// Supplies the list whose order decides which back-end is probed, set up and printed to first;
// loops stop only at the null entry, so it must stay last.
const DebugOutputBackend* const mDebugOutputBackends[] = {
    &mPortStreamBackend,
    &mDebuggerBackend,
    &mSerialBackend,
    nullptr,
};

void DebugBackendNoSetup(void) {}

BOOLEAN DebugBackendKeepFilter(UINT64*) { return FALSE; }

BOOLEAN DebugAnyBackendSupported(const DebugOutputBackend* const* Table) {
  BOOLEAN Any = FALSE;
  for (UINTN Index = 0; Table[Index] != nullptr; Index++) {
    if (Table[Index]->IsSupported()) {
      Any = TRUE;
    }
  }
  return Any;
}
