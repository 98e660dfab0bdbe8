// An assertion from a real site, on a driver copy as the firmware loads it:
// the S3-save library finds the MMIO configuration MSR disabled.
#include "tools/platform/platform.h"
// After the platform: the oracle's Phase row maker would hide the firmware's enumeration.
#include "tests/diagnostics/harness/harness.h"

namespace {

using namespace sim;

constexpr uint32_t MmioConfigMsr = 0xC0010058;
constexpr uint32_t AssertMmioConfig = 0x00090869;

// Builds the display values by rotating a 64-bit word instead of listing them. Code 0x00090869
// starts as 0xDEAD000908690000, and the low halves after each 8-bit turn are 0x690000DE,
// 0x0000DEAD, 0x00DEAD00, 0xDEAD0009, 0xAD000908 and 0x00090869.
std::vector<Expect> StopWrites(uint32_t Code, unsigned Cycles) {
  std::vector<Expect> Want = {IoW(0xE0, 16, 0xDEAD), IoW(0x80, 32, Code)};
  uint64_t V = uint64_t(Code) << 16 | 0xDEAD000000000000ull;
  for (unsigned C = 0; C < Cycles; C++) {
    for (int Step = 0; Step < 6; Step++) {
      V = V << 8 | V >> 56;
      Want.push_back(IoW(0x80, 32, uint32_t(V)));
    }
    // Six steps turn 48 bits; these last 16 bring the word back to its start, so each cycle shows
    // the same six values.
    V = V << 16 | V >> 48;
  }
  return Want;
}

// Start-up makes other accesses too, so the comparisons look only at writes to the two ports the
// stop uses.
bool PostPortWrite(const Event& E) {
  return E.op == "io-write" && (E.Num("port") == 0x80 || E.Num("port") == 0xE0);
}

TEST(AssertionAtStartUp, ShippedSettingsStopTheMachineWithTheCodeCycling) {
  std::vector<EngineKind> Engines = {EngineKind::Hosted};
  // The hosted engine is tested in any case, the image only where it is available, and both must
  // give the same writes.
  if (ImageEngineAvailable()) Engines.push_back(EngineKind::Image);
  for (EngineKind Engine : Engines) {
    Platform P;
    P.machine.SetMsr(MmioConfigMsr, 0);
    P.machine.config.error_stop_cycles = 2;
    LoadOptions O;
    O.engine = Engine;
    LoadedCopy& Copy = P.Load(O);
    EXPECT_EQ(Copy.outcome, Outcome::ErrorStop) << EngineKindName(Engine) << ": " << Copy.error;
    EXPECT_FALSE(Copy.returned);
    EXPECT_EQ(DiffTrace(P.trace.Events(), StopWrites(AssertMmioConfig, 2), OpFilter::Where(PostPortWrite)), "")
        << EngineKindName(Engine);
    // The sixth value of a cycle is the whole code, so a run ended after full cycles leaves it on
    // the display.
    EXPECT_EQ(P.machine.PostDisplay(), AssertMmioConfig);
  }
}

TEST(AssertionAtStartUp, UnderASimulatorTheStopReturnsAndStartUpGoesOn) {
  Platform P;
  P.machine.SetMsr(MmioConfigMsr, 0);
  P.machine.config.simulator_cpuid = true;
  LoadedCopy& Copy = P.Load();
  EXPECT_TRUE(Copy.returned);
  // Only the marker and the first code write appear; the cycling never begins.
  EXPECT_EQ(DiffTrace(P.trace.Events(), {IoW(0xE0, 16, 0xDEAD), IoW(0x80, 32, AssertMmioConfig)},
                      OpFilter::Where(PostPortWrite)),
            "");
}

TEST(AssertionAtStartUp, WithStopsDisabledNothingReachesThePostPorts) {
  Platform P;
  P.machine.SetMsr(MmioConfigMsr, 0);
  LoadOptions O;
  O.engine = EngineKind::HostedSettings;
  // These settings turn assertion stops off. The MSR is still 0, so the assertion's condition
  // holds and the empty trace is due to the setting.
  O.settings = diag::TestSettings();
  O.settings.PortStreamOutputEnable = FALSE;  // the stream shares port 0x80
  LoadedCopy& Copy = P.Load(O);
  EXPECT_TRUE(Copy.returned);
  EXPECT_EQ(DiffTrace(P.trace.Events(), {}, OpFilter::Where(PostPortWrite)), "");
}

}  // namespace
