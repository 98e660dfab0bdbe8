// Compiled as a memory-layer file: what the layer may use is in reach.
#include "diagnostics/assert_stop.h"
#include "framework/services.h"
#include "memory/heap_registry.h"
#include "uefi/base.h"

BOOLEAN ProbeStop(UINT32 Code) { return AssertStop(Code); }
