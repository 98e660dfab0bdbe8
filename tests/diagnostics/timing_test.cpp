// Core frequency from the P-state registers, and the stall timed by it,
// against the machine's registers and virtual time-stamp counter.
#include "diagnostics/timing.h"

#include "framework/library_hooks.h"
#include "tests/diagnostics/harness/harness.h"

namespace {

using namespace sim;

constexpr uint32_t PStateStatus = 0xC0010063;
constexpr uint32_t PStateDef0 = 0xC0010064;
constexpr uint64_t Enabled = 1ull << 63;
constexpr uint64_t BoostConfigAddress = 0xF8000000ull + 0xC415C;

class Timing : public diag::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(PciExpressBaseConstructor(nullptr, nullptr), EFI_SUCCESS);
  }
  uint64_t Frequency() {
    uint64_t Mhz = 0;
    EXPECT_EQ(Run([&] { Mhz = CpuFrequencyMhz(); }), Outcome::Returned);
    return Mhz;
  }
  void Boost(uint32_t Source, uint32_t States) { machine.SetPciConfig(0, 0x18, 4, 0x15C, States << 2 | Source); }
  void DefineAll(uint64_t Value) {
    for (uint32_t N = 0; N < 8; N++) machine.SetMsr(PStateDef0 + N, Value);
  }
};

uint64_t FormulaA(uint64_t Fid, uint64_t Did) { return Enabled | Did << 6 | Fid; }
uint64_t FormulaB(uint64_t Fid, uint64_t Divisor) { return Enabled | Divisor << 8 | Fid; }

TEST_F(Timing, FrequencyFormulasAndRounding) {
  struct Row {
    uint8_t Family;
    uint64_t Definition;
    uint64_t Mhz;
  } const Rows[] = {
      {6, FormulaA(0x10, 0), 3200},
      {6, FormulaA(0x10, 1), 1600},
      {6, FormulaA(0x3F, 7), 100},   // 7900 / 128 = 61, rounded up
      {6, FormulaA(0x3F, 0), 7900},
      {6, FormulaA(0x00, 0), 1600},
      {6, FormulaA(0x02, 3), 200},   // 1800 / 8 = 225, rounded down
      {6, FormulaA(0x0E, 2), 800},   // 3000 / 4 = 750: 50 rounds up
      {6, FormulaA(0x10, 0) | 0xFE00, 3200},  // bits above the divisor id are not read
      {8, FormulaB(0x90, 8), 3600},
      {8, FormulaB(0x60, 8), 2400},
      {8, FormulaB(0x90, 7), 4100},  // 4114
      {8, FormulaB(73, 4), 3700},    // 3650
      {8, FormulaB(38, 51), 100},    // 149
      {8, FormulaB(13, 53), 0},      // 49
      {8, FormulaB(0xFF, 1), 51000},
      {0x0A, FormulaB(0x90, 8), 3600},
      {7, FormulaB(0x90, 8), 3600},  // only family 6 takes formula A
      // A divisor field of 0 counts as 1 rather than dividing by zero.
      {8, FormulaB(0x12, 0), 3600},
      {8, FormulaB(0x00, 0), 0},
  };
  for (const Row& R : Rows) {
    machine.SetExtendedFamily(R.Family);
    machine.SetMsr(PStateStatus, 0);
    machine.SetMsr(PStateDef0, R.Definition);
    EXPECT_EQ(Frequency(), R.Mhz) << "family " << int(R.Family) << " definition " << std::hex << R.Definition;
  }
}

