// The face another SMM module that carries the lock-box store publishes in
// the SMM protocol database, so that other code (the simulator's lock-box
// steps) can call its copy of the store as SMM code would call a protocol.
#pragma once

#include "uefi/base.h"

// {FEC3FE83-D3FF-45F9-9878-763D173E5439}
inline constexpr EFI_GUID LockBoxModuleProtocolGuid = {0xFEC3FE83, 0xD3FF, 0x45F9, {0x98, 0x78, 0x76, 0x3D, 0x17, 0x3E, 0x54, 0x39}};

struct LockBoxModuleProtocol {
  EFI_STATUS(EFIAPI* Save)(const EFI_GUID* Guid, VOID* Buffer, UINTN Length);
  EFI_STATUS(EFIAPI* SetAttributes)(const EFI_GUID* Guid, UINT64 Attributes);
  EFI_STATUS(EFIAPI* Restore)(const EFI_GUID* Guid, VOID* Buffer, UINTN* Length);
};
static_assert(sizeof(LockBoxModuleProtocol) == 24);
