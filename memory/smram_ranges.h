// The SMRAM-range cache behind SmramContains, for the memory services that
// must tell SMRAM from other memory.
#pragma once

#include "uefi/base.h"

// TRUE when one SMRAM range holds all of [Buffer, Buffer + Length); Length 0
// is treated as 1. FALSE when the end would wrap past the top of memory.
BOOLEAN SmramContainsRange(const VOID* Buffer, UINT64 Length);
// TRUE when some byte of [Address, Address + Length) lies in an SMRAM
// range, when the area wraps past the top of memory (no real area does), or
// when no SMRAM range is known (an unknown map refuses). Length 0 is an
// empty area. SMM code asks this before it writes into or saves an area
// that another module published.
BOOLEAN SmramOverlapsRange(UINT64 Address, UINT64 Length);
