// QelS3SaveLib: the record all modules share for the S3-save table, and the
// hand-off of that table to SMM at ready-to-boot.
#pragma once

#include "uefi/protocols.h"

// Shared by address through S3SavePrivateDataAddress.
struct QelS3LibPrivateData {
  UINT8 BootScriptLocked;  // 1 once the DXE-SMM ready-to-lock protocol was seen
  UINT8 TableClosed;       // 1 once the table was sent to SMM and freed
  UINT8 Reserved[6];
  UINT64 TableAddress;     // set by the modules that fill the table; 0 while none
};
static_assert(sizeof(QelS3LibPrivateData) == 16);
static_assert(offsetof(QelS3LibPrivateData, TableClosed) == 1);
static_assert(offsetof(QelS3LibPrivateData, TableAddress) == 8);

// The part of the S3-save table this library reads or writes.
struct S3SaveTableHeader {
  UINT32 Signature;  // "AS3T"
  UINT8 OwnedByFillers[0x1C];
  UINT64 BoundaryOffset;  // of the 32-bit boundary marker
  UINT64 CloseOffset;     // where the 16-bit closing value goes
};
static_assert(offsetof(S3SaveTableHeader, BoundaryOffset) == 0x20);
static_assert(offsetof(S3SaveTableHeader, CloseOffset) == 0x28);

constexpr UINT32 S3SaveTableSignature = 0x54335341u;  // "AS3T"
constexpr UINT32 S3SaveTableBoundary = 0x01558844u;
constexpr UINT16 S3SaveTableClose = 0xFFFF;

// The message to the SMM handler of the S3-save table.
struct S3SaveCommunicateBuffer {
  EFI_SMM_COMMUNICATE_HEADER Header;
  UINT32 Command;
  UINT32 Reserved;
  UINT64 PrivateData;  // address of QelS3LibPrivateData
};
static_assert(sizeof(S3SaveCommunicateBuffer) == 40);
static_assert(offsetof(S3SaveCommunicateBuffer, Command) == 0x18);
static_assert(offsetof(S3SaveCommunicateBuffer, Reserved) == 0x1C);
static_assert(offsetof(S3SaveCommunicateBuffer, PrivateData) == 0x20);

// The offsets in the header may place the marker and the closing value at
// any byte.
typedef UINT32 __attribute__((aligned(1), may_alias)) S3SaveUnalignedUint32;
typedef UINT16 __attribute__((aligned(1), may_alias)) S3SaveUnalignedUint16;

constexpr UINT64 S3SaveMessageLength = 16;
constexpr UINT32 S3SaveCommandCloseTable = 1;

// The record in use, created or adopted; NULL until the constructor succeeds.
extern QelS3LibPrivateData* mQelS3LibPrivateData;

VOID EFIAPI QelS3SaveBootScriptLockCallBack(EFI_EVENT Event, VOID* Context);
VOID EFIAPI QelS3SaveCloseTableCallBack(EFI_EVENT Event, VOID* Context);
// 0 when the table in the record is sound, 7 when it is not.
UINT32 QelS3TableCheck(void);
// FALSE (outputs untouched) when the MMIO configuration MSR is not enabled.
BOOLEAN GetMmioConfigBase(UINT64* Base, UINT32* Size);
