// Start-up and shutdown of the image.
#pragma once

#include "uefi/tables.h"

// The image's entry, called once by the SMM core. Exported from the hosted
// shared object so the engine can find it; the PE entry of the image.
extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Run the fourteen constructors, or the six destructors, in their fixed
// order; every status is ignored.
void LibraryConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
void LibraryDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Sets the entry status to EFI_LOAD_ERROR, runs the module entry and returns
// the status ExitDriver recorded.
EFI_STATUS ModuleEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Records Status as the module entry's result (a success always, an error
// only while no success is recorded) and returns to the module-entry list.
[[noreturn]] void ExitDriver(EFI_STATUS Status);

// Unload handler: runs the destructors when the module's own unload work
// (none) succeeds; returns that status.
EFI_STATUS EFIAPI DriverUnloadHandler(EFI_HANDLE ImageHandle);

// The module entry of this image (reset/): installs SmmResetProtocol.
EFI_STATUS SmmResetModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
