// The kernel's CPUID faulting (arch_prctl ARCH_SET_CPUID): while it is on
// for a thread, every CPUID that thread executes raises a general-protection
// fault (SIGSEGV), so image code's CPUID is answered by the machine wherever
// it lies, whatever a disassembly of the image finds. The setting is the
// thread's; a program it starts with exec begins with CPUID enabled again.
#pragma once

namespace image {

// Whether copies loaded from now on use it: the kernel and processor offer
// it (probed once per process) and it is not turned away below.
bool CpuidFaultingWorks();
// Turned away, copies loaded afterwards carry HLT at the CPUID sites their
// disassembly finds, as where the kernel refuses (tests of that fallback).
// Change it only while no copy is loaded.
void AllowCpuidFaulting(bool allowed);
// Turns it on or off for this thread; false when the kernel refuses.
bool SetCpuidFaulting(bool on);

}  // namespace image
