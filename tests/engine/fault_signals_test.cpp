// The fault-signal dispatcher with two claimants of its own and a foreign
// handler installed before them: who is asked, in which order, and what is
// left in place afterwards.
#include "sim/signals/fault_signals.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>

namespace sim {
namespace {

// Page n of the fixture's inaccessible pages, each fault opening the page
// it touched. The guard-ranked claimant takes pages 1 and 3, the
// engine-ranked one pages 0 and 1, the foreign handler pages 2 and 4; on
// page 4 the guard-ranked claimant makes the engine-ranked one leave.
constexpr int kPages = 5;
uint8_t* gPages = nullptr;
size_t gPageSize = 0;
std::string gLog;  // each handler asked: its letter and the page (or '-' for a trap), '!' when it took it
bool gOnAltStack = true;

int PageOf(const siginfo_t* info) {
  const auto* a = static_cast<const uint8_t*>(info->si_addr);
  if (a < gPages || a >= gPages + kPages * gPageSize) return -1;
  return static_cast<int>(static_cast<size_t>(a - gPages) / gPageSize);
}

bool Take(char who, int sig, siginfo_t* info, bool mine) {
  stack_t ss{};
  sigaltstack(nullptr, &ss);
  gOnAltStack = gOnAltStack && (ss.ss_flags & SS_ONSTACK) != 0;
  const int page = sig == SIGSEGV ? PageOf(info) : -1;
  gLog += who;
  gLog += page < 0 ? '-' : static_cast<char>('0' + page);
  if (!mine || page < 0) return gLog += ' ', false;
  gLog += "! ";
  mprotect(gPages + page * gPageSize, gPageSize, PROT_READ | PROT_WRITE);
  return true;
}

bool EngineClaim(void*, int sig, siginfo_t* info, ucontext_t*) {
  const int page = PageOf(info);
  return Take('e', sig, info, page == 0 || page == 1);
}

bool GuardClaim(void*, int sig, siginfo_t* info, ucontext_t*) {
  const int page = sig == SIGSEGV ? PageOf(info) : -1;
  if (page == 4) ReleaseFaults(EngineClaim, nullptr);
  return Take('g', sig, info, page == 1 || page == 3);
}

void Foreign(int sig, siginfo_t* info, void*) {
  if (!Take('f', sig, info, true)) _exit(99);  // a fault no one here expects
}

// The fences keep the compiler from moving the log's reads across the
// handlers the touch runs.
void Touch(int page) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  (void)*reinterpret_cast<volatile uint8_t*>(gPages + page * gPageSize);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool Same(const struct sigaction& a, const struct sigaction& b) {
  return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
         ((a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler);
}

TEST(FaultSignals, ClaimantsAreAskedByRankAndWhatNoOneTakesReachesThePreviousHandler) {
  gPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  gPages = static_cast<uint8_t*>(mmap(nullptr, kPages * gPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(gPages, MAP_FAILED);
  struct sigaction foreign {}, ignore {}, old_segv {}, old_trap {};
  foreign.sa_flags = SA_SIGINFO;
  foreign.sa_sigaction = Foreign;
  sigemptyset(&foreign.sa_mask);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGSEGV, &foreign, &old_segv);
  sigaction(SIGTRAP, &ignore, &old_trap);
  stack_t stack_before{};
  sigaltstack(nullptr, &stack_before);

  // The later registration is asked first: the rank decides, not the order.
  ClaimFaults(FaultRank::Engine, EngineClaim, nullptr);
  ClaimFaults(FaultRank::SmramGuard, GuardClaim, nullptr);
  for (int page : {0, 1, 2, 3}) Touch(page);
  // A trap no one takes meets the ignoring action, and the dispatcher is
  // back in place for the next one.
  raise(SIGTRAP);
  raise(SIGTRAP);
  Touch(4);
  EXPECT_EQ(gLog, "g0 e0! g1! g2 e2 f2! g3! g- e- g- e- g4 f4! ");
  EXPECT_TRUE(gOnAltStack);

  ReleaseFaults(GuardClaim, nullptr);
  struct sigaction now {};
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_TRUE(Same(now, foreign)) << "the last claimant to leave restores the previous handler";
  sigaction(SIGTRAP, nullptr, &now);
  EXPECT_TRUE(Same(now, ignore));
  stack_t stack_after{};
  sigaltstack(nullptr, &stack_after);
  EXPECT_EQ(stack_after.ss_sp, stack_before.ss_sp);
  EXPECT_EQ(stack_after.ss_flags & SS_DISABLE, stack_before.ss_flags & SS_DISABLE);

  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGTRAP, &old_trap, nullptr);
  munmap(gPages, kPages * gPageSize);
}

// Held, the handler stays through the last claimant's leaving and passes
// what no one takes to the handler before it; the last hold restores that one.
TEST(FaultSignals, AHoldKeepsTheHandlerWithoutClaimants) {
  gPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  gPages = static_cast<uint8_t*>(mmap(nullptr, kPages * gPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(gPages, MAP_FAILED);
  gLog.clear();
  struct sigaction foreign {}, old_segv {}, installed {}, now {};
  foreign.sa_flags = SA_SIGINFO;
  foreign.sa_sigaction = Foreign;
  sigemptyset(&foreign.sa_mask);
  sigaction(SIGSEGV, &foreign, &old_segv);
  {
    FaultSignalsHeld outer;
    {
      FaultSignalsHeld inner;
      ClaimFaults(FaultRank::Engine, EngineClaim, nullptr);
      sigaction(SIGSEGV, nullptr, &installed);
      ReleaseFaults(EngineClaim, nullptr);
    }
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_TRUE(Same(now, installed)) << "a hold keeps the dispatcher in place";
    EXPECT_FALSE(Same(now, foreign));
    Touch(2);
    EXPECT_EQ(gLog, "f2! ");
  }
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_TRUE(Same(now, foreign)) << "the last hold restores the previous handler";
  sigaction(SIGSEGV, &old_segv, nullptr);
  munmap(gPages, kPages * gPageSize);
}

// With the default action before it, a fault no claimant takes ends the
// process by its own signal: a fault at the instruction, a trap or a sent
// signal raised again.
TEST(FaultSignals, WhatNoOneTakesMeetsTheDefaultAction) {
  struct Case {
    const char* what;
    void (*fault)();
    int signal;
  } cases[] = {
      {"a read of page zero", [] { (void)*reinterpret_cast<volatile int*>(getpid() & 0xF); }, SIGSEGV},
      {"INT3", [] { __asm__ volatile("int3"); }, SIGTRAP},
      {"a raised SIGTRAP", [] { raise(SIGTRAP); }, SIGTRAP},
      {"a SIGSEGV sent by kill", [] { kill(getpid(), SIGSEGV); }, SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      signal(SIGSEGV, SIG_DFL);
      signal(SIGTRAP, SIG_DFL);
      ClaimFaults(FaultRank::Engine, EngineClaim, nullptr);
      c.fault();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
  }
}

}  // namespace
}  // namespace sim
