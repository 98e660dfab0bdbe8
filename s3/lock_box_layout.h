// The shared in-memory formats of the lock-box store: the registry context
// that the SMM configuration table points at, and one record per box. Every
// SMM module that carries the store reads and appends through these layouts.
#pragma once

#include "uefi/base.h"

// "LOCKB_64" and "LOCKBOXD" read as 64-bit values.
constexpr UINT64 LOCK_BOX_REGISTRY_SIGNATURE = 0x34365F424B434F4Cull;
constexpr UINT64 LOCK_BOX_RECORD_SIGNATURE = 0x44584F424B434F4Cull;

struct LOCK_BOX_REGISTRY_CONTEXT {
  UINT64 Signature;
  UINT64 ListHeadAddress;  // LIST_ENTRY* of the records
};
static_assert(sizeof(LOCK_BOX_REGISTRY_CONTEXT) == 16);
static_assert(offsetof(LOCK_BOX_REGISTRY_CONTEXT, ListHeadAddress) == 8);

struct LOCK_BOX_RECORD {
  UINT64 Signature;
  EFI_GUID Guid;
  UINT64 Buffer;      // the caller's address at save time: target of an in-place restore
  UINT64 Length;      // never 0
  UINT64 Attributes;
  UINT64 SmramCopy;   // whole pages of SMRAM holding the data
  LIST_ENTRY Link;
};
static_assert(sizeof(LOCK_BOX_RECORD) == 72);
static_assert(offsetof(LOCK_BOX_RECORD, Guid) == 8);
static_assert(offsetof(LOCK_BOX_RECORD, Buffer) == 0x18);
static_assert(offsetof(LOCK_BOX_RECORD, Length) == 0x20);
static_assert(offsetof(LOCK_BOX_RECORD, Attributes) == 0x28);
static_assert(offsetof(LOCK_BOX_RECORD, SmramCopy) == 0x30);
static_assert(offsetof(LOCK_BOX_RECORD, Link) == 0x38);
