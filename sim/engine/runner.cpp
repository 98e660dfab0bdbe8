#include "sim/engine/runner.h"

#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/address_map/fixed_places.h"

#if defined(__SANITIZE_ADDRESS__)
#define SMMRESET_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMMRESET_ASAN_FIBERS 1
#endif
#endif
#if defined(SMMRESET_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" void SmmResetRunOnStack(void* stack_top, void (*fn)(void*), void* arg);

namespace sim {
namespace {

// The runner whose action is running; the timer signal reaches it here.
Runner* gActive = nullptr;

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// AddressSanitizer must be told when the stack changes, or it takes the
// driver stack for a stack overflow and a jump back for stack corruption.
// Without the sanitizer these do nothing.
void StartSwitch(void** fake_stack_save, const void* bottom, size_t size) {
#if defined(SMMRESET_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
  (void)fake_stack_save, (void)bottom, (void)size;
#endif
}
// A run that was stopped left its frames on the driver stack, and with them
// the sanitizer's marks of their scopes and red zones; so does a stop from a
// handler on the alternate signal stack (the jump out clears only the stack
// it leaves from). Each run starts on a clean stack.
void ForgetDriverFrames(uintptr_t low, size_t size) {
#if defined(SMMRESET_ASAN_FIBERS)
  __asan_unpoison_memory_region(reinterpret_cast<void*>(low), size);
#else
  (void)low, (void)size;
#endif
}
void FinishSwitch(void* fake_stack_save, const void** bottom_old, size_t* size_old) {
#if defined(SMMRESET_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#else
  (void)fake_stack_save, (void)bottom_old, (void)size_old;
#endif
}

}  // namespace

Runner::Runner(size_t stack_size) {
  std::string error;
  if (!Map(stack_size, &error)) {
    std::fprintf(stderr, "smmreset: %s\n", error.c_str());
    std::abort();
  }
}

bool Runner::Map(size_t stack_size, std::string* error) {
  const size_t page = PageSize();
  stack_size_ = (stack_size + page - 1) / page * page;
  mapping_size_ = stack_size_ + GuardSize;
  mapping_ = MapFixed(FixedPlace::DriverStack, mapping_size_, PROT_NONE, error);
  if (!mapping_) return false;
  if (mprotect(static_cast<char*>(mapping_) + GuardSize, stack_size_, PROT_READ | PROT_WRITE) != 0) {
    std::perror("smmreset: driver stack");
    std::abort();
  }
  return true;
}

bool Runner::SetStackSize(size_t bytes, std::string* error) {
  if (running_) {
    *error = "the driver stack cannot change while a run is active";
    return false;
  }
  if (bytes < MinStackSize || bytes > MaxStackSize()) {
    *error = "a driver stack of " + std::to_string(bytes) + " bytes is outside " + std::to_string(MinStackSize) +
             " to " + std::to_string(MaxStackSize());
    return false;
  }
  // The same place as before: the old stack goes first.
  const size_t old = stack_size_;
  munmap(mapping_, mapping_size_);
  if (Map(bytes, error)) return true;
  std::string again;
  if (!Map(old, &again)) {
    std::fprintf(stderr, "smmreset: %s\n", again.c_str());
    std::abort();
  }
  return false;
}

size_t Runner::MaxStackSize() { return FixedPlaceOf(FixedPlace::DriverStack).slot_size - GuardSize; }

void Runner::PaintStack() {
  std::memset(reinterpret_cast<void*>(StackLow()), StackPaint, stack_size_);
}

size_t Runner::PeakStackUse() const {
  const auto* low = reinterpret_cast<const uint8_t*>(StackLow());
  size_t untouched = 0;
  while (untouched < stack_size_ && low[untouched] == StackPaint) untouched++;
  return stack_size_ - untouched;
}

Runner::~Runner() {
  if (gActive == this) gActive = nullptr;
  ReleaseAlarm();
  munmap(mapping_, mapping_size_);
}

uintptr_t Runner::StackLow() const { return reinterpret_cast<uintptr_t>(mapping_) + GuardSize; }

Runner* Runner::Active() { return gActive; }
uintptr_t Runner::StackHigh() const { return StackLow() + stack_size_; }

namespace {
Runner::Watcher gWatcher = nullptr;
}  // namespace

void Runner::SetWatcher(Watcher watcher) { gWatcher = watcher; }

Outcome Runner::Run(const std::function<void()>& action) {
  if (running_) {
    action();
    return Outcome::Returned;
  }
  action_ = &action;
  outcome_ = Outcome::Returned;
  access_depth_ = 0;
  access_hooked_ = false;
  stop_pending_ = false;
  running_ = true;
  time_up_ = 0;
  gActive = this;
  if (gWatcher) gWatcher(Notice::Begins, time_limit_ms_);
  ArmTimer();
  if (sigsetjmp(jump_, 1) == 0) {
    ForgetDriverFrames(StackLow(), stack_size_);
    if (paint_) PaintStack();
    StartSwitch(&host_fake_stack_, reinterpret_cast<const void*>(StackLow()), stack_size_);
    SmmResetRunOnStack(reinterpret_cast<void*>(StackHigh()), &Runner::OnDriverStack, this);
  }
  // Here after the action returned or after a stop jumped back.
  FinishSwitch(host_fake_stack_, nullptr, nullptr);
  gActive = nullptr;  // a timer signal still on its way finds no run
  DisarmTimer();
  if (gWatcher) gWatcher(Notice::Ends, 0);
  running_ = false;
  action_ = nullptr;
  return outcome_;
}

void Runner::OnDriverStack(void* self) {
  auto* r = static_cast<Runner*>(self);
  FinishSwitch(nullptr, &r->host_stack_bottom_, &r->host_stack_size_);
  (*r->action_)();
  StartSwitch(nullptr, r->host_stack_bottom_, r->host_stack_size_);
}

void Runner::Stop(Outcome outcome) {
  if (!running_) return;
  outcome_ = outcome;
  StartSwitch(nullptr, host_stack_bottom_, host_stack_size_);
  siglongjmp(jump_, 1);
}

void Runner::EnterAccess(Reach reach) {
  CheckTimeLimit();
  if (access_depth_++ == 0) access_hooked_ = reach == Reach::Memory && access_hook_;
  if (access_depth_ == 1 && access_hooked_) access_hook_(true);
}

void Runner::LeaveAccess() {
  if (access_depth_ > 0 && --access_depth_ == 0 && access_hooked_) {
    access_hooked_ = false;
    if (access_hook_) access_hook_(false);
  }
  if (access_depth_ == 0 && stop_pending_) {
    stop_pending_ = false;
    Stop(pending_);
  }
}

void Runner::RequestStop(Outcome outcome) {
  if (running_ && access_depth_ > 0) {
    if (!stop_pending_) pending_ = outcome;
    stop_pending_ = true;
    return;
  }
  Stop(outcome);
}

void Runner::CheckTimeLimit() {
  if (running_ && time_up_) Stop(Outcome::TimeLimit);
}

void Runner::AddDriverCode(uintptr_t start, size_t size) { driver_code_.push_back({start, size}); }

void Runner::RemoveDriverCode(uintptr_t start) {
  for (size_t i = 0; i < driver_code_.size(); i++) {
    if (driver_code_[i].first == start) {
      driver_code_.erase(driver_code_.begin() + static_cast<long>(i));
      return;
    }
  }
}

bool Runner::InDriverCode(uintptr_t address) const {
  for (const auto& [start, size] : driver_code_)
    if (address - start < size) return true;
  return false;
}

namespace {

// The time limit's action is installed once, by the first runner that arms
// the timer, and the action it replaced is put back as the last runner
// goes; between runs the signal goes on to that action.
struct sigaction gOtherAlarm {};
unsigned gAlarmUsers = 0;
bool gAlarmInstalled = false;
// From arming the limit until the call that cancels it has returned: a
// signal then is the limit's own, come as the run ended.
volatile sig_atomic_t gLimitArmed = 0;

void PassAlarmOn(int sig, siginfo_t* info, void* context) {
  if ((gOtherAlarm.sa_flags & SA_SIGINFO) && gOtherAlarm.sa_sigaction != nullptr) {
    gOtherAlarm.sa_sigaction(sig, info, context);
  } else if (!(gOtherAlarm.sa_flags & SA_SIGINFO) && gOtherAlarm.sa_handler != SIG_DFL &&
             gOtherAlarm.sa_handler != SIG_IGN) {
    gOtherAlarm.sa_handler(sig);
  } else if (gOtherAlarm.sa_handler == SIG_DFL) {
    // What the default action does: the process ends by the signal.
    sigaction(SIGALRM, &gOtherAlarm, nullptr);
    gAlarmInstalled = false;
    raise(SIGALRM);
  }
}

// A timer running before a run, less the time the run took; one that came
// due in between fires a millisecond later.
itimerval Remaining(const itimerval& before, const timespec& armed) {
  if (before.it_value.tv_sec == 0 && before.it_value.tv_usec == 0) return before;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t elapsed_us = (now.tv_sec - armed.tv_sec) * 1000000 + (now.tv_nsec - armed.tv_nsec) / 1000;
  int64_t left_us = before.it_value.tv_sec * 1000000 + before.it_value.tv_usec - elapsed_us;
  if (left_us < 1000) left_us = 1000;
  itimerval t = before;
  t.it_value.tv_sec = left_us / 1000000;
  t.it_value.tv_usec = left_us % 1000000;
  return t;
}

}  // namespace

void Runner::OnAlarm(int sig, siginfo_t* info, void* context) {
  Runner* r = gActive;
  if (!r || !r->running_) {
    if (!gLimitArmed) PassAlarmOn(sig, info, context);
    return;
  }
  if (!r->time_up_) {
    // First expiry: let the next safe point end the run cleanly.
    r->time_up_ = 1;
    if (gWatcher) gWatcher(Notice::LimitSignal, 0);
    return;
  }
  // No safe point within the grace period (a loop without any access): the
  // run ends here when the driver's own code was interrupted. Host code (a
  // firmware service, the machine) is never left in the middle; it reaches
  // a safe point when it returns or calls again, unless it is stuck itself.
  const auto* uc = static_cast<const ucontext_t*>(context);
  const uintptr_t rip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  r->grace_periods_++;
  if ((r->access_depth_ == 0 && r->InDriverCode(rip)) || r->grace_periods_ > StuckGracePeriods)
    r->Stop(Outcome::TimeLimit);
}

void Runner::ArmTimer() {
  timer_armed_ = time_limit_ms_ != 0;
  if (!timer_armed_) return;
  grace_periods_ = 0;
  if (!uses_alarm_) {
    uses_alarm_ = true;
    gAlarmUsers++;
  }
  if (!gAlarmInstalled) {
    struct sigaction sa {};
    sa.sa_sigaction = &Runner::OnAlarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGALRM, &sa, &gOtherAlarm);
    gAlarmInstalled = true;
  }
  itimerval t{};
  t.it_value.tv_sec = time_limit_ms_ / 1000;
  t.it_value.tv_usec = (time_limit_ms_ % 1000) * 1000;
  t.it_interval.tv_sec = GraceMs / 1000;
  t.it_interval.tv_usec = (GraceMs % 1000) * 1000;
  gLimitArmed = 1;
  setitimer(ITIMER_REAL, &t, &other_timer_);
  if (other_timer_.it_value.tv_sec != 0 || other_timer_.it_value.tv_usec != 0)
    clock_gettime(CLOCK_MONOTONIC_COARSE, &armed_at_);
}

void Runner::DisarmTimer() {
  if (!timer_armed_) return;
  timer_armed_ = false;
  const itimerval t = Remaining(other_timer_, armed_at_);
  setitimer(ITIMER_REAL, &t, nullptr);
  gLimitArmed = 0;
}

void Runner::ReleaseAlarm() {
  if (!uses_alarm_) return;
  uses_alarm_ = false;
  if (--gAlarmUsers != 0 || !gAlarmInstalled) return;
  // An action installed over this one since keeps its place.
  struct sigaction now {};
  sigaction(SIGALRM, nullptr, &now);
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &Runner::OnAlarm) sigaction(SIGALRM, &gOtherAlarm, nullptr);
  gAlarmInstalled = false;
}

}  // namespace sim
