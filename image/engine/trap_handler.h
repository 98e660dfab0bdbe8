// Trap-and-emulate for image code running in this process. While at least
// one image copy is registered, the engine claims faults (fault_signals.h),
// RDTSC faults (PR_TSC_SIGSEGV) and so does CPUID where the kernel allows
// (cpu_faulting.h); the system-call filter is installed once
// (syscall_filter.h). The handler answers, from the copy's simulated machine:
// - privileged instructions in image code (general-protection fault):
//   IN/OUT (the debugger trap among them), RDMSR/WRMSR, MOV to and from CR4
//   and the debug registers, RDTSC/RDTSCP, CPUID;
// - loads and stores of the memory-mapped I/O primitives that fault on a
//   device address the machine decodes;
// - the HLT that stands in for each PAUSE site (and CPUID site where CPUID
//   cannot fault).
// Every other exception in image code ends the run as a fault, an
// image-fault event naming it; so do a driver stack used up and a jump to
// memory that is no code, wherever they happen during a run. Other faults
// in host code are passed on to whatever handled them before (a crash stays
// a crash), except a clock read or a CPUID, answered from the real
// processor so host code keeps working, and a trap flag or EFLAGS.AC image
// code left set, which is cleared.
#pragma once

#include "image/engine/image_loader.h"
#include "sim/engine/runner.h"
#include "sim/machine/machine.h"

namespace image {

struct TrapTarget {
  const MappedImage* image = nullptr;
  sim::Machine* machine = nullptr;
  sim::Runner* runner = nullptr;
};

// Registers a loaded copy; the first registration installs the handlers.
void RegisterTrapTarget(const TrapTarget& target);
// Unregisters it; the last one restores the handlers and the clock.
void UnregisterTrapTarget(const MappedImage* image);

}  // namespace image
