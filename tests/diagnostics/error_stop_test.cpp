// The error stop on the POST display and the assertion hook in front of it.
#include "diagnostics/assert_stop.h"

#include "tests/diagnostics/harness/harness.h"

namespace {

using namespace sim;

class ErrorStopTest : public diag::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    mBuildSettings.AssertStopEnable = TRUE;
  }
  // The POST writes of a stop that runs until the machine has seen Cycles
  // full cycles: the marker, the code, then the six values per cycle.
  std::vector<Expect> PostWrites(uint32_t Code, const std::vector<uint32_t>& Cycle, unsigned Cycles) {
    std::vector<Expect> Want = {IoW(0xE0, 16, 0xDEAD), IoW(0x80, 32, Code)};
    for (unsigned N = 0; N < Cycles; N++)
      for (uint32_t V : Cycle) Want.push_back(IoW(0x80, 32, V));
    return Want;
  }
};

TEST_F(ErrorStopTest, CyclesTheCodeOnThePostDisplay) {
  struct Row {
    uint32_t Code;
    std::vector<uint32_t> Cycle;
  } const Rows[] = {
      {0x00090672, {0x720000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0009, 0xAD000906, 0x00090672}},
      {0x00010170, {0x700000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0001, 0xAD000101, 0x00010170}},
      {0x00000000, {0x000000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0000, 0xAD000000, 0x00000000}},
      {0xFFFFFFFF, {0xFF0000DE, 0x0000DEAD, 0x00DEADFF, 0xDEADFFFF, 0xADFFFFFF, 0xFFFFFFFF}},
  };
  machine.config.error_stop_cycles = 3;
  for (const Row& R : Rows) {
    trace.Clear();
    BOOLEAN Result = 2;
    EXPECT_EQ(Run([&] { Result = AssertStop(R.Code); }), Outcome::ErrorStop) << std::hex << R.Code;
    EXPECT_EQ(Result, 2) << "the stop returned";
    EXPECT_EQ(Diff(PostWrites(R.Code, R.Cycle, 3), {"io-write"}), "") << std::hex << R.Code;
  }
}

// Between two display values the stop holds for 2.5 s: the frequency is read
// afresh and the counter runs 9e9 ticks at 3600 MHz (90 pauses of 1e8).
TEST_F(ErrorStopTest, HoldsEachValueForTwoAndAHalfSeconds) {
  machine.config.error_stop_cycles = 1;
  EXPECT_EQ(Run([&] { (void)ErrorStop(0x00090672); }), Outcome::ErrorStop);
  std::vector<Expect> Want = {IoW(0xE0, 16, 0xDEAD), IoW(0x80, 32, 0x00090672), CpuidOp(0xBACCD00B)};
  const uint32_t Cycle[] = {0x720000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0009, 0xAD000906, 0x00090672};
  for (unsigned Step = 0; Step < 6; Step++) {
    Want.push_back(IoW(0x80, 32, Cycle[Step]));
    if (Step == 5) break;  // the machine ends the run at the last value
    Want.insert(Want.end(), {CpuidOp(0x80000001), MsrR(0xC0010063), MsrR(0xC0010064), TscR()});
    for (int N = 0; N < 90; N++) Want.insert(Want.end(), {TscR(), PauseOp()});
    Want.push_back(TscR());
  }
  EXPECT_EQ(Diff(Want), "");
}

TEST_F(ErrorStopTest, UnderASimulatorTheStopReturnsAfterTwoWrites) {
  machine.config.simulator_cpuid = true;
  BOOLEAN Stop = TRUE, Assert = FALSE;
  ASSERT_EQ(Run([&] { Stop = ErrorStop(0x00070268); }), Outcome::Returned);
  ASSERT_EQ(Run([&] { Assert = AssertStop(0x00070268); }), Outcome::Returned);
  EXPECT_EQ(Stop, FALSE);
  EXPECT_EQ(Assert, TRUE);
  const std::vector<Expect> Once = {IoW(0xE0, 16, 0xDEAD), IoW(0x80, 32, 0x00070268),
                                    Expect("cpuid").F("leaf", 0xBACCD00B).F("ebx-in", 2).F("si", 1)};
  std::vector<Expect> Want = Once;
  Want.insert(Want.end(), Once.begin(), Once.end());
  EXPECT_EQ(Diff(Want), "");
}

TEST_F(ErrorStopTest, WithStopsDisabledAnAssertionDoesNothing) {
  mBuildSettings.AssertStopEnable = FALSE;
  BOOLEAN Result = FALSE;
  ASSERT_EQ(Run([&] { Result = AssertStop(0x00090672); }), Outcome::Returned);
  EXPECT_EQ(Result, TRUE);
  EXPECT_EQ(Diff({}), "");
}

}  // namespace
