#include "qemu/engine/guest_call.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "sim/signals/fault_signals.h"

#if defined(__SANITIZE_ADDRESS__)
#define SMMRESET_GUEST_CALL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMMRESET_GUEST_CALL_ASAN 1
#endif
#endif
#if defined(SMMRESET_GUEST_CALL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

extern "C" {
void qemu_guest_call_entry();
uint64_t qemu_call_on_guest_stack(uint64_t fn, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9, uint64_t rsp);
// Read by the entry (guest_call_x64.S).
__attribute__((visibility("hidden"))) uint64_t qemu_pending_target = 0;
__attribute__((visibility("hidden"))) uint64_t qemu_host_loop_stack = 0;
__attribute__((visibility("hidden"))) qemu::GuestCallHandler qemu_guest_call_handler = nullptr;
}

namespace qemu {
namespace {

constexpr size_t LoopStackSize = 1u << 20;

bool mInstalled = false;
uint64_t mCode = 0, mCodeSize = 0;
uint64_t mLoopStackTop = 0;
GuestCallHandler mHandler = nullptr;

// Every guest call enters the host loop's stack afresh, below frames a
// stopped run left without returning: under the address sanitizer their
// poison is stale, so what lies below the entry is made addressable first.
uint64_t EnterHandler(uint64_t target, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9, uint64_t rsp) {
#if defined(SMMRESET_GUEST_CALL_ASAN)
  uint64_t sp;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  const uint64_t low = mLoopStackTop - LoopStackSize;
  if (sp > low && sp <= mLoopStackTop) __asan_unpoison_memory_region(reinterpret_cast<void*>(low), sp - low);
#endif
  return mHandler(target, rcx, rdx, r8, r9, rsp);
}

// A host fetch from guest code becomes a call of the handler: the entry runs
// in place of the fetch, with the caller's registers and stack as they are.
bool ClaimGuestCall(void*, int signal, siginfo_t* info, ucontext_t* uc) {
  greg_t* g = uc->uc_mcontext.gregs;
  const uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  if (signal != SIGSEGV || reinterpret_cast<uint64_t>(info->si_addr) != rip || rip - mCode >= mCodeSize ||
      qemu_guest_call_handler == nullptr)
    return false;
  qemu_pending_target = rip;
  g[REG_RIP] = reinterpret_cast<greg_t>(&qemu_guest_call_entry);
  return true;
}

}  // namespace

void InstallGuestCalls(GuestCallHandler handler, uint64_t code, uint64_t size) {
  mHandler = handler;
  qemu_guest_call_handler = &EnterHandler;
  mCode = code;
  mCodeSize = size;
  if (mLoopStackTop == 0) {
    void* stack = mmap(nullptr, LoopStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
      std::perror("smmreset: the QEMU engine's host stack");
      std::abort();
    }
    mLoopStackTop = reinterpret_cast<uint64_t>(stack) + LoopStackSize;
  }
  qemu_host_loop_stack = mLoopStackTop;
  if (mInstalled) return;
  sim::ClaimFaults(sim::FaultRank::Engine, ClaimGuestCall, nullptr);
  mInstalled = true;
}

void UninstallGuestCalls() {
  qemu_guest_call_handler = nullptr;
  mCode = mCodeSize = 0;
  if (!mInstalled) return;
  sim::ReleaseFaults(ClaimGuestCall, nullptr);
  mInstalled = false;
}

uint64_t CallOnGuestStack(uint64_t fn, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9, uint64_t rsp) {
  return qemu_call_on_guest_stack(fn, rcx, rdx, r8, r9, rsp);
}

HostLoopStack::HostLoopStack(uint64_t below) : saved_(qemu_host_loop_stack) {
  qemu_host_loop_stack = below & ~uint64_t{15};
}

HostLoopStack::~HostLoopStack() { qemu_host_loop_stack = saved_; }

}  // namespace qemu
