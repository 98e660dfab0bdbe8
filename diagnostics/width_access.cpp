// Width-selected port and memory-mapped access.
#include "diagnostics/width_access.h"

#include "diagnostics/assert_stop.h"
#include "framework/cpu.h"

namespace {

// Size in bytes of a width code, 0 for a code outside the table.
UINT32 BytesOf(UINT32 Width) {
  // Both codes of a width share a case, so 0x82 (2 with the alias bit) gives 2 bytes just as 2
  // does.
  switch (Width) {
    case AccessWidth8:
    case AccessWidth8 | AccessWidthAlias:
      return 1;
    case AccessWidth16:
    case AccessWidth16 | AccessWidthAlias:
      return 2;
    case AccessWidth32:
    case AccessWidth32 | AccessWidthAlias:
      return 4;
    default:
      // No access has size 0, so this sends the callers' switches to their default branch, which
      // asserts.
      return 0;
  }
}

// Byte-wise, so Value needs no alignment (it may be a text buffer).
UINT32 Load(const VOID* Value, UINT32 Bytes) {
  const UINT8* From = static_cast<const UINT8*>(Value);
  UINT32 Result = 0;
  for (UINT32 Index = 0; Index < Bytes; Index++) {
    // Lowest address supplies the lowest bits: bytes 34 12 (hex) give 0x1234. Widening before the
    // shift keeps a top byte of 0x80 or more from overflowing a signed int.
    Result |= static_cast<UINT32>(From[Index]) << (8 * Index);
  }
  return Result;
}

// The inverse of Load, low byte first. It writes exactly Bytes bytes, so a one-byte read can
// target a single UINT8 without touching its neighbours.
void Store(VOID* Value, UINT32 Bytes, UINT32 Data) {
  UINT8* To = static_cast<UINT8*>(Value);
  for (UINT32 Index = 0; Index < Bytes; Index++) {
    To[Index] = static_cast<UINT8>(Data >> (8 * Index));
  }
}

}  // namespace

void IoReadByWidth(UINT32 Width, UINT16 Port, VOID* Value) {
  UINT32 Bytes = BytesOf(Width);
  switch (Bytes) {
    case 1: Store(Value, 1, IoRead8(Port)); break;
    case 2: Store(Value, 2, IoRead16(Port)); break;
    case 4: Store(Value, 4, IoRead32(Port)); break;
    default: (void)AssertStop(AssertIoReadWidth); break;
  }
}

void IoWriteByWidth(UINT32 Width, UINT16 Port, const VOID* Value) {
  UINT32 Bytes = BytesOf(Width);
  switch (Bytes) {
    // Loads just the one byte being sent, so the last character of a text can be passed without
    // reading beyond it.
    case 1: IoWrite8(Port, static_cast<UINT8>(Load(Value, 1))); break;
    case 2: IoWrite16(Port, static_cast<UINT16>(Load(Value, 2))); break;
    case 4: IoWrite32(Port, Load(Value, 4)); break;
    default: (void)AssertStop(AssertIoWriteWidth); break;
  }
}

// Same scheme as IoReadByWidth, but Address is a full 64-bit memory address, not a 16-bit port.
void MemReadByWidth(UINT32 Width, UINT64 Address, VOID* Value) {
  UINT32 Bytes = BytesOf(Width);
  switch (Bytes) {
    case 1: Store(Value, 1, MmioRead8(Address)); break;
    case 2: Store(Value, 2, MmioRead16(Address)); break;
    case 4: Store(Value, 4, MmioRead32(Address)); break;
    default: (void)AssertStop(AssertMemReadWidth); break;
  }
}

void MemWriteByWidth(UINT32 Width, UINT64 Address, const VOID* Value) {
  UINT32 Bytes = BytesOf(Width);
  switch (Bytes) {
    case 1: (void)MmioWrite8(Address, static_cast<UINT8>(Load(Value, 1))); break;
    case 2: (void)MmioWrite16(Address, static_cast<UINT16>(Load(Value, 2))); break;
    case 4: (void)MmioWrite32(Address, Load(Value, 4)); break;
    default: (void)AssertStop(AssertMemWriteWidth); break;
  }
}
