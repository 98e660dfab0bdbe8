// The alternate stack is large enough for the machine's emulation and the
// trace's bookkeeping done inside the handler, with the sanitizers' larger
// frames; a guard page below it turns its own overflow into a crash rather
// than a silent overwrite.
#include "image/engine/signals.h"

#include <sys/mman.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "sim/engine/runner.h"  // SMMRESET_RUNNER_ASAN
#if SMMRESET_RUNNER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace image {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSYS};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t AltStackSize = 1u << 20;
constexpr size_t GuardSize = 4096;
constexpr unsigned long long FlagAlignmentCheck = 1ull << 18;

FaultHandler mHandler = nullptr;
struct sigaction mOld[kSignalCount] {};
stack_t mOldStack{};
void* mAltStack = nullptr;

size_t IndexOf(int sig) {
  for (size_t i = 0; i < kSignalCount; i++)
    if (kSignals[i] == sig) return i;
  return 0;
}

// Image code may leave EFLAGS.AC set, and the kernel keeps it for the
// handler: any unaligned access here would fault again.
inline void ClearAlignmentCheck() {
  __asm__ volatile("pushfq\n\tandq %0, (%%rsp)\n\tpopfq" : : "i"(~FlagAlignmentCheck) : "cc", "memory");
}

// Gives the signal to the handler there was before: a fault raised by the
// instruction itself runs it again once this handler returns; a trap (the
// instruction has completed) or a sent signal is raised again.
void PassOn(int sig, const Fault& fault) {
  sigaction(sig, &mOld[IndexOf(sig)], nullptr);
  const bool refaults = fault.code > 0 && sig != SIGTRAP && sig != SIGSYS;
  if (!refaults) raise(sig);
}

// A handler that ended a run left the alternate stack through siglongjmp,
// which unpoisons only the stack the run was on: under AddressSanitizer the
// dead frames below this one would still count as poisoned.
void ForgetDeadFrames() {
#if SMMRESET_RUNNER_ASAN
  const uintptr_t low = reinterpret_cast<uintptr_t>(mAltStack);
  const uintptr_t below = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 4096;
  if (below > low && below < low + AltStackSize) __asan_unpoison_memory_region(mAltStack, below - low);
#endif
}

void Dispatch(int sig, siginfo_t* info, void* context) {
  ForgetDeadFrames();
  auto* uc = static_cast<ucontext_t*>(context);
  const Fault fault = ClassifyFault(sig, *info, *uc);
  if (mHandler != nullptr && mHandler(fault, info, uc)) return;
  PassOn(sig, fault);
}

// The entry clears EFLAGS.AC before any unaligned access: it is not
// instrumented (the sanitizer's frame set-up writes unaligned shadow).
__attribute__((no_sanitize("address", "undefined"), noinline)) void OnSignal(int sig, siginfo_t* info,
                                                                              void* context) {
  ClearAlignmentCheck();
  Dispatch(sig, info, context);
}

}  // namespace

void InstallFaultSignals(FaultHandler handler) {
  mHandler = handler;
  if (mAltStack == nullptr) {
    void* map = mmap(nullptr, AltStackSize + GuardSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED ||
        mprotect(static_cast<char*>(map) + GuardSize, AltStackSize, PROT_READ | PROT_WRITE) != 0) {
      std::perror("smmreset: alternate signal stack");
      std::abort();
    }
    mAltStack = static_cast<char*>(map) + GuardSize;
  }
  stack_t ss{};
  ss.ss_sp = mAltStack;
  ss.ss_size = AltStackSize;
  sigaltstack(&ss, &mOldStack);

  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGALRM);
  sa.sa_sigaction = OnSignal;
  for (size_t i = 0; i < kSignalCount; i++) sigaction(kSignals[i], &sa, &mOld[i]);
}

void UninstallFaultSignals() {
  // A handler installed over this one since (the unloaded copies') keeps
  // its place; this one then passes everything on.
  for (size_t i = 0; i < kSignalCount; i++) {
    struct sigaction current {};
    sigaction(kSignals[i], nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnSignal) sigaction(kSignals[i], &mOld[i], nullptr);
  }
  // The previous alternate stack, or none; ours stays mapped for the next
  // installation.
  sigaltstack(&mOldStack, nullptr);
  mHandler = nullptr;
}

}  // namespace image
