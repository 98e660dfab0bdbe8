// Memory copy and zero, GUID compare and copy.
#pragma once

#include "uefi/base.h"

// Returns Destination. Overlapping ranges are copied as if through a
// temporary buffer; length 0 or Source == Destination return at once.
VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
// Returns Buffer.
VOID* ZeroMem(VOID* Buffer, UINTN Length);
// Equal when both 64-bit halves are equal.
BOOLEAN CompareGuid(const EFI_GUID* Guid1, const EFI_GUID* Guid2);
// Returns Destination.
EFI_GUID* CopyGuid(EFI_GUID* Destination, const EFI_GUID* Source);
