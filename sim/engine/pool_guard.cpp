// A touch of a guarded page is recorded in a call of its own and the run
// ends after it returned: leaving through the runner skips every frame in
// between, so no string may be alive then.
#include "sim/engine/pool_guard.h"

#include <sys/mman.h>
#include <sys/ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/engine/runner.h"
#include "sim/signals/fault_signals.h"
#include "sim/trace/hex.h"
#if SMMRESET_RUNNER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {
namespace {

void Close(uint64_t address, uint64_t size) {
  if (size != 0 && mprotect(reinterpret_cast<void*>(address), size, PROT_NONE) != 0) {
    std::perror("smmreset: closing the guarded pool's pages");
    std::abort();
  }
}

// "write of 0x40003000, 0 bytes past the end of SMM pool buffer 0x40002fe8 of 24 bytes".
std::string TouchText(const Firmware& fw, const Allocation& a, uint64_t address, bool write, uint64_t rip) {
  std::string what = std::string(write ? "write" : "read") + " of " + HexNumber(address) + ", ";
  if (address >= a.address + a.size) {
    what += std::to_string(address - a.address - a.size) + " bytes past the end of ";
  } else if (address >= a.address) {
    what += "offset " + std::to_string(address - a.address) + " in ";
  } else {
    what += std::to_string(a.address - address) + " bytes before the start of ";
  }
  what += std::string(a.live ? "" : "freed ") + fw.AllocationName(a);
  return what + ", by the instruction at " + HexNumber(rip);
}

void RecordTouch(Firmware& fw, const Allocation& a, uint64_t address, bool write, uint64_t rip) {
  Event e("pool-guard");
  e.Str("access", write ? "write" : "read").Hex("address", address).Hex("buffer", a.address).Int("size", a.size);
  e.Str("world", WorldName(a.world)).Str("state", a.live ? "live" : "freed").Hex("instruction", rip);
  e.Fault(TouchText(fw, a, address, write, rip));
  fw.GetTrace().Add(std::move(e));
}

}  // namespace

PoolGuard::PoolGuard(Firmware& firmware) : firmware_(firmware) {
  firmware_.SetPoolProtection(this);
}

PoolGuard::~PoolGuard() {
  firmware_.SetPoolProtection(nullptr);
  if (claiming_) ReleaseFaults(&PoolGuard::Claim, this);
#if SMMRESET_RUNNER_ASAN
  // Another platform maps the same places again: the sanitizer's marks go with the guard.
  for (const auto& [address, size] : slack_) __asan_unpoison_memory_region(reinterpret_cast<void*>(address), size);
#endif
}

void PoolGuard::CloseGuardPages(uint64_t address, uint64_t size) {
  Close(address, size);
  if (!closed_.empty() && closed_.back().first + closed_.back().second == address) {
    closed_.back().second += size;
  } else {
    closed_.emplace_back(address, size);
  }
  if (!claiming_) ClaimFaults(FaultRank::PoolGuard, &PoolGuard::Claim, this);
  claiming_ = true;
}

namespace {

void Poison([[maybe_unused]] uint64_t address, [[maybe_unused]] uint64_t size, [[maybe_unused]] bool poison) {
#if SMMRESET_RUNNER_ASAN
  if (poison) {
    __asan_poison_memory_region(reinterpret_cast<void*>(address), size);
  } else {
    __asan_unpoison_memory_region(reinterpret_cast<void*>(address), size);
  }
#endif
}

}  // namespace

void PoolGuard::RefuseSlack(uint64_t address, uint64_t size, bool refuse) {
  if (size == 0) return;
  Poison(address, size, refuse);
  if (refuse) {
    slack_[address] = size;
  } else {
    slack_.erase(address);
  }
}

void PoolGuard::SlackOpen(uint64_t page, bool open) const {
  // A slack lies within the page its allocation ends on.
  for (auto it = slack_.lower_bound(page); it != slack_.end() && it->first - page < 4096; ++it)
    Poison(it->first, it->second, !open);
}

void PoolGuard::CloseAgain(uint64_t base, uint64_t size) const {
  for (const auto& [address, length] : closed_)
    if (address - base < size) Close(address, length);
}

bool PoolGuard::Closed(uint64_t address) const {
  for (const auto& [start, length] : closed_)
    if (address - start < length) return true;
  return false;
}

bool PoolGuard::Claim(void* self, int sig, siginfo_t* info, ucontext_t* uc) {
  auto* g = static_cast<PoolGuard*>(self);
  if (sig != SIGSEGV || info->si_code == SI_KERNEL) return false;
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  Runner* runner = Runner::Active();
  if (runner == nullptr || !runner->Running() || !g->Closed(address)) return false;
  const Allocation* a = g->firmware_.GuardedAllocationAt(address);
  if (a == nullptr) return false;
  const greg_t* regs = uc->uc_mcontext.gregs;
  RecordTouch(g->firmware_, *a, address, (static_cast<uint64_t>(regs[REG_ERR]) & PageFaultWrite) != 0,
              static_cast<uint64_t>(regs[REG_RIP]));
  runner->Stop(Outcome::Fault);
  return false;  // not reached while the run is active
}

}  // namespace sim
