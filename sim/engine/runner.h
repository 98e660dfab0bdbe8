// The runner: runs an action (a driver entry, a firmware phase, another SMM
// module's call) on the driver stack and brings control back when the run
// ends, whether the action returns or the machine ends the run (reset,
// power-off, error stop), the image engine reports a fault, or the time
// limit passes.
//
// The driver stack lies at its fixed place below 4 GiB
// (sim/address_map/fixed_places.h), so every address on it fits in 32 bits (the
// debugger trap passes addresses in EAX) and is the same in every run, with an
// inaccessible guard below it. A run is left by siglongjmp to the point Run saved with the
// signal mask, so Stop works from a signal handler too (the image engine
// calls it from its claim of a SIGSEGV, through the fault-signal dispatcher). Host frames between the stop and Run
// are skipped: the machine and the firmware keep their state consistent at
// every call boundary, so nothing is left half-done.
//
// The time limit uses setitimer (ITIMER_REAL): the host clock is never read
// while driver code runs (the image engine traps RDTSC). A timer and a
// SIGALRM action the process had before (a fuzzer's own limit) are put
// back: the timer after each run, less the time the run took, the action
// once the last runner goes; a SIGALRM between runs reaches that action.
// When the limit
// passes, the next safe point (EnterAccess, on every machine access of a
// copy, or CheckTimeLimit, at every firmware call's entry) ends the run; a
// run that reaches no safe point within a short grace period is ended from
// the timer signal itself when the signal interrupted the driver's own code,
// never in the middle of a firmware service.
#pragma once

#include <sys/time.h>

#include <csignal>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine/machine.h"

#if defined(__SANITIZE_ADDRESS__)
#define SMMRESET_RUNNER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMMRESET_RUNNER_ASAN 1
#endif
#endif
#ifndef SMMRESET_RUNNER_ASAN
#define SMMRESET_RUNNER_ASAN 0
#endif

namespace sim {

class Runner {
 public:
  // Firmware gives SMM code a small fixed stack: 16 KiB is ample for the
  // driver and shows a runaway at once.
  // The address sanitizer's frames (red zones around every local) are
  // several times larger: there the default is 64 KiB.
  static constexpr size_t DefaultStackSize = (SMMRESET_RUNNER_ASAN ? 64u : 16u) << 10;
  static constexpr size_t MinStackSize = 4096;
  static size_t MaxStackSize();  // what the stack's fixed place holds
  static constexpr unsigned DefaultTimeLimitMs = 20000;
  // Grace after the limit for a run that reaches no safe point.
  static constexpr unsigned GraceMs = 500;
  // Grace periods after which a run stuck in host code is ended where it is.
  static constexpr unsigned StuckGracePeriods = 20;

  explicit Runner(size_t stack_size = DefaultStackSize);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the action on the driver stack. Returns Returned when it returned,
  // else the outcome given to Stop. An action started while another runs
  // (a nested call) runs at once on the current stack; a stop inside it
  // ends the outer run.
  Outcome Run(const std::function<void()>& action);

  // Ends the running action with this outcome: never returns while an action
  // runs. Outside a run it does nothing (the caller keeps the outcome).
  void Stop(Outcome outcome);

  bool Running() const { return running_; }
  // The runner whose action is running on this process's driver stack, or NULL.
  static Runner* Active();

  // Machine accesses made for a copy are bracketed by these (the Platform's
  // table for hosted copies; the image engine around an emulated
  // instruction). EnterAccess is a time-limit safe point. A stop requested
  // inside the bracket takes effect at LeaveAccess, once the machine's own
  // frames have returned and released what they hold; outside any bracket
  // RequestStop stops at once.
  // An access that reads and writes processor registers only (the clock,
  // CPUID, PAUSE, MSRs, control and debug registers) never reaches memory:
  // it brackets without the hook, which a stall's clock reads in DXE code
  // would otherwise pay at every read.
  enum class Reach { Memory, RegistersOnly };
  void EnterAccess(Reach reach = Reach::Memory);
  void LeaveAccess();
  void RequestStop(Outcome outcome);
  // Called with true as the outermost bracket opens and with false as it
  // closes: the machine's own frames run in between, as the platform (the
  // SMRAM guard lets the machine, a debugger reading trap text among it,
  // see SMRAM as it is).
  void SetAccessHook(std::function<void(bool inside)> hook) { access_hook_ = std::move(hook); }
  // Inside a copy's machine access (between EnterAccess and LeaveAccess).
  bool InAccess() const { return access_depth_ > 0; }

