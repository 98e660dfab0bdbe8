// The SMRAM-range cache behind SmramContains, for the memory services that
// must tell SMRAM from other memory.
#pragma once

#include "uefi/base.h"

// TRUE when one SMRAM range holds all of [Buffer, Buffer + Length); Length 0
// is treated as 1. FALSE when the end would wrap past the top of memory.
BOOLEAN SmramContainsRange(const VOID* Buffer, UINT64 Length);
