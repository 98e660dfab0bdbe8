// The fault sweep: a scenario run once cleanly, then once per platform call
// it made with that call failing, transiently (that call only) and
// persistently (that call and every later call of the service), with an
// error status and, for the services whose warnings the driver tells apart
// from success, a warning too; with the shipped settings and with assertion
// stops off (so the driver goes on past each failed expectation); always
// with the guarded pool. Every run must keep the invariants of invariants.h. A run that breaks one is
// replayable: its scenario with the fault step, as a scenario file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/sweep/invariants.h"
#include "uefi/uefi.h"

namespace sweep {

// A scenario to sweep: its text as a scenario file has it.
struct Target {
  std::string name;  // for messages: the scenario's words or file name
  std::string text;
  RunChecks checks;
  bool changes_settings = false;  // it has setting steps: the hosted settings engine runs it
};

// The built-in scenarios the test sweeps: each built-in one, a boot ending
// in a reset of each type after exit boot services, a boot with the copy
// loaded outside SMM, and such a boot with no module around it.
std::vector<Target> BuiltinTargets();
// A target from the command line's words: a built-in scenario or a file.
// False with *error on bad input.
bool TargetOf(const std::vector<std::string>& words, Target* target, std::string* error);

// One run of a sweep: which call failed (none for the clean run) and what
// it broke.
struct Injection {
  std::string service;
  uint64_t nth = 1;
  bool persistent = false;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
};
struct RunReport {
  size_t index = 0;        // in the sweep's order, from 0
  size_t target = 0;       // index of the target
  bool assertions_return = false;  // assertion stops off
  bool injected = false;   // false: the clean run
  Injection fault;
  std::vector<std::string> problems;  // empty: every invariant held
};

// "(shipped settings) boot with SmmAllocatePool call 2 only failing with
// 0x8000000000000009".
std::string Describe(const Target& target, const RunReport& run);
// The run as a scenario file: the settings and the fault step, then the
// target's own steps.
std::string ReplayText(const Target& target, const RunReport& run);

struct Options {
  unsigned jobs = 1;  // worker processes; 1 runs in this process
  // Told of each run as it ends, in index order for one job, in any order
  // for more.
  std::function<void(const RunReport&)> on_run;
};

// The services whose warning status the driver treats apart from success:
// the only ones a run makes answer a warning (a service that never answers
// one, made to, would answer what no firmware does).
const std::set<std::string>& WarningServices();

// Sweeps the targets; false with *error when a worker could not be started
// or died (a run that cannot start is a run with a problem).
bool Sweep(const std::vector<Target>& targets, const Options& options, std::string* error);

}  // namespace sweep
