// The alternate stack is large enough for the machine's emulation, the
// firmware's recording and the trace's bookkeeping done inside a claim,
// with the sanitizers' larger frames. It is mapped once and kept for the
// next installation.
#include "sim/signals/fault_signals.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define SMMRESET_SIGNALS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMMRESET_SIGNALS_ASAN 1
#endif
#endif
#if defined(SMMRESET_SIGNALS_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// A debugger stops here at a fault no claimant took (the gdb script the
// build writes, image/gdb/, breaks on it); the caller's frame holds the
// signal and the frame above the handler the faulting instruction.
extern "C" __attribute__((noinline, used)) void SmmResetFaultUnclaimed(int Signal, void* Info, void* Context) {
  __asm__ volatile("" : : "r"(Signal), "r"(Info), "r"(Context) : "memory");
}

namespace sim {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSYS};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t AltStackSize = 1u << 20;
constexpr size_t GuardSize = 4096;
constexpr unsigned long long FlagAlignmentCheck = 1ull << 18;
constexpr size_t MaxClaimants = 8;

struct Claimant {
  FaultRank rank = FaultRank::HostFault;
  FaultClaim claim = nullptr;
  void* owner = nullptr;
};

// The claimants in the order they are asked.
Claimant mClaimants[MaxClaimants];
size_t mCount = 0;
size_t mHolds = 0;
struct sigaction mPrevious[kSignalCount] {};
stack_t mPreviousStack{};
void* mAltStack = nullptr;

size_t IndexOf(int sig) {
  for (size_t i = 0; i < kSignalCount; i++)
    if (kSignals[i] == sig) return i;
  return 0;
}

bool Registered(FaultClaim claim, void* owner) {
  for (size_t i = 0; i < mCount; i++)
    if (mClaimants[i].claim == claim && mClaimants[i].owner == owner) return true;
  return false;
}

// Image code may leave EFLAGS.AC set, and the kernel keeps it for the
// handler: any unaligned access here would fault again.
inline void ClearAlignmentCheck() {
  __asm__ volatile("pushfq\n\tandq %0, (%%rsp)\n\tpopfq" : : "i"(~FlagAlignmentCheck) : "cc", "memory");
}

// A claim that ended a run left the alternate stack through siglongjmp,
// which unpoisons only the stack the run was on: under AddressSanitizer the
// dead frames below this one would still count as poisoned.
void ForgetDeadFrames() {
#if defined(SMMRESET_SIGNALS_ASAN)
  const uintptr_t low = reinterpret_cast<uintptr_t>(mAltStack);
  const uintptr_t below = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 4096;
  if (below > low && below < low + AltStackSize) __asan_unpoison_memory_region(mAltStack, below - low);
#endif
}

void OnSignal(int sig, siginfo_t* info, void* context);

void InstallHandler(int sig, struct sigaction* previous) {
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGALRM);
  sa.sa_sigaction = OnSignal;
  sigaction(sig, &sa, previous);
}

// The one way out for a fault no claimant took, and so the one place where
// the debugger's view of the faults is decided. A debugger tracing the
// process stops at every fault signal as the kernel delivers it, claimed or
// not: the engines' own traps are made invisible by telling it to let these
// signals pass silently (the gdb script does), and a fault no claimant took
// stops it here instead, before the signal goes on. The engines never use
// the trap flag a debugger would take as its own single step (the SMRAM
// guard steps out of line), and gdb cannot pass SIGTRAP on: it would pass
// its own breakpoints' traps along with it.
//
// A previous handler is called as if it had been reached directly: on the
// same signal, information and context; what it changes in the context
// holds when this handler returns. A default or ignored action is put back
// and the signal delivered again: a fault raised by the instruction itself
// recurs once this handler returns; a trap (the instruction has completed)
// or a sent signal is raised again, and this handler returns to its place
// when the action ignored it.
void PassOn(int sig, siginfo_t* info, void* context) {
  SmmResetFaultUnclaimed(sig, info, context);
  const struct sigaction& previous = mPrevious[IndexOf(sig)];
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  sigaction(sig, &previous, nullptr);
  const bool refaults = info->si_code > 0 && sig != SIGTRAP && sig != SIGSYS;
  if (refaults) return;
  raise(sig);
  InstallHandler(sig, nullptr);
}

// Each claimant is asked while it is still registered: a claim may make
// others leave or join (an SMI opens and closes SMRAM).
void Dispatch(int sig, siginfo_t* info, void* context) {
  ForgetDeadFrames();
  auto* uc = static_cast<ucontext_t*>(context);
  Claimant asked[MaxClaimants];
  const size_t count = mCount;
  for (size_t i = 0; i < count; i++) asked[i] = mClaimants[i];
  for (size_t i = 0; i < count; i++) {
    if (!Registered(asked[i].claim, asked[i].owner)) continue;
    if (asked[i].claim(asked[i].owner, sig, info, uc)) return;
  }
  PassOn(sig, info, context);
}

// The entry clears EFLAGS.AC before any unaligned access: it is not
// instrumented (the sanitizer's frame set-up writes unaligned shadow).
__attribute__((no_sanitize("address", "undefined"), noinline)) void OnSignal(int sig, siginfo_t* info,
                                                                              void* context) {
  ClearAlignmentCheck();
  Dispatch(sig, info, context);
}

void Install() {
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
  sigaltstack(&ss, &mPreviousStack);
  for (size_t i = 0; i < kSignalCount; i++) InstallHandler(kSignals[i], &mPrevious[i]);
}

void Uninstall() {
  // A handler installed over this one since keeps its place.
  for (size_t i = 0; i < kSignalCount; i++) {
    struct sigaction current {};
    sigaction(kSignals[i], nullptr, &current);
    const bool ours = (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnSignal;
    if (ours) sigaction(kSignals[i], &mPrevious[i], nullptr);
  }
  sigaltstack(&mPreviousStack, nullptr);
}

}  // namespace

void ClaimFaults(FaultRank rank, FaultClaim claim, void* owner) {
  if (Registered(claim, owner)) return;
  if (mCount == MaxClaimants) {
    std::fputs("smmreset: too many fault claimants\n", stderr);
    std::abort();
  }
  size_t at = mCount;
  while (at > 0 && mClaimants[at - 1].rank > rank) at--;
  for (size_t i = mCount; i > at; i--) mClaimants[i] = mClaimants[i - 1];
  mClaimants[at] = {rank, claim, owner};
  std::atomic_signal_fence(std::memory_order_release);
  if (mCount++ == 0 && mHolds == 0) Install();
}

void ReleaseFaults(FaultClaim claim, void* owner) {
  for (size_t i = 0; i < mCount; i++) {
    if (mClaimants[i].claim != claim || mClaimants[i].owner != owner) continue;
    for (size_t j = i + 1; j < mCount; j++) mClaimants[j - 1] = mClaimants[j];
    std::atomic_signal_fence(std::memory_order_release);
    if (--mCount == 0 && mHolds == 0) Uninstall();
    return;
  }
}

FaultSignalsHeld::FaultSignalsHeld() {
  if (mHolds++ == 0 && mCount == 0) Install();
}

FaultSignalsHeld::~FaultSignalsHeld() {
  if (--mHolds == 0 && mCount == 0) Uninstall();
}

}  // namespace sim
