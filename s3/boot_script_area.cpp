/*
 * Checks addresses and sizes by arithmetic and SMRAM range lookups, without reading the table
 * itself.
 */
#include "s3/boot_script_area.h"

#include "memory/smram_ranges.h"

BOOLEAN BootScriptAreaTouchesSmram(UINT64 Address, UINT64 Length) {
  return SmramOverlapsRange(Address, Length);
}

BOOLEAN BootScriptRecordInSmram(UINT64 Address) {
  return SmramContainsRange(reinterpret_cast<const VOID*>(static_cast<UINTN>(Address)),
                            sizeof(BOOT_SCRIPT_PRIVATE_DATA));
}

// Fields are read more than once, so Record must not change during the call; callers pass a
// private copy.
BOOLEAN BootScriptTableIsSound(const BOOT_SCRIPT_PRIVATE_DATA* Record, BOOLEAN CheckSmram) {
  if (Record->TableAddress == 0 || Record->TablePages == 0) {
    return FALSE;
  }
  // With one page, a TableLength of 4093 just fits: 4093 + 3 = 4096.
  UINT64 AreaSize = static_cast<UINT64>(Record->TablePages) * EFI_PAGE_SIZE;
  // In 64 bits: a length near 4 GiB must not wrap to a small end.
  if (static_cast<UINT64>(Record->TableLength) + BOOT_SCRIPT_TERMINATE_LENGTH > AreaSize) {
    return FALSE;
  }
  // Comparing the last byte, not the end, accepts an area finishing exactly at the top of the
  // address space.
  if (Record->TableAddress + (AreaSize - 1) < Record->TableAddress) {
    return FALSE;
  }
  if (CheckSmram && BootScriptAreaTouchesSmram(Record->TableAddress, AreaSize)) {
    return FALSE;
  }
  return TRUE;
}
