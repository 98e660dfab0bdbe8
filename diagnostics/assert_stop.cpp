// Assertion hook and error stop: the code goes to the POST display and is
// cycled a byte at a time so a four-byte display shows all of it.
#include "diagnostics/assert_stop.h"

#include "diagnostics/timing.h"
#include "framework/build_settings.h"
#include "framework/cpu.h"

namespace {

// The driver's own numbers: the simulated machine keeps its definitions apart
// (sim/machine/registers.h) on purpose, so the model checks the driver
// instead of sharing its mistakes.
constexpr UINT16 PostExtendedPort = 0xE0;  // 16-bit writes
constexpr UINT16 PostCodePort = 0x80;      // 32-bit writes, a four-byte display
constexpr UINT16 ErrorStopMarker = 0xDEAD;
constexpr UINT64 CycleMarker = 0xDEAD000000000000ull;
constexpr UINT32 CodeShift = 16;
constexpr UINT32 StepsPerCycle = 6;
constexpr UINT32 StepRotation = 8;
constexpr UINT32 CycleEndRotation = 16;  // 6 x 8 + 16: the full 64 bits
constexpr UINT64 StepHoldMicroseconds = 2500000;

UINT64 RotateLeft(UINT64 Value, UINT32 Count) { return (Value << Count) | (Value >> (64 - Count)); }

}  // namespace

BOOLEAN AssertStop(UINT32 Code) {
  if (BuildSettings.AssertStopEnable) {
    (void)ErrorStop(Code);  // returns only under a simulator; the caller goes on
  }
  return TRUE;
}

BOOLEAN ErrorStop(UINT32 Code) {
  IoWrite16(PostExtendedPort, ErrorStopMarker);
  IoWrite32(PostCodePort, Code);
  UINT16 Simulator = SimulatorCheck();
  UINT64 Shown = (static_cast<UINT64>(Code) << CodeShift) | CycleMarker;
  if (Simulator != 0) {
    return FALSE;
  }
  for (;;) {
    for (UINT32 Step = 0; Step < StepsPerCycle; Step++) {
      Shown = RotateLeft(Shown, StepRotation);
      IoWrite32(PostCodePort, static_cast<UINT32>(Shown));
      (void)MicroSecondStall(StepHoldMicroseconds);
    }
    Shown = RotateLeft(Shown, CycleEndRotation);
  }
}
