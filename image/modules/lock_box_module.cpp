// LockBoxModule.efi: another SMM module that shares the driver's lock boxes.
// It links the same store; its entry finds the SMST through the SMM base
// protocol, runs the store's constructor (which adopts the registry the
// first module installed, or installs it) and publishes its calls as
// LockBoxModuleProtocol in the SMM database.
#include "framework/library_hooks.h"
#include "framework/services.h"
#include "image/modules/lock_box_module_protocol.h"
#include "s3/lock_box.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"

static EFI_STATUS EFIAPI ModuleSave(const EFI_GUID* Guid, VOID* Buffer, UINTN Length) {
  return LockBoxSave(Guid, Buffer, Length);
}

static EFI_STATUS EFIAPI ModuleSetAttributes(const EFI_GUID* Guid, UINT64 Attributes) {
  return LockBoxSetAttributes(Guid, Attributes);
}

static EFI_STATUS EFIAPI ModuleRestore(const EFI_GUID* Guid, VOID* Buffer, UINTN* Length) {
  return LockBoxRestore(Guid, Buffer, Length);
}

static LockBoxModuleProtocol mLockBoxModuleProtocol = {ModuleSave, ModuleSetAttributes, ModuleRestore};
static EFI_HANDLE mLockBoxModuleHandle = NULL;

extern "C" EFI_STATUS EFIAPI LockBoxModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ServiceTablesConstructor(ImageHandle, SystemTable);
  EFI_SMM_BASE2_PROTOCOL* SmmBase2 = NULL;
  if (EfiError(mBootServices->LocateProtocol(&guids::SmmBase2Protocol, NULL, reinterpret_cast<VOID**>(&SmmBase2))) ||
      SmmBase2 == NULL) {
    return EFI_UNSUPPORTED;
  }
  (void)SmmBase2->GetSmstLocation(SmmBase2, &mSmst);  // a failure leaves mSmst NULL
  if (mSmst == NULL) {
    return EFI_UNSUPPORTED;
  }
  (void)LockBoxConstructor(ImageHandle, SystemTable);
  return mSmst->SmmInstallProtocolInterface(&mLockBoxModuleHandle, &LockBoxModuleProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mLockBoxModuleProtocol);
}
