// The one handler of the process's fault signals (SIGSEGV, SIGILL, SIGTRAP,
// SIGFPE, SIGBUS, SIGSYS). Whatever answers faults (an unloaded copy's
// reserved range, the SMRAM guard, the watch on SMM code's writes outside
// SMRAM, an engine, the host faults an engine causes) registers as a
// claimant; the handler is installed while any claimant is registered and
// asks them in a fixed order, the first that says "mine" taking the fault.
// A fault no claimant takes goes to whatever handled the signal before, so
// a crash of host code stays a crash.
//
// Every fault is taken on one alternate signal stack with a guard page, so
// code that used up its own stack can still be answered and the handler's
// own overflow is a crash rather than a silent overwrite. SIGALRM (the time
// limit) stays blocked while a fault is answered.
//
// Claims run in a signal handler: they change the context, or end the run
// through the runner (siglongjmp), and touch nothing another claim could be
// in the middle of. The engines run on one thread, and claimants register
// and leave from it (also from inside a claim: an SMI raised by trapped
// code opens and closes SMRAM).
#pragma once

#include <ucontext.h>

#include <csignal>
#include <cstdint>

namespace sim {

// The order in which claimants are asked; claimants of one rank are asked
// in the order they registered.
enum class FaultRank {
  UnloadedCopy,  // a touch of an unloaded copy ends the run, whoever touches it
  PoolGuard,     // a touch of a guarded pool allocation's guard page or freed pages, likewise
  SmramGuard,    // DXE code's accesses to closed SMRAM and the single steps that complete them
  OutsideWrites, // writes to the memory outside SMRAM watched for SMM code's writes
  Engine,        // faults of an engine's own code: the image engine's trapped instructions
  HostFault,     // host code's faults an engine causes: the clock and CPUID while they fault, ...
};

// Answers a fault by changing `context` (the interrupted code resumes) or
// by ending the run (no return); false passes it on to the next claimant.
using FaultClaim = bool (*)(void* owner, int signal, siginfo_t* info, ucontext_t* context);

// Registers a claimant; the first registration installs the handler and
// the alternate stack on this thread. A claim and owner are registered once.
void ClaimFaults(FaultRank rank, FaultClaim claim, void* owner);
// Leaves the list (nothing when not registered); the last to leave restores
// the signals' previous handlers and the previous alternate stack.
void ReleaseFaults(FaultClaim claim, void* owner);

// Keeps the handler installed while held, with or without claimants: a
// process that makes one platform after another (a fuzzer, a benchmark)
// installs it once rather than at every platform. Holds nest; the last to
// go with no claimant left restores what was there before.
class FaultSignalsHeld {
 public:
  FaultSignalsHeld();
  ~FaultSignalsHeld();
  FaultSignalsHeld(const FaultSignalsHeld&) = delete;
  FaultSignalsHeld& operator=(const FaultSignalsHeld&) = delete;
};

// Page-fault error code bits the kernel reports in the context (REG_ERR).
inline constexpr uint64_t PageFaultWrite = 1u << 1;
inline constexpr uint64_t PageFaultFetch = 1u << 4;

}  // namespace sim

// Where a debugger stops at a fault no claimant took, just before it goes
// on (the gdb script the build writes breaks here).
extern "C" void SmmResetFaultUnclaimed(int Signal, void* Info, void* Context);
