// Debug output dispatcher.
#pragma once

#include "uefi/base.h"

// The level of every message of this system.
constexpr UINT64 DebugLevelS3Save = 0x0004000000000000ull;

// Formats once into a 512-byte stack buffer and offers the text to every
// supported back-end whose filter lets Level through.
void DebugPrint(UINT64 Level, const CHAR8* Format, ...);
