// Configuration-table lookup and the GUID-HOB walk.
#include "memory/hob_list.h"

#include "framework/library_hooks.h"
#include "framework/memory_ops.h"
#include "framework/services.h"
#include "uefi/guids.h"

namespace {

VOID* mHobList = NULL;  // 0 until found; never changes once found

}  // namespace

EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, VOID** Table) {
  *Table = NULL;
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE& Entry = mSystemTable->ConfigurationTable[Index];
    if (CompareGuid(&Entry.VendorGuid, Guid)) {
      *Table = Entry.VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID* LocateHobList(void) {
  if (mHobList != NULL) {
    return mHobList;
  }
  (void)FindConfigurationTable(&guids::HobList, &mHobList);  // NULL when absent
  return mHobList;
}

typedef UINT16 __attribute__((aligned(1), may_alias)) HobUnalignedUint16;

UINT16 HobType(const VOID* Hob) {
  return static_cast<const HobUnalignedUint16*>(Hob)[offsetof(EFI_HOB_GENERIC_HEADER, HobType) / 2];
}

UINT16 HobLength(const VOID* Hob) {
  return static_cast<const HobUnalignedUint16*>(Hob)[offsetof(EFI_HOB_GENERIC_HEADER, HobLength) / 2];
}

VOID* NextHob(const VOID* Hob) {
  return const_cast<UINT8*>(static_cast<const UINT8*>(Hob) + HobLength(Hob));
}

// A length below the generic header (0 above all) would never move the walk
// on, or would step into the middle of this HOB: it ends the list. A GUID HOB
// too short to carry its name is stepped over without reading the name.
VOID* FindNextGuidHob(const EFI_GUID* Name, const VOID* Start) {
  const VOID* Hob = Start;
  while (Hob != NULL) {
    const UINT16 Type = HobType(Hob);
    const UINT16 Length = HobLength(Hob);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return NULL;
    }
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    // The name is compared as two unaligned 64-bit halves.
    const auto* HobName = reinterpret_cast<const EFI_GUID*>(static_cast<const UINT8*>(Hob) +
                                                            offsetof(EFI_HOB_GUID_TYPE, Name));
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(HobName, Name)) {
      return const_cast<VOID*>(Hob);
    }
    Hob = NextHob(Hob);
  }
  return NULL;
}

VOID* FindGuidHob(const EFI_GUID* Name) { return FindNextGuidHob(Name, LocateHobList()); }

EFI_STATUS HobListConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  (void)LocateHobList();
  return EFI_SUCCESS;
}
