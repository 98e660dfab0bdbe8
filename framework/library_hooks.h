// The library constructors and destructors that start-up runs, by slot.
// Each subsystem defines its own; start-up (framework/driver_entry.cpp)
// calls them in this order and ignores every status.
#pragma once

#include "uefi/tables.h"

// Constructors, slots 1 to 14.
EFI_STATUS RuntimeServicesTableConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);  // 1
EFI_STATUS ServiceTablesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);         // 2
EFI_STATUS ConfigValueConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);           // 3
EFI_STATUS SmstLocationConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);          // 4
EFI_STATUS SmramRangesConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);           // 5
EFI_STATUS LockBoxConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);               // 6
EFI_STATUS SmbusConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);                 // 7
EFI_STATUS EmptyConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);                 // 8
EFI_STATUS BootScriptConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);            // 9
EFI_STATUS QelS3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);          // 10
EFI_STATUS PciExpressBaseConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);        // 11
EFI_STATUS HobListConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);               // 12
EFI_STATUS HeapRegistryConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);          // 13
EFI_STATUS DebugBackendConstructorPass(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);      // 14

// Destructors, slots 1 to 6. The heap registry, made last of them, goes
// first; it needs only the SMST and the boot services.
EFI_STATUS HeapRegistryDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);  // 1
EFI_STATUS QelS3SaveLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);  // 2
EFI_STATUS BootScriptDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);    // 3
EFI_STATUS LockBoxDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);       // 4
EFI_STATUS SmramRangesDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);   // 5
EFI_STATUS ConfigValueDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);   // 6
