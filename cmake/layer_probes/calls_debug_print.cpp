// Compiled as a memory-layer file that declares DebugPrint itself: the
// include directory cannot stop it, the layers' symbol check does.
#include "uefi/base.h"

void DebugPrint(UINT64 ErrorLevel, const CHAR8* Format, ...);

void ProbeReport(void) { DebugPrint(0, "probe"); }
