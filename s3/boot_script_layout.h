// BootScriptPrivateData, the 24-byte bookkeeping record of the S3 boot-script
// table that the modules recording script entries share, and the two facts
// of the table format this driver uses.
#pragma once

#include "uefi/base.h"

struct BOOT_SCRIPT_PRIVATE_DATA {
  UINT64 TableAddress;    // 0 while there is no table
  UINT32 TableLength;     // bytes used, never counting the terminate entry
  UINT16 TablePages;      // 4 KiB pages of the table area
  UINT8 InSmm;            // set in the SMRAM copy when it is filled from the other copy
  UINT8 AtRuntime;        // the boot-time script has been saved
  UINT32 BootTimeLength;  // table length plus the terminate entry, taken at runtime
  UINT8 SmmLocked;        // the table has been terminated and saved
  UINT8 Saving;           // 1 only in the copy held by the record's lock box
  UINT8 Reserved[2];
};
static_assert(sizeof(BOOT_SCRIPT_PRIVATE_DATA) == 24);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE_DATA, TableLength) == 8);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE_DATA, TablePages) == 0x0C);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE_DATA, InSmm) == 0x0E);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE_DATA, AtRuntime) == 0x0F);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE_DATA, BootTimeLength) == 0x10);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE_DATA, SmmLocked) == 0x14);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE_DATA, Saving) == 0x15);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE_DATA, Reserved) == 0x16);

// The table header keeps its 32-bit length at this byte offset.
constexpr UINTN BOOT_SCRIPT_TABLE_LENGTH_OFFSET = 5;
// The terminate entry: opcode 0x00FF as 16 bits, then the entry length 3.
constexpr UINT8 BOOT_SCRIPT_TERMINATE_ENTRY[] = {0xFF, 0x00, 0x03};
constexpr UINT32 BOOT_SCRIPT_TERMINATE_LENGTH = sizeof(BOOT_SCRIPT_TERMINATE_ENTRY);
static_assert(BOOT_SCRIPT_TERMINATE_LENGTH == 3);
