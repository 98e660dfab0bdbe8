// Not built yet: this slot returns EFI_SUCCESS and does nothing until its
// subsystem lands. (Placeholder; replaced by the subsystem's own file.)
#include "framework/library_hooks.h"

EFI_STATUS QelS3SaveLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
EFI_STATUS QelS3SaveLibDestructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
