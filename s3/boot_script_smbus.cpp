// The SMBus host-controller lookup of the boot-script library. Nothing else
// in the driver reads the pointer; the status reports whether it was found.
#include "framework/library_hooks.h"
#include "framework/services.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"

namespace {

EFI_SMBUS_HC_PROTOCOL* mSmbusHc = NULL;

}  // namespace

EFI_STATUS SmbusConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  return mBootServices->LocateProtocol(&guids::SmbusHcProtocol, NULL,
                                       reinterpret_cast<VOID**>(&mSmbusHc));
}
