#include "image/engine/cpu_faulting.h"

#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace image {

bool SetCpuidFaulting(bool on) {
  // ARCH_SET_CPUID's argument is whether CPUID is allowed.
  return syscall(SYS_arch_prctl, ARCH_SET_CPUID, on ? 0 : 1) == 0;
}

namespace {
bool mAllowed = true;
}  // namespace

void AllowCpuidFaulting(bool allowed) { mAllowed = allowed; }

bool CpuidFaultingWorks() {
  static const bool works = [] {
    if (syscall(SYS_arch_prctl, ARCH_GET_CPUID, 0) != 1) return false;  // already off, or no such call
    if (!SetCpuidFaulting(true)) return false;
    SetCpuidFaulting(false);
    return true;
  }();
  return works && mAllowed;
}

}  // namespace image
