// The SMM lock-box store shared by every SMM module that carries it.
#pragma once

#include "uefi/base.h"

constexpr UINT64 LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE = 1u << 0;
constexpr UINT64 LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY = 1u << 1;

EFI_STATUS LockBoxSave(const EFI_GUID* Guid, VOID* Buffer, UINTN Length);
EFI_STATUS LockBoxSetAttributes(const EFI_GUID* Guid, UINT64 Attributes);
EFI_STATUS LockBoxRestore(const EFI_GUID* Guid, VOID* Buffer, UINTN* Length);
