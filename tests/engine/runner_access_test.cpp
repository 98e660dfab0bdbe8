// The runner's access brackets: only an access that may reach memory lets
// the hook (the SMRAM guard opening SMRAM for the machine) run, once, around
// the outermost bracket.
#include <gtest/gtest.h>

#include <vector>

#include "sim/engine/runner.h"

namespace {

TEST(RunnerAccess, OnlyAnAccessThatMayReachMemoryCallsTheHook) {
  sim::Runner runner;
  std::vector<bool> calls;
  runner.SetAccessHook([&](bool inside) { calls.push_back(inside); });
  runner.EnterAccess(sim::Runner::Reach::RegistersOnly);
  EXPECT_TRUE(runner.InAccess());
  runner.LeaveAccess();
  EXPECT_EQ(calls, std::vector<bool>{}) << "a clock read or PAUSE";

  runner.EnterAccess();
  runner.EnterAccess(sim::Runner::Reach::RegistersOnly);
  runner.LeaveAccess();
  EXPECT_EQ(calls, std::vector<bool>{true}) << "an inner bracket calls nothing";
  runner.LeaveAccess();
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(runner.InAccess());
}

}  // namespace
