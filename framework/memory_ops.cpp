// Memory copy and zero, GUID compare and copy.
//
// Copy and zero use general registers only. SMM entry saves the interrupted
// code's general registers but not its vector registers (XMM, YMM and the
// rest of the FPU state), so SMM code must leave those unchanged, and the
// driver writes none: the only code that touches them, SetJump and LongJump,
// stores XMM6 to XMM15 and puts back the same values.
//
// Up to 64 bytes move as an overlapping head and tail; longer ranges go
// through 32-byte blocks, and from a length measured on the development
// machine (docs/performance.md) through the string instructions. The
// thresholds are constants (memory_ops_methods.h): the routines keep no
// state and ask the processor nothing.
#include "framework/memory_ops.h"

#include "framework/memory_ops_methods.h"

namespace {

using namespace memory_methods;

// The 32-byte blocks from the end down, for more than 32 bytes between
// separate ranges or into a destination inside its source. Kept out of
// line: its loop holds more values than the caller-saved registers, and the
// other copies should not pay for saving the rest. Returns To, so the caller
// can end in a jump to it.
SMMRESET_PLAIN_LOOPS __attribute__((noinline)) VOID* CopyLongBlocks(UINT8* To, const UINT8* From, UINTN Length) {
  if (To != From) {
    CopyBlocksBackward(To, From, Length);
  }
  return To;
}

// More than 64 bytes of zeros.
SMMRESET_PLAIN_LOOPS __attribute__((noinline)) VOID* ZeroLong(UINT8* To, UINTN Length) {
  if (Length < StringZeroThreshold) {
    ZeroBlocks(To, Length);
  } else {
    StringZero(To, Length);
  }
  return To;
}

}  // namespace

// The short lengths are the common ones: each routine runs them straight
// through, and leaves the rest to a function of its own, out of the way.
SMMRESET_PLAIN_LOOPS VOID* CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  if (Length > 32) {
    // The ranges overlap when the destination lies less than Length bytes
    // above or below the source: Distance in (-Length, Length), which in
    // unsigned arithmetic is one compare.
    const UINTN Distance = reinterpret_cast<UINTN>(To) - reinterpret_cast<UINTN>(From);
    const bool Separate = Distance + Length - 1 >= 2 * Length - 1;
    if (Separate && Length <= 64) [[likely]] {
      CopyTwoBlocks(To, From, Length);
      return Destination;
    }
    // The string instruction copies forward: right for separate ranges and
    // for a destination below an overlapping source, which takes it at any
    // length. A destination inside its source, or at the source itself,
    // goes to the blocks.
    if (Distance >= Length && (Length >= StringCopyThreshold || !Separate)) {
      StringCopy(To, From, Length);
      return Destination;
    }
    return CopyLongBlocks(To, From, Length);
  }
  if (To != From) {
    CopyShort(To, From, Length);
  }
  return Destination;
}

SMMRESET_PLAIN_LOOPS VOID* ZeroMem(VOID* Buffer, UINTN Length) {
  UINT8* To = static_cast<UINT8*>(Buffer);
  if (Length > 64) [[unlikely]] {
    return ZeroLong(To, Length);
  }
  ZeroShort(To, Length);
  return Buffer;
}

BOOLEAN CompareGuid(const EFI_GUID* Guid1, const EFI_GUID* Guid2) {
  const Unaligned64* Left = reinterpret_cast<const Unaligned64*>(Guid1);
  const Unaligned64* Right = reinterpret_cast<const Unaligned64*>(Guid2);
  return (Left[0] == Right[0] && Left[1] == Right[1]) ? TRUE : FALSE;
}

EFI_GUID* CopyGuid(EFI_GUID* Destination, const EFI_GUID* Source) {
  Unaligned64* To = reinterpret_cast<Unaligned64*>(Destination);
  const Unaligned64* From = reinterpret_cast<const Unaligned64*>(Source);
  To[0] = From[0];
  To[1] = From[1];
  return Destination;
}
