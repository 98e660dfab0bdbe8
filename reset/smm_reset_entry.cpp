// The module entry: publishes SmmResetProtocol in the SMM protocol database.
#include "framework/driver_entry.h"
#include "framework/services.h"
#include "reset/smm_reset_protocol.h"
#include "uefi/guids.h"

static SmmResetProtocol mSmmResetProtocol = {ResetSystem};
static EFI_HANDLE mSmmResetHandle = NULL;

EFI_STATUS SmmResetModuleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (mSmst == NULL) {
    return EFI_UNSUPPORTED;  // not loaded into SMM: there is no database to publish in
  }
  return mSmst->SmmInstallProtocolInterface(&mSmmResetHandle, &guids::SmmResetProtocol,
                                            EFI_NATIVE_INTERFACE, &mSmmResetProtocol);
}