  // The code of a loaded copy (an image's code sections, a hosted object):
  // once the limit and its grace have passed, a run interrupted there is
  // ended at once; anywhere else (host code) only at a safe point.
  void AddDriverCode(uintptr_t start, size_t size);
  void RemoveDriverCode(uintptr_t start);
  bool InDriverCode(uintptr_t address) const;

  // What a process watching this one hears of each run (tools/cli/
  // watched_run.cpp): it begins (with its limit), the limit's signal came,
  // it ends. The watcher is called from the signal handler too.
  enum class Notice : char { Begins = 'B', LimitSignal = 'L', Ends = 'E' };
  using Watcher = void (*)(Notice notice, unsigned limit_ms);
  static void SetWatcher(Watcher watcher);

  // 0 disables the limit.
  void SetTimeLimitMs(unsigned ms) { time_limit_ms_ = ms; }
  unsigned TimeLimitMs() const { return time_limit_ms_; }
  // A safe point: ends the run with TimeLimit when the limit has passed.
  void CheckTimeLimit();
  bool TimeUp() const { return time_up_ != 0; }

  // Replaces the driver stack by one of Bytes (rounded up to pages) at the
  // same place; false with *error while a run is active or outside
  // MinStackSize..MaxStackSize() (the stack is then unchanged).
  bool SetStackSize(size_t bytes, std::string* error);
  size_t StackSize() const { return stack_size_; }

  // With painting on, every run starts with the whole stack filled with a
  // pattern, and PeakStackUse tells how deep the last run went: the bytes
  // from the top down to the lowest one that was changed.
  void SetPaintStack(bool on) { paint_ = on; }
  size_t PeakStackUse() const;

  // The usable driver stack [StackLow, StackHigh); the guard lies below.
  uintptr_t StackLow() const;
  uintptr_t StackHigh() const;
  // Whether a fault at Address with the stack pointer at Rsp is an overflow
  // of the driver stack: the address lies in the guard below the stack, or
  // the stack pointer was moved below the stack and the access is next to it
  // (a frame larger than the guard).
  bool Overflowed(uintptr_t address, uintptr_t rsp) const {
    if (address >= StackLow()) return false;
    if (StackLow() - address <= GuardSize) return true;
    const uintptr_t distance = address >= rsp ? address - rsp : rsp - address;
    return rsp < StackLow() && distance <= 4096;
  }
  // Inaccessible bytes below the stack: deep enough that a large frame
  // allocated past the end still lands in it.
  static constexpr size_t GuardSize = 64u << 10;

 private:
  static constexpr uint8_t StackPaint = 0xA5;
  bool Map(size_t stack_size, std::string* error);
  void PaintStack();
  static void OnDriverStack(void* self);
  static void OnAlarm(int, siginfo_t*, void* context);
  void ArmTimer();
  void DisarmTimer();
  void ReleaseAlarm();

  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  size_t stack_size_ = 0;
  bool paint_ = false;

  const std::function<void()>* action_ = nullptr;
  bool running_ = false;
  Outcome outcome_ = Outcome::Returned;
  sigjmp_buf jump_;

  unsigned time_limit_ms_ = DefaultTimeLimitMs;
  volatile sig_atomic_t time_up_ = 0;
  unsigned access_depth_ = 0;
  bool access_hooked_ = false;  // the outermost bracket called the hook
  std::function<void(bool)> access_hook_;
  bool stop_pending_ = false;
  Outcome pending_ = Outcome::Returned;
  bool timer_armed_ = false;
  unsigned grace_periods_ = 0;
  std::vector<std::pair<uintptr_t, size_t>> driver_code_;
  bool uses_alarm_ = false;  // counted among the runners that installed the time limit's action
  itimerval other_timer_{};  // the process's timer before the run
  timespec armed_at_{};

  // Stack bounds and fake stack for AddressSanitizer's fiber annotations.
  void* host_fake_stack_ = nullptr;
  const void* host_stack_bottom_ = nullptr;
  size_t host_stack_size_ = 0;
};

}  // namespace sim