TEST_F(Timing, PStateNumberAndBoostCorrection) {
  struct Row {
    const char* Name;
    uint8_t Family;
    uint64_t Status;
    uint32_t Source, States;
    std::vector<uint32_t> EnabledDefs;  // definitions with bit 63 set; the others have it clear
    std::vector<Expect> Want;
  };
  const Row Rows[] = {
      {"formula B reads only the current definition", 8, 0xFA, 1, 2, {},
       {CpuidOp(0x80000001), MsrR(PStateStatus, 0xFA), MsrR(PStateDef0 + 2)}},
      {"boost source 1 adds the boost states", 6, 1, 1, 2, {},
       {CpuidOp(0x80000001), MsrR(PStateStatus), MmioR(BoostConfigAddress, 32, 9), MsrR(PStateDef0 + 3)}},
      {"no definition enabled: three extra reads, number unchanged", 6, 1, 0, 3, {},
       {CpuidOp(0x80000001), MsrR(PStateStatus), MmioR(BoostConfigAddress, 32), MsrR(PStateDef0 + 0),
        MsrR(PStateDef0 + 1), MsrR(PStateDef0 + 2), MsrR(PStateDef0 + 1)}},
      {"definition 0 enabled: one extra read", 6, 1, 2, 3, {0},
       {CpuidOp(0x80000001), MsrR(PStateStatus), MmioR(BoostConfigAddress, 32), MsrR(PStateDef0 + 0),
        MsrR(PStateDef0 + 4)}},
      {"the search stops at the first enabled definition", 6, 0, 3, 4, {2, 3},
       {CpuidOp(0x80000001), MsrR(PStateStatus), MmioR(BoostConfigAddress, 32), MsrR(PStateDef0 + 0),
        MsrR(PStateDef0 + 1), MsrR(PStateDef0 + 2), MsrR(PStateDef0 + 4)}},
      {"no boost states: no extra reads", 6, 5, 0, 0, {0, 1},
       {CpuidOp(0x80000001), MsrR(PStateStatus), MmioR(BoostConfigAddress, 32), MsrR(PStateDef0 + 5)}},
      {"status bits above 2..0 are not the number", 6, 0xF9, 0, 0, {},
       {CpuidOp(0x80000001), MsrR(PStateStatus), MmioR(BoostConfigAddress, 32), MsrR(PStateDef0 + 1)}},
  };
  for (const Row& R : Rows) {
    trace.Clear();
    machine.SetExtendedFamily(R.Family);
    machine.SetMsr(PStateStatus, R.Status);
    Boost(R.Source, R.States);
    DefineAll(R.Family == 6 ? FormulaA(0x10, 0) & ~Enabled : FormulaB(0x90, 8) & ~Enabled);
    for (uint32_t N : R.EnabledDefs) machine.SetMsr(PStateDef0 + N, *machine.GetMsr(PStateDef0 + N) | Enabled);
    (void)Frequency();
    EXPECT_EQ(Diff(R.Want), "") << R.Name;
  }
}

TEST_F(Timing, TicksPerSecondReadsTheFrequencyAfresh) {
  uint64_t First = 0, Second = 0;
  ASSERT_EQ(Run([&] { First = CpuTicksPerSecond(); }), Outcome::Returned);
  machine.SetMsr(PStateStatus, 1);  // 2400 MHz
  ASSERT_EQ(Run([&] { Second = CpuTicksPerSecond(); }), Outcome::Returned);
  EXPECT_EQ(First, 3600000000ull);
  EXPECT_EQ(Second, 2400000000ull);
}

// The wait is counted on the machine's clock: each read of the counter takes
// its cost, each pause its own, and every read at or below the end is
// followed by a pause. The read after N pauses returns the start plus N + 1
// reads and N pauses: at the default costs a 2.5 s stall is 90 pauses and
// ends 9,000,003,276 ticks after its first read (docs/smmreset-sim.md).
TEST_F(Timing, StallWaitsTheTicksOfItsMicrosecondsOnTheClock) {
  struct Row {
    uint64_t Pause, Read;
    uint64_t Microseconds;
    uint64_t Pauses;
  } const Rows[] = {
      {100000000, 36, 2500000, 90},    // the defaults: 9e9 ticks at 3600 MHz
      {100000000, 36, 1000, 1},        // a wait shorter than a pause still takes one
      {1000000000, 0, 2500000, 10},    // the read at the end itself still waits
      {0, 9000000001, 2500000, 0},     // one tick past the end: no wait
      {0, 9000000000, 2500000, 1},
      {0, 1, 0, 0},                    // 0 us: done at the first read past the start
      {0, 360, 1, 10},                 // 3600 ticks
      {0, 1000, 5124095577ull, 3},     // the product keeps its low 64 bits: 3490 ticks
  };
  for (const Row& R : Rows) {
    trace.Clear();
    machine.config.clock.pause = R.Pause;
    machine.config.clock.tsc_read = R.Read;
    uint64_t Returned = 0;
    ASSERT_EQ(Run([&] { Returned = MicroSecondStall(R.Microseconds); }), Outcome::Returned);
    EXPECT_EQ(Returned, R.Microseconds);
    const Event* First = nullptr;
    for (const Event& E : trace.Events())
      if (!First && E.op == "tsc-read") First = &E;
    ASSERT_NE(First, nullptr);
    const uint64_t Start = First->Num("value");
    std::vector<Expect> Want = {TscR(Start)};
    for (uint64_t N = 0; N < R.Pauses; N++) {
      Want.push_back(TscR(Start + (N + 1) * R.Read + N * R.Pause));
      Want.push_back(PauseOp());
    }
    Want.push_back(TscR(Start + (R.Pauses + 1) * R.Read + R.Pauses * R.Pause));
    EXPECT_EQ(Diff(Want, {"tsc-read", "pause"}), "") << "pause " << R.Pause << ", read " << R.Read << ", "
                                                      << R.Microseconds << " us";
    // The frequency is read before the counter: the stall caches nothing.
    EXPECT_EQ(Diff({CpuidOp(0x80000001), MsrR(PStateStatus), MsrR(PStateDef0)}, {"cpuid", "msr-read"}), "");
  }
}

}  // namespace
