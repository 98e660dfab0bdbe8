// System calls from image code never reach the kernel: a seccomp filter
// answers every system call made from an instruction below 4 GiB with
// SECCOMP_RET_TRAP (SIGSYS, reported as a fault) and allows all others.
// Image copies are mapped below 4 GiB and the simulator's own code is not
// (position-independent executables and shared libraries lie far above), so
// the filter can neither stop nor slow down the simulator's own calls beyond
// its few instructions. A filter stays for the life of the process and is
// inherited by the programs it starts (the disassembler): their system
// calls are made by the C library and the vDSO, mapped above 4 GiB too.
#pragma once

#include <string>

namespace image {

// Installs the filter once per process (later calls return the first
// result). False when it is not installed: the kernel refuses, or some code
// of the process lies below 4 GiB, where the filter would trap it.
bool InstallSyscallFilter();
// "trapped", or why system calls from image code are not.
const std::string& SyscallFilterState();

}  // namespace image
