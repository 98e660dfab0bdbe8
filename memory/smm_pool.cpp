// Pool allocation from SMRAM; release routed by address, so buffers that
// other modules allocated from boot services can be given back here too.
#include "memory/smm_pool.h"

#include "framework/memory_ops.h"
#include "framework/services.h"

VOID* AllocatePool(UINTN Size) {
  if (mSmst == NULL) {
    return NULL;  // not loaded into SMM: there is no pool to take from
  }
  VOID* Buffer = NULL;
  EFI_STATUS Status = mSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer);
  if (EfiError(Status)) {
    return NULL;
  }
  return Buffer;
}

VOID* AllocateZeroPool(UINTN Size) {
  VOID* Buffer = AllocatePool(Size);
  if (Buffer != NULL && Size != 0) {
    (void)ZeroMem(Buffer, Size);
  }
  return Buffer;
}

// Statuses are not looked at: a buffer that cannot be freed is only lost.
void FreePool(VOID* Buffer) {
  if (SmramContains(Buffer)) {
    if (mSmst != NULL) {
      (void)mSmst->SmmFreePool(Buffer);
    }
    return;
  }
  (void)mBootServices->FreePool(Buffer);
}

void FreeSmmPool(VOID* Buffer) {
  if (Buffer != NULL && mSmst != NULL) {
    (void)mSmst->SmmFreePool(Buffer);
  }
}
