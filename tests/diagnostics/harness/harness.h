// A machine of the test's own, bound to the diagnostics compiled into the
// test program, with the settings the diagnostics tests run with and a fake
// heap registry that records its look-ups in the same trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/build_settings.h"
#include "sim/engine/runner.h"
#include "sim/hosted/hosted_ops.h"
#include "sim/machine/machine.h"
#include "tools/platform/trace_match.h"

namespace diag {

// Printing on, POST-port stream and serial supported, assertion stops off.
BuildSettingsTable TestSettings();

// Memory below 4 GiB, where the debugger trap's 32-bit addresses reach.
// Lives for the whole test program.
uint8_t* LowAlloc(size_t Bytes);
// A copy of Text in memory below 4 GiB (no terminating zero added).
const char* LowText(const std::string& Text);

// The fake heap registry: at most one buffer, found under its handle.
// Reported is the size HeapLocate returns (by default the bytes' length).
struct HeapEntry {
  uint32_t handle = 0;
  std::vector<uint8_t> bytes;
  std::optional<uint32_t> reported;
};
void HeapPublish(const HeapEntry& Entry);
void HeapClear();
uint8_t* HeapBufferAddress();  // NULL when nothing is published

class MachineTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs Body (driver calls) on the driver stack, below 4 GiB like every
  // text the debugger trap reads, until it returns or the machine ends the
  // run. A stop waits for the machine's own frames to return.
  sim::Outcome Run(const std::function<void()>& Body) { return runner.Run(Body); }

  std::string Diff(const std::vector<sim::Expect>& Want, const sim::OpFilter& Filter = {}) {
    return sim::DiffTrace(trace.Events(), Want, Filter);
  }

  sim::Trace trace;
  sim::Machine machine{trace};
  sim::Runner runner;

 private:
  HostedMachineOps ops_{};  // the machine's, each access bracketed for the runner
};

// Row for the fake registry's look-up event.
sim::Expect HeapLocateOp(uint32_t Handle, sim::ExpectValue Result = sim::Any);

}  // namespace diag
