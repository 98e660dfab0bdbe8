#include "qemu/engine/guest_call.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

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
struct sigaction mOld {};
uint64_t mCode = 0, mCodeSize = 0;
uint64_t mLoopStackTop = 0;

void OnSegv(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
  const uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  if (address == rip && rip - mCode < mCodeSize && qemu_guest_call_handler != nullptr) {
    qemu_pending_target = rip;
    g[REG_RIP] = reinterpret_cast<greg_t>(&qemu_guest_call_entry);
    return;
  }
  if (mOld.sa_flags & SA_SIGINFO) {
    if (mOld.sa_sigaction) mOld.sa_sigaction(sig, info, context);
    return;
  }
  // The default action: put it back and let the instruction fault again.
  sigaction(SIGSEGV, &mOld, nullptr);
}

}  // namespace

void InstallGuestCalls(GuestCallHandler handler, uint64_t code, uint64_t size) {
  qemu_guest_call_handler = handler;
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
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = OnSegv;
  sigaction(SIGSEGV, &sa, &mOld);
  mInstalled = true;
}

void UninstallGuestCalls() {
  qemu_guest_call_handler = nullptr;
  mCode = mCodeSize = 0;
  if (!mInstalled) return;
  struct sigaction current {};
  sigaction(SIGSEGV, nullptr, &current);
  // A handler installed over this one since keeps its place (it passes on to this one, which passes on).
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnSegv) {
    sigaction(SIGSEGV, &mOld, nullptr);
    mInstalled = false;
  }
}

uint64_t CallOnGuestStack(uint64_t fn, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9, uint64_t rsp) {
  return qemu_call_on_guest_stack(fn, rcx, rdx, r8, r9, rsp);
}

HostLoopStack::HostLoopStack(uint64_t below) : saved_(qemu_host_loop_stack) {
  qemu_host_loop_stack = below & ~uint64_t{15};
}

HostLoopStack::~HostLoopStack() { qemu_host_loop_stack = saved_; }

}  // namespace qemu
