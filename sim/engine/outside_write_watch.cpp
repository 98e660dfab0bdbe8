// A step is the one write that faulted, run again with its page open: out
// of line, or with the trap flag set where it cannot run elsewhere. The
// changed bytes are measured against the page as it was before the step.
#include "sim/engine/outside_write_watch.h"

#include <sys/mman.h>
#include <sys/ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/signals/fault_signals.h"

namespace sim {
namespace {

constexpr uint64_t TrapFlag = 0x100;

void Mprotect(uint64_t address, uint64_t size, int protection) {
  if (size != 0 && mprotect(reinterpret_cast<void*>(address), size, protection) != 0) {
    std::perror("smmreset: protecting memory outside SMRAM");
    std::abort();
  }
}

}  // namespace

OutsideWriteWatch::OutsideWriteWatch(Firmware& firmware) : firmware_(firmware) {}

OutsideWriteWatch::~OutsideWriteWatch() { Stop(); }

void OutsideWriteWatch::Start() {
  if (started_) return;
  ranges_ = firmware_.OutsideSmramArenas();
  started_ = true;
  firmware_.SetOutsideWriteProtection(this);
  ClaimFaults(FaultRank::OutsideWrites, &OutsideWriteWatch::Claim, this);
}

void OutsideWriteWatch::Stop() {
  if (!started_) return;
  Runs(Running::OtherCode);
  if (armed_) ProtectAll(PROT_READ | PROT_WRITE);
  armed_ = false;
  firmware_page_count_ = 0;
  firmware_pages_overflow_ = false;
  firmware_.SetOutsideWriteProtection(nullptr);
  ReleaseFaults(&OutsideWriteWatch::Claim, this);
  started_ = false;
}

void OutsideWriteWatch::Runs(Running who) {
  if (!started_) return;
  if (who == Running::SmmCode) {
    if (smm_runs_) return;
    FinishStep();
    if (!armed_) {
      ProtectAll(PROT_READ);
      armed_ = true;
    } else {
      ProtectAgainFirmwarePages();
    }
    smm_runs_ = true;
    return;
  }
  FinishStep();  // a step a stop left behind is noted
  smm_runs_ = false;
}

void OutsideWriteWatch::ProtectAll(int protection) {
  // The closed pages as the registry has them: each guarded allocation's
  // guard page, and a freed one's pages before it.
  closed_.clear();
  for (const Allocation& a : firmware_.Allocations()) {
    if (!a.guard_page || !Watched(a.guard_page)) continue;
    const uint64_t from = a.live ? a.guard_page : a.pages_base;
    if (!closed_.empty() && closed_.back().base + closed_.back().size == from) {
      closed_.back().size += a.guard_page + PageSize - from;
    } else {
      closed_.push_back({from, a.guard_page + PageSize - from});
    }
  }
  if (!std::is_sorted(closed_.begin(), closed_.end(),
                      [](const MemoryRange& x, const MemoryRange& y) { return x.base < y.base; }))
    std::sort(closed_.begin(), closed_.end(), [](const MemoryRange& x, const MemoryRange& y) { return x.base < y.base; });
  for (const MemoryRange& r : ranges_) {
    uint64_t at = r.base;
    for (const MemoryRange& c : closed_) {
      if (c.base - r.base >= r.size) continue;
      if (c.base > at) Mprotect(at, c.base - at, protection);
      at = std::max(at, c.base + c.size);
    }
    if (at < r.base + r.size) Mprotect(at, r.base + r.size - at, protection);
  }
}

void OutsideWriteWatch::ProtectAgainFirmwarePages() {
  if (firmware_pages_overflow_) {
    ProtectAll(PROT_READ);
  } else {
    // A page the firmware wrote may have closed since (an allocation freed).
    for (size_t i = 0; i < firmware_page_count_; ++i)
      if (!firmware_.GuardedAllocationAt(firmware_pages_[i])) Mprotect(firmware_pages_[i], PageSize, PROT_READ);
  }
  firmware_page_count_ = 0;
  firmware_pages_overflow_ = false;
}

bool OutsideWriteWatch::Watched(uint64_t address) const {
  for (const MemoryRange& r : ranges_)
    if (address - r.base < r.size) return true;
  return false;
}

bool OutsideWriteWatch::Claim(void* self, int sig, siginfo_t* info, ucontext_t* uc) {
  auto* w = static_cast<OutsideWriteWatch*>(self);
  if (sig == SIGSEGV) return w->HandleFault(info, uc);
  if (sig == SIGILL) return w->HandleOutOfLineEnd(uc);
  if (sig == SIGTRAP) return w->HandleStep(uc);
  return false;
}

bool OutsideWriteWatch::HandleFault(siginfo_t* info, ucontext_t* uc) {
  if (!armed_) return false;
  greg_t* regs = uc->uc_mcontext.gregs;
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  const uint64_t rip = static_cast<uint64_t>(regs[REG_RIP]);
  const uint64_t page = address & ~(PageSize - 1);
  auto pass = [&] {
    if (out_of_line_.AtCopy(rip)) {
      out_of_line_.Abandon(uc);
      FinishStep();
    }
    return false;
  };
  if (info->si_code != SEGV_ACCERR || !Watched(address) || (static_cast<uint64_t>(regs[REG_ERR]) & PageFaultWrite) == 0)
    return pass();
  if (firmware_.GuardedAllocationAt(address)) return pass();  // the guarded pool's page
  for (size_t i = 0; i < open_count_; ++i)
    if (open_[i].page == page) return pass();  // open already: it faulted for a reason of its own

  if (!smm_runs_) {
    // Anyone else's write: its page stays open until SMM code runs again.
    Mprotect(page, PageSize, PROT_READ | PROT_WRITE);
    if (firmware_page_count_ < MaxFirmwarePages) {
      firmware_pages_[firmware_page_count_++] = page;
    } else {
      firmware_pages_overflow_ = true;
    }
    return true;
  }

  // A step whose trap never came (a processor model that ignores the trap
  // flag) ends at the next access; a copy that meets another protected page
  // runs again with that page open too.
  const bool again = out_of_line_.AtCopy(rip);
  if (stepping_ && rip != step_rip_ && !again) FinishStep();
  if (open_count_ == MaxOpenPages) Retire(open_[--open_count_]);  // a long string write passes its pages
  OpenPage& o = open_[open_count_++];
  o.page = page;
  o.address = address;
  std::memcpy(o.before, reinterpret_cast<const void*>(page), PageSize);
  Mprotect(page, PageSize, PROT_READ | PROT_WRITE);
  if (again) return true;
  stepping_ = true;
  step_rip_ = rip;
  if (!out_of_line_.Start(uc, reinterpret_cast<const uint8_t*>(rip))) regs[REG_EFL] |= TrapFlag;
  return true;
}

bool OutsideWriteWatch::HandleOutOfLineEnd(ucontext_t* uc) {
  if (!stepping_ || !out_of_line_.AtEnd(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]))) return false;
  out_of_line_.Finish(uc);
  FinishStep();
  return true;
}

