#include "image/engine/syscall_filter.h"

#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace image {
namespace {

constexpr uint64_t FourGiB = 1ull << 32;

std::string mState = "not installed";

// The first executable segment of a loaded object that lies below 4 GiB.
struct LowCode {
  std::string object;
};
int FindLowCode(dl_phdr_info* info, size_t, void* data) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    if (info->dlpi_addr + ph.p_vaddr < FourGiB) {
      static_cast<LowCode*>(data)->object = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "the program";
      return 1;
    }
  }
  return 0;
}

bool Install() {
  LowCode low;
  if (dl_iterate_phdr(&FindLowCode, &low) != 0) {
    mState = "not trapped: " + low.object + " has code below 4 GiB";
    return false;
  }
  // The upper half of the instruction pointer is 0: an image mapping.
  const unsigned ip_high = offsetof(seccomp_data, instruction_pointer) + 4;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ip_high),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    mState = "not trapped: the kernel refuses no-new-privileges";
    return false;
  }
  // Every thread of the process, where the kernel can; else this one (the
  // one that runs image code; threads it starts later inherit the filter).
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0 &&
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    mState = "not trapped: the kernel refuses the seccomp filter";
    return false;
  }
  mState = "trapped";
  return true;
}

}  // namespace

bool InstallSyscallFilter() {
  static const bool installed = Install();
  return installed;
}

const std::string& SyscallFilterState() { return mState; }

}  // namespace image
