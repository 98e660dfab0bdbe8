// The guarded pool's protection (sim::PoolProtection): the pages the
// firmware names (each allocation's guard page, a freed allocation's pages)
// become inaccessible (mprotect PROT_NONE) and stay so, and under the
// address sanitizer the bytes between an allocation's end and its guard page
// are poisoned, so the sanitizer reports an access there at once.
//
// A touch of those pages while a run is active ends the run with outcome
// fault: a pool-guard event names the allocation, its size and how far past
// its end (or where in it, once freed) the access lay. The touch is claimed
// (sim/signals/fault_signals.h) after the unloaded copies and before the
// SMRAM guard, whoever touches them: driver code of either engine, or the
// firmware's own services reading what the driver handed them. Outside a
// run a touch stays a crash; host code reads simulated memory through
// tools/platform/platform_memory.h, which never faults.
//
// The SMRAM guard opens the whole SMRAM arena when SMRAM opens; it calls
// CloseAgain afterwards so the guarded pages of the arena stay closed, and
// SlackOpen around its own copies of a page.
#pragma once

#include <ucontext.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/firmware/firmware.h"

namespace sim {

class PoolGuard : public PoolProtection {
 public:
  explicit PoolGuard(Firmware& firmware);
  ~PoolGuard() override;
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;

  void CloseGuardPages(uint64_t address, uint64_t size) override;
  void RefuseSlack(uint64_t address, uint64_t size, bool refuse) override;
  // Closes every guarded page in [base, base + size) again, after something
  // else changed the protection of that range.
  void CloseAgain(uint64_t base, uint64_t size) const;
  bool Closed(uint64_t address) const;
  // Whether the sanitizer lets the SMRAM guard's own copies of the page at
  // `page` read and write the slack on it (true) or refuses it again (false).
  void SlackOpen(uint64_t page, bool open) const;

 private:
  static bool Claim(void* self, int sig, siginfo_t* info, ucontext_t* uc);

  Firmware& firmware_;
  std::vector<std::pair<uint64_t, uint64_t>> closed_;  // address, size: whole pages, in the order closed
  std::map<uint64_t, uint64_t> slack_;                  // address, size: the refused bytes of live allocations
  bool claiming_ = false;
};

}  // namespace sim