bool OutsideWriteWatch::HandleStep(ucontext_t* uc) {
  if (!stepping_ || out_of_line_.Running()) return false;
  uc->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(TrapFlag);
  FinishStep();
  return true;
}

void OutsideWriteWatch::Retire(OpenPage& o) {
  const auto* now = reinterpret_cast<const uint8_t*>(o.page);
  uint64_t lo = PageSize, hi = 0;
  for (uint64_t i = 0; i < PageSize; ++i) {
    if (now[i] == o.before[i]) continue;
    lo = std::min(lo, i);
    hi = i + 1;
  }
  Mprotect(o.page, PageSize, PROT_READ);
  // Noted once the page is closed again: nothing the firmware does while
  // recording meets an open page.
  if (hi == 0) {
    firmware_.NoteSmmWrite(o.address, 0);
  } else {
    firmware_.NoteSmmWrite(o.page + lo, hi - lo);
  }
}

void OutsideWriteWatch::FinishStep() {
  if (!stepping_ && open_count_ == 0) return;
  out_of_line_.Forget();
  stepping_ = false;
  // Oldest first, so the notes follow the instruction's order.
  const size_t count = open_count_;
  open_count_ = 0;
  for (size_t i = 0; i < count; ++i) Retire(open_[i]);
}

}  // namespace sim
