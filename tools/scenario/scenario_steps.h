// The registry of scenario steps and what a step family sees of a run.
//
// Where steps go: each family of steps is one file, scenario_step_*.cpp for
// the platform and the boot, scenario_expect_*.cpp for expectations. A file
// holds its steps' syntax (a table of StepSyntax: the step's name, where it
// may stand, its parser) and one Apply function that runs its kinds on the
// platform (and, if the family sets up something before the platform is
// built, a Configure function). To add a step: a StepKind in scenario.h, a
// row in its family's table and a case in its Apply; to add a family: a new
// file with its StepFamily and one line in Families() (scenario_steps.cpp).
// Expectations are registered as "expect WHAT". Document the step in
// StepHelpText (scenario_help.cpp) and docs/smmreset-sim.md (a command test
// checks the guide names every step and option); events a step makes the
// trace carry go into TraceSchema (trace_schema.cpp) and the trace's docs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/firmware/outside_boot_script.h"
#include "sim/firmware/outside_s3_save.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/scenario_syntax.h"

namespace scenario {

// Where a step may stand in a script.
enum class Placement {
  Anywhere,
  BeforeLoad,  // shapes the platform before the driver is loaded
  AfterLoad,   // needs a loaded driver
};

struct StepSyntax {
  const char* name;  // the first word, or "expect WHAT"
  Placement placement;
  // Reads the step's words into *s (kind included); errors go to w.Fail.
  void (*parse)(Words& w, Step& s);
};

class RunContext;

struct StepFamily {
  std::span<const StepSyntax> steps;
  // Runs s on the platform; false when s is not of this family.
  bool (*apply)(RunContext& run, const Step& s);
  // For each step before the platform is built (may be NULL).
  void (*configure)(RunContext& run, const Step& s) = nullptr;
};

// Every family, in the order their steps are listed.
std::span<const StepFamily* const> Families();
// The syntax of a step by its name ("expect event" for expectations); NULL
// when unknown.
const StepSyntax* FindStep(const std::string& name);

// One run of a script: the platform, what the set-up steps gathered before
// the first load, and the expectations' position in the trace.
class RunContext {
 public:
  RunContext(const Script& script, const RunOptions& options, RunResult& result)
      : script(script), options(options), result(result) {}

  sim::Platform& P() { return *result.platform; }
  std::string Where(const Step& s) const { return script.file + ":" + std::to_string(s.line); }
  // A failed expectation (the first one is the run's failure).
  void Fail(const Step& s, const std::string& difference);
  // A failed expectation of the whole run, no step's (--strict).
  void FailRun(const std::string& text);
  // Bad input met while running: nothing more runs.
  void BadInput(const Step& s, const std::string& message);
  // Bad input that is no step's: an option's (the message names it).
  void BadInput(const std::string& message);
  // A place's address plus offset (or the address itself when place is
  // empty); a place that does not exist fails the step.
  bool Resolve(const Step& s, const std::string& place, uint64_t offset, uint64_t* address);
  void SetStatus(EFI_STATUS st) {
    status = st;
    have_status = true;
  }
  // Publishes what the set-up steps gathered, just before the first load.
  void FirstLoad();
  // After each load: the outside modules that wait for the driver's records
  // act (the module that fills the S3-save table).
  void DriverPublished();
  // True when the volume holds a file of this user-interface name.
  bool VolumeSupplies(const std::string& module) const;

  const Script& script;
  const RunOptions& options;
  RunResult& result;
  bool stop = false;
  bool loaded = false;
  size_t cursor = 0;  // index of the first event the next "expect event" looks at
  EFI_STATUS status = EFI_SUCCESS;
  bool have_status = false;
  // The outcome an "expect outcome" step saw hold, so a fault the scenario
  // expects ends the run as completed.
  std::optional<sim::Outcome> outcome_held;

  // Gathered before the platform is built.
  sim::FirmwareOptions firmware_options;
  unsigned time_limit_ms = 0;
  std::optional<uint64_t> stack_bytes;  // the driver stack's size; unset: the runner's default
  BuildSettingsTable settings = ShippedBuildSettings;
  // Gathered before the first load.
  std::vector<EFI_SMRAM_DESCRIPTOR> smram;
  sim::HobListBuilder hobs;
  bool have_hobs = false;
  std::optional<sim::OutsideBootScriptOptions> boot_script;
  std::optional<sim::OutsideS3SaveOptions> s3;
  // The volume `dispatch` loads from (a volume step, or --volume), and which
  // of its files are dispatched.
  std::shared_ptr<sim::VolumeImage> volume;
  std::vector<bool> dispatched;
};

// The platform protocols a "protocol absent" step names.
const std::vector<std::string>& PlatformProtocolNames();

// Dispatches the run's volume (the dispatch step, and load under --volume).
void DispatchVolume(RunContext& run);

// The families (each in its own file).
extern const StepFamily SetupSteps;     // engine, setting, pcd, smram, smram-lock, pool, protocol, time-limit, stack
extern const StepFamily MachineSteps;   // pm, msr, cpuid, dr, cr4, simulator-cpuid, error-stop-cycles
extern const StepFamily HobSteps;       // hob heap|guid|raw, debugger-header
extern const StepFamily OutsideSteps;   // boot-script-record, s3-save-table, comm-buffer
extern const StepFamily FaultSteps;     // fail
extern const StepFamily BootSteps;      // load, phase, reset, error-stop
extern const StepFamily LockBoxSteps;   // lockbox save|set-attributes|restore
extern const StepFamily VolumeSteps;    // volume, dispatch
extern const StepFamily ExpectEventSteps;  // expect event|no-event
extern const StepFamily ExpectStateSteps;  // expect status|outcome|memory|field|post|debug|messages
extern const StepFamily ExpectLockBoxSteps;  // expect lockbox|no-lockbox|lockboxes
extern const StepFamily ExpectHoleSteps;     // allow, expect callouts|smram-from-dxe

// With --strict: every SMM callout and DXE access to SMRAM no allow step
// names fails the run (after the last step).
void CheckStrict(RunContext& run);

}  // namespace scenario
