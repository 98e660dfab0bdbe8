// The instructions the trap handler answers instead of letting them fault:
// privileged instructions, device loads and stores and the HLT trap sites in
// image code, answered from the copy's simulated machine; the clock and
// CPUID in host code, answered from the real processor while they fault for
// the image. Each answer leaves the context past the instruction; false
// means the instruction is not one of them.
#pragma once

#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>

#include "image/engine/trap_handler.h"

namespace image {

// Readable code bytes from RIP up to the end of its section (at most one instruction's worth).
size_t CodeAvailable(const TrapTarget& t, uint64_t rip);

// Image code.
bool EmulatePrivileged(const TrapTarget& t, greg_t* g);  // the general-protection fault's instruction
bool EmulateMemoryAccess(const TrapTarget& t, greg_t* g, uint64_t fault_address);  // a page fault's
bool AnswerTrapSite(const TrapTarget& t, greg_t* g);  // the HLT at a CPUID or PAUSE site

// Host code.
bool HostClock(uint64_t rip, greg_t* g);  // RDTSC, RDTSCP
bool HostCpuid(uint64_t rip, greg_t* g);  // CPUID while CPUID faults

}  // namespace image
