// Constructor slot 8 has no work in this image; it keeps its place so the
// slots after it run in their usual order.
#include "framework/library_hooks.h"

EFI_STATUS EmptyConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
