// The UEFI configuration table and the HOB list handed over by the earlier
// boot phase. The HOB list is that phase's input: a walk stops at a HOB too
// short to be one, instead of reading on from a length it cannot trust.
#pragma once

#include "uefi/hob.h"

// EFI_SUCCESS with *Table = the entry's VendorTable, or EFI_NOT_FOUND with NULL.
EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, VOID** Table);
// The HOB list, found once under EFI_HOB_LIST_GUID; NULL (and searched again
// next time) while the configuration table has no such entry.
VOID* LocateHobList(void);
// First GUID HOB named Name from Start on, Start itself included; NULL at the
// end HOB, at a HOB shorter than its own header, or when Start is NULL.
VOID* FindNextGuidHob(const EFI_GUID* Name, const VOID* Start);
VOID* FindGuidHob(const EFI_GUID* Name);
// The HOB that follows Hob (by Hob's length).
VOID* NextHob(const VOID* Hob);
// A HOB's type and length. Nothing keeps a HOB at an aligned address (the
// lengths before it are the earlier phase's), so both are read as unaligned
// values.
UINT16 HobType(const VOID* Hob);
UINT16 HobLength(const VOID* Hob);
