// Finds the SMM system table through the SMM base protocol.
#include "framework/library_hooks.h"
#include "framework/services.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"

// The boot services come from the argument: this runs before anything may
// rely on the stored tables being the ones of this call. When the SMM base
// protocol is absent (the image was not loaded by the SMM core), mSmst stays
// NULL and the module entry refuses to run.
EFI_STATUS SmstLocationConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  EFI_SMM_BASE2_PROTOCOL* SmmBase2 = NULL;
  EFI_STATUS Status = BootServices->LocateProtocol(&guids::SmmBase2Protocol, NULL,
                                                   reinterpret_cast<VOID**>(&SmmBase2));
  if (!EfiError(Status) && SmmBase2 != NULL) {
    (void)SmmBase2->GetSmstLocation(SmmBase2, &mSmst);  // a failure leaves mSmst NULL
  }
  return EFI_SUCCESS;
}
