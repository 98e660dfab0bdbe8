// The SMM lock-box store shared by every SMM module that carries it.
#pragma once

#include "uefi/base.h"

constexpr UINT64 LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE = 1u << 0;
constexpr UINT64 LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY = 1u << 1;

// Each fails with an error status, touching no list, when the image has no
// SMST or the lock-box registry is absent (EFI_OUT_OF_RESOURCES for a save,
// EFI_NOT_FOUND for the others, after the argument tests).
EFI_STATUS LockBoxSave(const EFI_GUID* Guid, VOID* Buffer, UINTN Length);
EFI_STATUS LockBoxSetAttributes(const EFI_GUID* Guid, UINT64 Attributes);
EFI_STATUS LockBoxRestore(const EFI_GUID* Guid, VOID* Buffer, UINTN* Length);

// The record of the box named Guid, or NULL (also with no registry).
struct LOCK_BOX_RECORD;
LOCK_BOX_RECORD* LockBoxFind(const EFI_GUID* Guid);
