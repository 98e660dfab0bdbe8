// Scenarios: the small line-based language of smmreset-sim's scenario files
// and built-in scenarios, its parser and its runner.
//
//   # a boot with the platform around the driver
//   boot-script-record 0x100 1
//   s3-save-table
//   comm-buffer
//   load
//   phase end-of-dxe
//   expect event call service=SmmRegisterProtocolNotify
//
// One step per line; '#' starts a comment (outside quotes); numbers are
// decimal or 0x hex; GUIDs in registry form or by name. The whole file is
// parsed and checked (words, numbers, GUIDs, the order of steps) before
// anything runs, so bad input never leaves a half-run platform. The steps
// are listed in StepHelpText and docs/smmreset-sim.md; each family of steps
// has its own file (scenario_steps.h says where a new step goes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/firmware/outside_boot_script.h"
#include "sim/firmware/outside_s3_save.h"
#include "sim/trace/trace.h"
#include "tools/platform/platform.h"
#include "tools/platform/trace_match.h"

namespace scenario {

// Exit statuses of a run (smmreset-sim's too).
inline constexpr int ExitCompleted = 0;           // completed, every expectation held
inline constexpr int ExitExpectationFailed = 1;   // an expect step failed
inline constexpr int ExitBadInput = 2;            // options, scenario file, image file
inline constexpr int ExitFaultOrTimeLimit = 3;    // the outcome was fault, time-limit or not-dispatched, and no expect outcome step named it
inline constexpr int ExitWriteFailed = 4;         // an output (--trace, --timeline, standard output) failed

enum class StepKind {
  // Platform set-up.
  Engine, Setting, Pm, Pm1Control, Msr, Cpuid, Dr, Cr4, Pcd, Smram, HobHeap, HobGuid, HobRaw, DebuggerHeader,
  BootScriptRecord, S3SaveTable, CommBuffer, NoCommBuffer, OutsideWrite, ProtocolAbsent, Fail, SimulatorCpuid,
  ErrorStopCycles, Board, Msrs, TimeLimit, SmramLock, Pool, Stack,
  // The driver and the boot.
  Load, Phase, Reset, Smi, ErrorStop, Volume, Dispatch,
  // Another SMM module's lock-box calls.
  LockBoxSave, LockBoxSetAttributes, LockBoxRestore,
  // Expectations.
  ExpectEvent, ExpectNoEvent, ExpectStatus, ExpectOutcome, ExpectMemory, ExpectField, ExpectPost,
  ExpectDebug, ExpectLockBox, ExpectNoLockBox, ExpectLockBoxCount, ExpectMessages,
  // What the firmware noted as holes.
  Allow, ExpectCallouts, ExpectSmramFromDxe,
};

// An event field's expected value in an expect step: a number, a string, any
// value ("*"), or "@NAME[+OFFSET]", the address of a named place resolved
// when the step runs.
struct EventValue {
  std::string key;
  sim::ExpectValue value;
  std::string place;   // non-empty: the value is the address of this place
  uint64_t offset = 0;
};

struct Step {
  StepKind kind = StepKind::Load;
  int line = 0;
  std::string text;                // the line as written, without the comment
  std::vector<uint64_t> n;         // the step's numbers, in order
  std::vector<std::string> words;  // the step's words (names, options), in order
  std::vector<uint8_t> bytes;      // byte lists
  EFI_GUID guid{};
  bool flag = false;               // on/off, outside-smm, ...
  std::string str;                 // a quoted text
  std::vector<EventValue> fields;  // expect event
};

struct Script {
  std::string file;  // for messages: the file name, or "<boot>" for a built-in scenario
  std::vector<Step> steps;
};

// A number as scenarios and the command line write it: decimal, or hex with
// 0x; no sign; TRUE and FALSE (any case) stand for 1 and 0.
bool ParseScenarioNumber(const std::string& text, uint64_t* value);
// A status by its symbol (as sim::StatusName writes it) or as a number.
bool ParseScenarioStatus(const std::string& text, EFI_STATUS* status);
// The same, at most `max`; false with *error: "malformed number "TEXT" for
// WHAT", or "WHAT TEXT is too large (at most MAX)" with MAX in the base TEXT
// is written in (hex for 0x, else decimal), also past 64 bits.
bool ParseBoundedNumber(const std::string& text, uint64_t max, const std::string& what, uint64_t* value,
                        std::string* error);
// A time in seconds, with a fraction (0.5), as --time-limit and the
// time-limit step write it, at most a day; in milliseconds (a nonzero time
// is at least 1 ms). False for anything else.
bool ParseSeconds(const std::string& text, unsigned* ms);

// Whether a dynamic value holds an address the driver dereferences (the
// published records and buffers): scenarios and the command line may only
// set such a value to 0, so no run writes through an address nobody owns.
bool IsAddressValue(const std::string& pcd_name);

// Parses scenario text. False with *error = "FILE:LINE: message" on bad input.
bool Parse(const std::string& text, const std::string& file, Script* out, std::string* error);
// Reads and parses a file; a missing or unreadable file is bad input too.
bool ParseFile(const std::string& path, Script* out, std::string* error);

struct RunOptions {
  std::optional<sim::EngineKind> engine;  // the command line's --engine; wins over the file's
  std::optional<unsigned> time_limit_ms;  // --time-limit; wins over the file's
  std::optional<sim::SmramLock> smram_lock;  // --smram-lock; wins over the file's
  std::optional<sim::PoolMode> pool;         // --pool; wins over the file's
  std::optional<sim::Board> board;           // --board; wins over the file's
  std::optional<sim::MsrAnswers> msrs;       // --msrs; wins over the file's
  std::optional<uint64_t> stack_bytes;    // --stack; wins over the file's
  // Applied before the scenario's own steps (the command line's --set, --pm,
  // --pm1-control, --setting).
  std::vector<std::pair<std::string, uint64_t>> pcd;
  std::vector<std::pair<uint8_t, uint8_t>> pm;
  std::optional<uint16_t> pm1_control;
  std::vector<std::pair<std::string, uint64_t>> settings;
  // The file every copy is loaded from (--image); empty: the engine's built one.
  std::string driver_path;
  // A firmware volume or file (--volume, or --image naming a firmware
  // file): every load step dispatches it instead of loading a copy.
  std::string volume_path;
  // Every SMM callout and DXE access to SMRAM that no allow step names is a
  // failed expectation (--strict).
  bool strict = false;
  // Where a failed expectation is described (as well as in RunResult::failure).
  std::ostream* messages = nullptr;
};

// A run's result. Holds the platform, so the report can read its final
// state; one platform is alive at a time in a process, so drop a result
// before the next run.
struct RunResult {
  int exit_status = ExitCompleted;
  std::string error;    // bad input found while preparing the run ("FILE:LINE: ..." or the option)
  std::string failure;  // the first failed expectation, "FILE:LINE: step\n  difference"
  int failed_line = 0;
  std::string scenario;  // the script's file name, or "<boot>" for a built-in scenario
  sim::EngineKind engine = sim::EngineKind::Hosted;
  std::vector<Step> allows;  // the script's allow steps, so the report can mark the holes they name
  std::shared_ptr<void> module;  // the other SMM module (lock-box calls); outlives the platform
  std::unique_ptr<sim::Platform> platform;  // NULL when the run never started
  // The outside modules' models (NULL when the scenario has none); they
  // refer to the platform's firmware, so they go before it.
  std::shared_ptr<sim::OutsideBootScript> boot_script;
  std::shared_ptr<sim::OutsideS3Save> s3_save;
  uint64_t restore_buffer = 0;    // the other module's buffer of its last restore into a buffer
  sim::Outcome Outcome() const;
};

// Named places of a run, for expect steps ("@NAME" and "NAME+OFFSET"):
// s3-save-record, s3-save-table, comm-buffer, boot-script-record,
// boot-script-smm-record, boot-script-table, lock-box-registry,
// heap-registry, restore-buffer. False for an unknown name; *address is 0
// while the place does not exist.
bool PlaceAddress(const RunResult& run, const std::string& name, uint64_t* address);
// A loaded object's name as the trace writes addresses in it: "copy1",
// "copy2", ... (copies of the driver in load order) or "lock-box-module".
// It is a place too: its base (0 while it is not loaded).
bool IsLoadedObjectName(const std::string& name);
const std::vector<std::string>& PlaceNames();

// Whether an allow step among `steps` names this hole: what is "callout" or
// "smram-from-dxe", kind the service or the kind of access, path the
// handlers running when it happened.
bool HoleAllowed(const std::vector<Step>& steps, const std::string& what, const std::string& kind,
                 const std::string& path);

// Runs a parsed script. The end event is written when the run completes.
RunResult Run(const Script& script, const RunOptions& options = {});

// The engine a script runs on under these options, or an error (bad input):
// other build settings need the hosted settings engine, the error-stop step
// a hosted engine.
bool ChooseEngine(const Script& script, const RunOptions& options, sim::EngineKind* engine, std::string* error);

// For the engines' differential check: runs a built-in scenario (its words,
// e.g. {"reset", "cold"}) or, when the first word names a file, that
// scenario file, on `engine`, and returns the whole trace. False with
// *error set when the scenario is bad input or cannot run on that engine.
bool RunScenarioTrace(const std::vector<std::string>& scenario, sim::EngineKind engine,
                      std::vector<sim::Event>* trace, std::string* error);

// Text of every step, for --help and the user guide.
extern const char* const StepHelpText;

}  // namespace scenario
