// Microsecond delay timed by the time-stamp counter.
#include "diagnostics/timing.h"
#include "framework/cpu.h"

constexpr UINT64 MicrosecondsPerSecond = 1000000;

UINT64 MicroSecondStall(UINT64 Microseconds) {
  // Multiply first: the quotient of the product keeps sub-second precision.
  UINT64 Ticks = CpuTicksPerSecond() * Microseconds / MicrosecondsPerSecond;
  UINT64 End = ReadTsc() + Ticks;
  while (ReadTsc() <= End) {
    CpuPause();
  }
  return Microseconds;
}
