// SMM pool allocation with release routed by address.
#pragma once

#include "uefi/base.h"

VOID* AllocatePool(UINTN Size);      // NULL on failure (and with no SMST)
VOID* AllocateZeroPool(UINTN Size);  // NULL on failure; nothing written then
// SMRAM buffers go back to the SMST, every other buffer to boot services.
void FreePool(VOID* Buffer);
BOOLEAN SmramContains(const VOID* Buffer);
// Gives a buffer of AllocatePool back to the SMST whatever the SMRAM cache
// holds: with an empty cache FreePool would send it to boot services.
void FreeSmmPool(VOID* Buffer);
