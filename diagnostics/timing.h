// Core frequency from the P-state registers, and the time-stamp-counter stall
// built on it. Nothing is cached: the frequency is read afresh on every call.
#pragma once

#include "uefi/base.h"

// Current core frequency in MHz, rounded to a multiple of 100.
UINT64 CpuFrequencyMhz(void);
// CpuFrequencyMhz() x 1,000,000.
UINT64 CpuTicksPerSecond(void);
// Busy-waits Microseconds on the time-stamp counter; returns Microseconds.
UINT64 MicroSecondStall(UINT64 Microseconds);
