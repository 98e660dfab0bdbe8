// The UEFI and PI protocol interfaces the driver calls or publishes.
#pragma once

#include "uefi/tables.h"

// Gives the driver and the firmware one agreed binary picture of the interfaces they share. Apart
// from the loaded-image record, which is mostly data, a protocol here is a block of function
// pointers: a caller obtains its address by GUID through the protocol services in the system
// tables, then calls through the members, passing the same pointer back as This where the
// signature has one. Context and descriptor structures travel through those calls as arguments.
// The two sides are built separately, so member order and width are the contract, and the
// static_asserts stop the build when an edit would shift a checked slot.
struct EFI_LOADED_IMAGE_PROTOCOL {
  // Four bytes of padding follow, because the handle after it needs 8-byte alignment: 4 + 4 puts
  // ParentHandle at 8.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID* FilePath;
  VOID* Reserved;
  // Counts bytes, not characters: a CHAR16 option string of 10 units, terminator included, gives
  // 20. Padding after it brings LoadOptions to 0x38.
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  // The two memory types are 4 bytes each and share one 8-byte slot, at 0x50 and 0x54, so Unload
  // lands on 0x58 without padding.
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 0x10);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 0x50);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 0x54);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58);
constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

// Declared ahead because the function types below take a pointer to the structure, while the
// structure itself is built from those function types.
struct EFI_SMM_BASE2_PROTOCOL;
using EFI_SMM_INSIDE_OUT2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                BOOLEAN* InSmram);
using EFI_SMM_GET_SMST_LOCATION2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                       EFI_SMM_SYSTEM_TABLE2** Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  // The answer arrives through InSmram and the return value only reports whether the query worked,
  // so test the status before reading the BOOLEAN.
  EFI_SMM_INSIDE_OUT2 InSmm;
  // Hands back the address of the SMM system table rather than a copy, hence the double pointer.
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
static_assert(offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8);

// PCD protocol: token numbers are natural-width unsigned integers.
using EFI_PCD_GET8 = UINT8(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber);
using EFI_PCD_GET16 = UINT16(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber);
using EFI_PCD_GET32 = UINT32(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber);
using EFI_PCD_GET64 = UINT64(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber);
using EFI_PCD_GET_POINTER = VOID*(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber);
using EFI_PCD_GET_BOOLEAN = BOOLEAN(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber);
using EFI_PCD_GET_SIZE = UINTN(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber);
using EFI_PCD_SET8 = EFI_STATUS(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
using EFI_PCD_SET16 = EFI_STATUS(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
using EFI_PCD_SET32 = EFI_STATUS(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
using EFI_PCD_SET64 = EFI_STATUS(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
using EFI_PCD_SET_POINTER = EFI_STATUS(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                UINTN* SizeOfValue, VOID* Buffer);
using EFI_PCD_SET_BOOLEAN = EFI_STATUS(EFIAPI*)(const EFI_GUID* Guid, UINTN TokenNumber,
                                                BOOLEAN Value);
// These services take no This pointer; a token is named by its GUID together with its number. The
// getters return the value itself and no status, so a returned 0 cannot be told apart from a
// failed read, while the setters do report a status. The accessor must match the width of the
// token.
struct EFI_PCD_PROTOCOL {
  EFI_UNUSED_SERVICE SetSku;
  EFI_PCD_GET8 Get8;
  EFI_PCD_GET16 Get16;
  EFI_PCD_GET32 Get32;
  EFI_PCD_GET64 Get64;
  // Yields an address instead of a value; GetSize tells how many bytes may be read there.
  EFI_PCD_GET_POINTER GetPtr;
  EFI_PCD_GET_BOOLEAN GetBool;
  EFI_PCD_GET_SIZE GetSize;
  EFI_PCD_SET8 Set8;
  EFI_PCD_SET16 Set16;
  EFI_PCD_SET32 Set32;
  EFI_PCD_SET64 Set64;
  // The size goes in by pointer so that the service can write it back; pass a variable, not a
  // shared constant.
  EFI_PCD_SET_POINTER SetPtr;
  EFI_PCD_SET_BOOLEAN SetBool;
  EFI_UNUSED_SERVICE CallbackOnSet;
  EFI_UNUSED_SERVICE CancelCallback;
  EFI_UNUSED_SERVICE GetNextToken;
  EFI_UNUSED_SERVICE GetNextTokenSpace;
};
// Eighteen pointer-sized members make 18 * 8 = 144. SetBool has thirteen members before it, so it
// sits at 13 * 8 = 104, which is 0x68.
static_assert(sizeof(EFI_PCD_PROTOCOL) == 144);
static_assert(offsetof(EFI_PCD_PROTOCOL, Get64) == 0x20);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetBool) == 0x30);
static_assert(offsetof(EFI_PCD_PROTOCOL, Set8) == 0x40);
static_assert(offsetof(EFI_PCD_PROTOCOL, Set64) == 0x58);
static_assert(offsetof(EFI_PCD_PROTOCOL, SetBool) == 0x68);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetNextTokenSpace) == 0x88);

