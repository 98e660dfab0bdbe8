// 64-bit arithmetic helpers.
#pragma once

#include "uefi/base.h"

UINT64 LShiftU64(UINT64 Operand, UINTN Count);
UINT64 RShiftU64(UINT64 Operand, UINTN Count);
UINT64 LRotU64(UINT64 Operand, UINTN Count);
// Both products keep only the low 64 bits.
UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier);
UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier);
// Divisor must not be 0 in either division.
UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor);
// Remainder may be NULL when not wanted.
UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32* Remainder);
