// Compiled as a memory-layer file: DebugPrint sits above memory.
#include "diagnostics/debug_print.h"