// One contiguous SMRAM region, its start given both as a physical address and as the address the
// processor uses. The end is exclusive: a start of 0x1000 with a size of 0x2000 covers addresses
// up to 0x2FFF.
struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 0x10);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 0x18);
// The region states are single bits that combine in RegionState, so test them with a mask, not
// with equality: closed, locked and cacheable together read 0x2 + 0x4 + 0x8 = 0xE.
constexpr UINT64 EFI_SMRAM_OPEN = 0x1;
constexpr UINT64 EFI_SMRAM_CLOSED = 0x2;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x4;
constexpr UINT64 EFI_CACHEABLE = 0x8;
constexpr UINT64 EFI_ALLOCATED = 0x10;

struct EFI_SMM_ACCESS2_PROTOCOL;
using EFI_SMM_OPEN2 = EFI_STATUS(EFIAPI*)(EFI_SMM_ACCESS2_PROTOCOL* This);
using EFI_SMM_CLOSE2 = EFI_STATUS(EFIAPI*)(EFI_SMM_ACCESS2_PROTOCOL* This);
using EFI_SMM_LOCK2 = EFI_STATUS(EFIAPI*)(EFI_SMM_ACCESS2_PROTOCOL* This);
using EFI_SMM_CAPABILITIES2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_ACCESS2_PROTOCOL* This,
                                                  UINTN* SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR* SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  // SmramMapSize is in bytes and works both ways: the caller passes the room it has and gets back
  // the size of the map. Three descriptors need 3 * 32 = 96 bytes.
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  // The two one-byte flags fill 0x20 and 0x21; six bytes of tail padding then round the structure
  // up to 40.
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 40);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 0x18);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 0x20);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 0x21);

// The fixed UINT32 base keeps the enum at 4 bytes whatever the compiler would choose.
// EfiMaximumSleepType comes out as 6 and is a bound, not a state to register for.
enum EFI_SLEEP_TYPE : UINT32 { SxS0 = 0, SxS1, SxS2, SxS3, SxS4, SxS5, EfiMaximumSleepType };
enum EFI_SLEEP_PHASE : UINT32 { SxEntry = 0, SxExit = 1, EfiMaximumPhase = 2 };
struct EFI_SMM_SX_REGISTER_CONTEXT {
  EFI_SLEEP_TYPE Type;
  EFI_SLEEP_PHASE Phase;
};
static_assert(sizeof(EFI_SMM_SX_REGISTER_CONTEXT) == 8);
static_assert(offsetof(EFI_SMM_SX_REGISTER_CONTEXT, Phase) == 4);

// Handler of a child dispatch (the S3-entry dispatch).
using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle,
                                                         const VOID* Context, VOID* CommBuffer,
                                                         UINTN* CommBufferSize);
