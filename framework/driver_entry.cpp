// The image entry: revision check, constructors, the module entry behind a
// saved-context return, and the destructors when the entry failed.
#include "framework/driver_entry.h"

#include "framework/build_settings.h"
#include "framework/config_value.h"
#include "framework/library_hooks.h"
#include "framework/services.h"
#include "uefi/guids.h"
#include "uefi/protocols.h"

EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // The shipped value 0 skips this test. It comes before the constructors, so a refused start has
  // nothing to undo.
  if (BuildSettings.RequiredFirmwareRevision != 0 &&
      SystemTable->Hdr.Revision < BuildSettings.RequiredFirmwareRevision) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  // Has to come before the code below, which already calls through mBootServices.
  LibraryConstructorList(ImageHandle, SystemTable);

  if (BuildSettings.UnloadHandlerCount != 0) {
    EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = NULL;
    (void)mBootServices->HandleProtocol(ImageHandle, &guids::LoadedImageProtocol,
                                        reinterpret_cast<VOID**>(&LoadedImage));
    // LoadedImage starts as NULL and the HandleProtocol status is dropped, so this test alone
    // decides whether the record can be written.
    if (LoadedImage != NULL) {  // no loaded-image record: nothing to write into
      LoadedImage->Unload = DriverUnloadHandler;
    }
  }

  EFI_STATUS Status = ModuleEntryList(ImageHandle, SystemTable);
  // Only an error tears the libraries down; a success or a warning leaves them in place.
  // ConfigValueDestructor, for one, withdraws the ready-to-lock notification and closes the
  // address-change event, which would otherwise still point into an image that failed to start.
  if (EfiError(Status)) {
    LibraryDestructorList(ImageHandle, SystemTable);
  }
  // Stays after the entry and the destructors: once the flag is set, an SMM image without a
  // ready-to-lock notification of its own no longer falls back to the boot-services PCD instance.
  ConfigValueStartUpEnded();
  return Status;
}

// A failed constructor does not stop the ones after it, so later code must cope with what it left
// unset.
void LibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)RuntimeServicesTableConstructor(ImageHandle, SystemTable);
  (void)ServiceTablesConstructor(ImageHandle, SystemTable);
  (void)ConfigValueConstructor(ImageHandle, SystemTable);
  (void)SmstLocationConstructor(ImageHandle, SystemTable);
  (void)SmramRangesConstructor(ImageHandle, SystemTable);
  (void)LockBoxConstructor(ImageHandle, SystemTable);
  (void)SmbusConstructor(ImageHandle, SystemTable);
  (void)EmptyConstructor(ImageHandle, SystemTable);
  (void)BootScriptConstructor(ImageHandle, SystemTable);
  (void)QelS3SaveLibConstructor(ImageHandle, SystemTable);
  (void)PciExpressBaseConstructor(ImageHandle, SystemTable);
  (void)HobListConstructor(ImageHandle, SystemTable);
  (void)HeapRegistryConstructor(ImageHandle, SystemTable);
  (void)DebugBackendConstructorPass(ImageHandle, SystemTable);
}

// Exact reverse of the constructor order (slots 13, 10, 9, 6, 5, 3); the other eight constructors
// have no counterpart.
void LibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)HeapRegistryDestructor(ImageHandle, SystemTable);
  (void)QelS3SaveLibDestructor(ImageHandle, SystemTable);
  (void)BootScriptDestructor(ImageHandle, SystemTable);
  (void)LockBoxDestructor(ImageHandle, SystemTable);
  (void)SmramRangesDestructor(ImageHandle, SystemTable);
  (void)ConfigValueDestructor(ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI DriverUnloadHandler(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = EFI_SUCCESS;  // this module has no unload work of its own
  if (!EfiError(Status)) {
    // An unload handler receives only the image handle, so the system table comes from the global.
    LibraryDestructorList(ImageHandle, mSystemTable);
  }
  return Status;
}
