// 64-bit helpers. Shift and rotate counts are taken modulo 64, as the
// processor's own shift instructions do.
#include "framework/math64.h"

UINT64 LShiftU64(UINT64 Operand, UINTN Count) { return Operand << (Count & 63); }

UINT64 RShiftU64(UINT64 Operand, UINTN Count) { return Operand >> (Count & 63); }

UINT64 LRotU64(UINT64 Operand, UINTN Count) {
  UINTN Bits = Count & 63;
  // Without this exit a count of 0 or 64 would shift right by 64, which C++ leaves undefined.
  if (Bits == 0) {
    return Operand;
  }
  // Count 68 gives Bits 4: 0xF000000000000001 becomes 0x10 | 0xF = 0x1F.
  return (Operand << Bits) | (Operand >> (64 - Bits));
}

UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }

UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) { return Multiplicand * Multiplier; }

UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor) { return Dividend / Divisor; }

UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32* Remainder) {
  // The remainder is below the 32-bit Divisor, so the cast loses nothing.
  if (Remainder != NULL) {
    *Remainder = static_cast<UINT32>(Dividend % Divisor);
  }
  return Dividend / Divisor;
}
