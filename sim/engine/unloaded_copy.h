// Unloading a copy whose entry returned an error, as the firmware does. The
// engine frees what the copy occupied (the mapped image is unmapped, the
// shared object closed) and at once reserves that address range with no
// access, so nothing else is mapped there and every later touch of it
// faults. A touch while a run is active ends the run with outcome fault
// after the owner has recorded it; outside a run a touch stays a crash, so
// host code that reads simulated memory (the summary, the sweep) asks
// whether an address lies in an unloaded copy before it reads there.
//
// The touch is claimed (sim/signals/fault_signals.h) while any range is
// reserved, before every other claimant: a touch of an unloaded copy is the
// run's fault whoever touches it, image code or host code.
#pragma once

#include <ucontext.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/engine/engine.h"
#include "sim/engine/runner.h"

namespace sim {

struct UnloadedTouch {
  uint64_t address = 0;       // the byte touched (the instruction itself for "execute")
  uint64_t instruction = 0;   // where the touching instruction lies
  const char* access = "";    // "read", "write" or "execute"
};

class UnloadedRange {
 public:
  // Records a touch (trace event, reason); the run ends once it returns, so
  // it must leave nothing alive that needs destroying.
  using OnTouch = std::function<void(const UnloadedTouch&)>;

  ~UnloadedRange();
  UnloadedRange(const UnloadedRange&) = delete;
  UnloadedRange& operator=(const UnloadedRange&) = delete;

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }
  bool Contains(uint64_t address) const { return address - base_ < size_; }

 private:
  friend std::unique_ptr<UnloadedRange> UnloadCopy(std::unique_ptr<DriverCopy>, Runner*, UnloadedRange::OnTouch,
                                                   std::string*);
  friend bool EndRunOnUnloadedTouch(void*, int, siginfo_t*, ucontext_t*);
  UnloadedRange() = default;

  uint64_t base_ = 0;
  uint64_t size_ = 0;  // whole pages
  Runner* runner_ = nullptr;
  OnTouch on_touch_;
};

// Unloads the copy: destroys it (freeing its pages) and reserves the pages
// it covered. NULL with *error set when the range cannot be reserved (the
// copy is unloaded all the same).
std::unique_ptr<UnloadedRange> UnloadCopy(std::unique_ptr<DriverCopy> copy, Runner* runner,
                                          UnloadedRange::OnTouch on_touch, std::string* error);

// The claim of the reserved ranges: when a SIGSEGV touches a reserved range
// while the range's run is active, records the touch and ends the run (no
// return). False otherwise: the fault is someone else's.
bool EndRunOnUnloadedTouch(void* owner, int signal, siginfo_t* info, ucontext_t* context);

}  // namespace sim
