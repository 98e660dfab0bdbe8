// Trap-and-emulate for image code running in this process. While at least
// one image copy is registered, SIGSEGV and SIGILL handlers are installed and
// RDTSC faults (PR_TSC_SIGSEGV); the handlers answer, from the copy's
// simulated machine:
// - privileged instructions in image code (general-protection fault):
//   IN/OUT (the debugger trap among them), RDMSR/WRMSR, MOV to and from CR4
//   and the debug registers, RDTSC/RDTSCP;
// - loads and stores of the memory-mapped I/O primitives that fault on a
//   device address the machine decodes;
// - the UD2 that stands in for each CPUID and PAUSE site.
// Anything else that faults in image code ends the run as a fault, recorded
// in the trace. Faults in host code are passed on to whatever handled them
// before (a crash stays a crash), except a clock read, which is answered
// from the real counter so host code keeps working.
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
