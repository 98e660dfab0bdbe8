// The firmware's tables, kept for every library of the image, and the two
// constructors that fill them.
#include "framework/services.h"

#include "framework/library_hooks.h"

EFI_HANDLE mImageHandle = NULL;
EFI_SYSTEM_TABLE* mSystemTable = NULL;
EFI_BOOT_SERVICES* mBootServices = NULL;
EFI_RUNTIME_SERVICES* mRuntimeServices = NULL;
EFI_SMM_SYSTEM_TABLE2* mSmst = NULL;

EFI_STATUS RuntimeServicesTableConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  mRuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

EFI_STATUS ServiceTablesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  return EFI_SUCCESS;
}
