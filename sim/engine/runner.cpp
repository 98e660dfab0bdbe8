#include "sim/engine/runner.h"

#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/engine/fixed_places.h"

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
// Frames left on the driver stack by a run that was left through a signal
// handler on the alternate stack keep their poison (the jump out unpoisons
// only the stack it leaves from): each run starts on a clean stack.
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
  const size_t page = PageSize();
  stack_size_ = (stack_size + page - 1) / page * page;
  mapping_size_ = stack_size_ + GuardSize;
  std::string error;
  mapping_ = MapFixed(FixedPlace::DriverStack, mapping_size_, PROT_NONE, &error);
  if (!mapping_) {
    std::fprintf(stderr, "smmreset: %s\n", error.c_str());
    std::abort();
  }
  if (mprotect(static_cast<char*>(mapping_) + GuardSize, stack_size_, PROT_READ | PROT_WRITE) != 0) {
    std::perror("smmreset: driver stack");
    std::abort();
  }
}

Runner::~Runner() {
  if (gActive == this) gActive = nullptr;
  munmap(mapping_, mapping_size_);
}

uintptr_t Runner::StackLow() const { return reinterpret_cast<uintptr_t>(mapping_) + GuardSize; }

Runner* Runner::Active() { return gActive; }
uintptr_t Runner::StackHigh() const { return StackLow() + stack_size_; }

Outcome Runner::Run(const std::function<void()>& action) {
  if (running_) {
    action();
    return Outcome::Returned;
  }
  action_ = &action;
  outcome_ = Outcome::Returned;
  access_depth_ = 0;
  stop_pending_ = false;
  running_ = true;
  time_up_ = 0;
  gActive = this;
  ArmTimer();
  if (sigsetjmp(jump_, 1) == 0) {
    ForgetDriverFrames(StackLow(), stack_size_);
    StartSwitch(&host_fake_stack_, reinterpret_cast<const void*>(StackLow()), stack_size_);
    SmmResetRunOnStack(reinterpret_cast<void*>(StackHigh()), &Runner::OnDriverStack, this);
  }
  // Here after the action returned or after a stop jumped back.
  FinishSwitch(host_fake_stack_, nullptr, nullptr);
  gActive = nullptr;  // a timer signal still on its way finds no run
  DisarmTimer();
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

void Runner::EnterAccess() {
  CheckTimeLimit();
  if (access_depth_++ == 0 && access_hook_) access_hook_(true);
}

void Runner::LeaveAccess() {
  if (access_depth_ > 0 && --access_depth_ == 0 && access_hook_) access_hook_(false);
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

void Runner::OnAlarm(int) {
  Runner* r = gActive;
  if (!r || !r->running_) return;
  if (!r->time_up_) {
    // First expiry: let the next safe point end the run cleanly.
    r->time_up_ = 1;
    return;
  }
  // No safe point within the grace period (a loop without any access).
  r->Stop(Outcome::TimeLimit);
}

void Runner::ArmTimer() {
  timer_armed_ = time_limit_ms_ != 0;
  if (!timer_armed_) return;
  struct sigaction sa {};
  sa.sa_handler = &Runner::OnAlarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGALRM, &sa, &old_alarm_);
  itimerval t{};
  t.it_value.tv_sec = time_limit_ms_ / 1000;
  t.it_value.tv_usec = (time_limit_ms_ % 1000) * 1000;
  t.it_interval.tv_sec = GraceMs / 1000;
  t.it_interval.tv_usec = (GraceMs % 1000) * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

void Runner::DisarmTimer() {
  if (!timer_armed_) return;
  timer_armed_ = false;
  itimerval t{};
  setitimer(ITIMER_REAL, &t, nullptr);
  sigaction(SIGALRM, &old_alarm_, nullptr);
}

}  // namespace sim