struct EFI_SMM_SX_DISPATCH2_PROTOCOL;
using EFI_SMM_SX_REGISTER2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 const EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext,
                                                 EFI_HANDLE* DispatchHandle);
using EFI_SMM_SX_UNREGISTER2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                                   EFI_HANDLE DispatchHandle);
// Register stores a handle through its last argument, and UnRegister accepts nothing else to
// identify the handler, so a caller that may need to withdraw must keep it.
struct EFI_SMM_SX_DISPATCH2_PROTOCOL {
  EFI_SMM_SX_REGISTER2 Register;
  EFI_SMM_SX_UNREGISTER2 UnRegister;
};
static_assert(sizeof(EFI_SMM_SX_DISPATCH2_PROTOCOL) == 16);

// Software SMIs: a handler runs when its command value is written to the
// software-SMI command port. (UINTN)-1 as the value asks the dispatcher to
// choose a free one and write it back into the context.
struct EFI_SMM_SW_REGISTER_CONTEXT {
  UINTN SwSmiInputValue;
};
static_assert(sizeof(EFI_SMM_SW_REGISTER_CONTEXT) == 8);

// What a software-SMI handler receives as its communication buffer: the
// processor that wrote the command, and the command and data port values.
struct EFI_SMM_SW_CONTEXT {
  // A processor index, usable with the per-processor arrays of the SMM system table.
  UINTN SwSmiCpuIndex;
  UINT8 CommandPort;
  UINT8 DataPort;
};
static_assert(offsetof(EFI_SMM_SW_CONTEXT, CommandPort) == 8);
static_assert(offsetof(EFI_SMM_SW_CONTEXT, DataPort) == 9);
static_assert(sizeof(EFI_SMM_SW_CONTEXT) == 16);

struct EFI_SMM_SW_DISPATCH2_PROTOCOL;
using EFI_SMM_SW_REGISTER2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 EFI_SMM_SW_REGISTER_CONTEXT* RegisterContext,
                                                 EFI_HANDLE* DispatchHandle);
using EFI_SMM_SW_UNREGISTER2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_SW_DISPATCH2_PROTOCOL* This,
                                                   EFI_HANDLE DispatchHandle);
// Register takes its context without const, unlike the sleep dispatch above, because the
// dispatcher may write the chosen command value into it; the context must therefore be writable.
struct EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_SMM_SW_REGISTER2 Register;
  EFI_SMM_SW_UNREGISTER2 UnRegister;
  UINTN MaximumSwiValue;  // the largest command value a handler may register
};
static_assert(offsetof(EFI_SMM_SW_DISPATCH2_PROTOCOL, UnRegister) == 0x08);
static_assert(offsetof(EFI_SMM_SW_DISPATCH2_PROTOCOL, MaximumSwiValue) == 0x10);
static_assert(sizeof(EFI_SMM_SW_DISPATCH2_PROTOCOL) == 24);

struct EFI_SMM_COMMUNICATION_PROTOCOL;
using EFI_SMM_COMMUNICATE2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_COMMUNICATION_PROTOCOL* This,
                                                 VOID* CommBuffer, UINTN* CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  // CommBuffer starts with an EFI_SMM_COMMUNICATE_HEADER whose GUID selects the handler, and the
  // reply comes back in the same buffer.
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);

// The header is 24 bytes; the message data follows it.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  // Covers the data alone, without the header: a 100-byte message has 100 here and needs a buffer
  // of 24 + 100 = 124 bytes.
  UINTN MessageLength;
};
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 24);
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);

// With untyped members this serves as a layout only; calling one needs its real function type
// declared first.
struct EFI_SMBUS_HC_PROTOCOL {
  EFI_UNUSED_SERVICE Execute;
  EFI_UNUSED_SERVICE ArpDevice;
  EFI_UNUSED_SERVICE GetArpMap;
  EFI_UNUSED_SERVICE Notify;
};
static_assert(sizeof(EFI_SMBUS_HC_PROTOCOL) == 32);
