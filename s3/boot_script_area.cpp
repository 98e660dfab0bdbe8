#include "s3/boot_script_area.h"

#include "memory/smm_pool.h"

// The SMRAM cache answers for single addresses, so the area is probed at its
// first byte and at every page boundary inside it. SMRAM ranges start on page
// boundaries, so any range that overlaps the area holds one of those probes.
BOOLEAN BootScriptAreaTouchesSmram(UINT64 Address, UINT64 Length) {
  if (Length == 0) {
    return FALSE;
  }
  UINT64 Last = Address + (Length - 1);
  if (Last < Address) {
    return TRUE;  // an area that wraps cannot be a real one
  }
  if (SmramContains(reinterpret_cast<const VOID*>(static_cast<UINTN>(Address)))) {
    return TRUE;
  }
  UINT64 Probe = (Address & ~static_cast<UINT64>(EFI_PAGE_SIZE - 1)) + EFI_PAGE_SIZE;
  for (; Probe > Address && Probe <= Last; Probe += EFI_PAGE_SIZE) {
    if (SmramContains(reinterpret_cast<const VOID*>(static_cast<UINTN>(Probe)))) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN BootScriptTableIsSound(const BOOT_SCRIPT_PRIVATE_DATA* Record, BOOLEAN CheckSmram) {
  if (Record->TableAddress == 0 || Record->TablePages == 0) {
    return FALSE;
  }
  UINT64 AreaSize = static_cast<UINT64>(Record->TablePages) * EFI_PAGE_SIZE;
  // In 64 bits: a length near 4 GiB must not wrap to a small end.
  if (static_cast<UINT64>(Record->TableLength) + BOOT_SCRIPT_TERMINATE_LENGTH > AreaSize) {
    return FALSE;
  }
  if (Record->TableAddress + (AreaSize - 1) < Record->TableAddress) {
    return FALSE;
  }
  if (CheckSmram && BootScriptAreaTouchesSmram(Record->TableAddress, AreaSize)) {
    return FALSE;
  }
  return TRUE;
}
