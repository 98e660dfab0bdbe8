// The exported face of another SMM module that carries the lock-box store:
// built (with SMMRESET_LOCKBOX_MODULE) into a shared object together with
// the store's own sources, and opened once per scenario run, so each run
// gets a module with fresh globals. No library of the tools compiles it.
#if defined(SMMRESET_LOCKBOX_MODULE)

#include "framework/library_hooks.h"
#include "framework/services.h"
#include "s3/lock_box.h"

#define SMMRESET_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// As the module's SMST-location constructor would, then the store's
// constructor: registers the three notifications and installs or adopts
// the registry.
SMMRESET_MODULE_EXPORT EFI_STATUS SmmResetModuleLockBoxLoad(EFI_SMM_SYSTEM_TABLE2* Smst) {
  mSmst = Smst;
  return LockBoxConstructor(NULL, NULL);
}

SMMRESET_MODULE_EXPORT EFI_STATUS SmmResetModuleLockBoxSave(const EFI_GUID* Guid, VOID* Buffer, UINTN Length) {
  return LockBoxSave(Guid, Buffer, Length);
}

SMMRESET_MODULE_EXPORT EFI_STATUS SmmResetModuleLockBoxSetAttributes(const EFI_GUID* Guid, UINT64 Attributes) {
  return LockBoxSetAttributes(Guid, Attributes);
}

SMMRESET_MODULE_EXPORT EFI_STATUS SmmResetModuleLockBoxRestore(const EFI_GUID* Guid, VOID* Buffer, UINTN* Length) {
  return LockBoxRestore(Guid, Buffer, Length);
}

#endif  // SMMRESET_LOCKBOX_MODULE
