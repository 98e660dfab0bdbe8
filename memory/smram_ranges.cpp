// A copy of the platform's SMRAM descriptors, taken once at start-up, so a
// buffer can be told to lie in SMRAM without asking the platform again.
#include "memory/smram_ranges.h"

#include "framework/library_hooks.h"
#include "framework/services.h"
#include "memory/smm_pool.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"

namespace {

constexpr UINTN SmramDescriptorSize = sizeof(EFI_SMRAM_DESCRIPTOR);

// Set by the constructor, read-only afterwards. The count is 0 until the
// array has been filled, and never covers more than the array holds.
EFI_SMRAM_DESCRIPTOR* mSmramRanges = NULL;
UINT64 mSmramRangeCount = 0;

}  // namespace

BOOLEAN SmramContains(const VOID* Buffer) {
  UINT64 Address = reinterpret_cast<UINTN>(Buffer);
  for (UINT64 Index = 0; Index < mSmramRangeCount; Index++) {
    const EFI_SMRAM_DESCRIPTOR& Range = mSmramRanges[Index];
    if (Range.CpuStart <= Address && Address < Range.CpuStart + Range.PhysicalSize) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN SmramContainsRange(const VOID* Buffer, UINT64 Length) {
  UINT64 First = reinterpret_cast<UINTN>(Buffer);
  UINT64 Last = First + (Length == 0 ? 0 : Length - 1);
  if (Last < First) {
    return FALSE;
  }
  for (UINT64 Index = 0; Index < mSmramRangeCount; Index++) {
    const EFI_SMRAM_DESCRIPTOR& Range = mSmramRanges[Index];
    if (Range.PhysicalSize == 0 || First < Range.CpuStart) {
      continue;
    }
    if (Last - Range.CpuStart < Range.PhysicalSize) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN SmramOverlapsRange(UINT64 Address, UINT64 Length) {
  if (Length == 0) {
    return FALSE;
  }
  UINT64 Last = Address + (Length - 1);
  if (Last < Address || mSmramRangeCount == 0) {
    return TRUE;  // no real area wraps; with no map known, nothing is known to lie outside
  }
  for (UINT64 Index = 0; Index < mSmramRangeCount; Index++) {
    const EFI_SMRAM_DESCRIPTOR& Range = mSmramRanges[Index];
    if (Range.PhysicalSize == 0) {
      continue;
    }
    UINT64 RangeLast = Range.CpuStart + (Range.PhysicalSize - 1);
    if (RangeLast < Range.CpuStart) {
      RangeLast = ~static_cast<UINT64>(0);  // a range reaching the top of memory
    }
    if (Range.CpuStart <= Last && Address <= RangeLast) {
      return TRUE;
    }
  }
  return FALSE;
}

// The first call only asks how many bytes the descriptors need. The cache is
// filled only from a call that succeeded, and only as far as the array we
// allocated reaches, whatever size the platform reports back.
EFI_STATUS SmramRangesConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_SMM_ACCESS2_PROTOCOL* Access = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&guids::SmmAccess2Protocol, NULL,
                                                    reinterpret_cast<VOID**>(&Access));
  if (EfiError(Status) || Access == NULL) {
    return EFI_SUCCESS;  // no access protocol: every buffer goes to boot services
  }
  UINTN Size = 0;
  (void)Access->GetCapabilities(Access, &Size, NULL);  // reports the size only
  UINTN Allocated = Size;
  mSmramRanges = static_cast<EFI_SMRAM_DESCRIPTOR*>(AllocatePool(Allocated));
  if (mSmramRanges == NULL) {
    return EFI_SUCCESS;
  }
  Status = Access->GetCapabilities(Access, &Size, mSmramRanges);
  if (EfiError(Status)) {
    return EFI_SUCCESS;  // the array is kept (the destructor frees it) but not trusted
  }
  if (Size > Allocated) {
    Size = Allocated;
  }
  mSmramRangeCount = Size / SmramDescriptorSize;
  return EFI_SUCCESS;
}

// The array came from AllocatePool, so it goes back to the SMST: routing it
// by address would send it to boot services whenever the cache is empty (a
// platform with no descriptors, or a filling call that failed). The count
// and the address are left as they are: nothing reads the array again.
EFI_STATUS SmramRangesDestructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  FreeSmmPool(mSmramRanges);
  return EFI_SUCCESS;
}
