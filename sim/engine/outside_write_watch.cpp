// The changed bytes are measured against the page as it was when SMM
// code's first write to it faulted.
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
  if (!open_) open_ = std::make_unique<OpenPage[]>(MaxOpenPages);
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
    if (!armed_) {
      ProtectAll(PROT_READ);
      armed_ = true;
    } else {
      ProtectAgainFirmwarePages();
    }
    smm_runs_ = true;
    return;
  }
  if (smm_runs_) RetireAll();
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
  return sig == SIGSEGV && static_cast<OutsideWriteWatch*>(self)->HandleFault(info, uc);
}

bool OutsideWriteWatch::HandleFault(siginfo_t* info, ucontext_t* uc) {
  if (!armed_ || info->si_code != SEGV_ACCERR) return false;
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  const uint64_t page = address & ~(PageSize - 1);
  if (!Watched(address) || (static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]) & PageFaultWrite) == 0) return false;
  if (firmware_.GuardedAllocationAt(address)) return false;  // the guarded pool's page
  for (size_t i = 0; i < open_count_; ++i)
    if (open_[i].page == page) return false;  // open already: it faulted for a reason of its own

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
  if (open_count_ == MaxOpenPages) {
    // A long write passes its pages: the oldest is told and closed.
    Retire(open_[0]);
    std::memmove(&open_[0], &open_[1], sizeof(OpenPage) * (MaxOpenPages - 1));
    --open_count_;
  }
  OpenPage& o = open_[open_count_++];
  o.page = page;
  o.address = address;
  std::memcpy(o.before, reinterpret_cast<const void*>(page), PageSize);
  Mprotect(page, PageSize, PROT_READ | PROT_WRITE);
  return true;
}

void OutsideWriteWatch::Retire(const OpenPage& o) {
  Mprotect(o.page, PageSize, PROT_READ);
  // Noted once the page is closed again: nothing the firmware does while
  // recording meets an open page. Each run of changed bytes is one write.
  const auto* now = reinterpret_cast<const uint8_t*>(o.page);
  bool any = false;
  for (uint64_t i = 0; i < PageSize;) {
    if (now[i] == o.before[i]) {
      ++i;
      continue;
    }
    uint64_t end = i + 1;
    while (end < PageSize && now[end] != o.before[end]) ++end;
    firmware_.NoteSmmWrite(o.page + i, end - i);
    any = true;
    i = end;
  }
  if (!any) firmware_.NoteSmmWrite(o.address, 0);
}

void OutsideWriteWatch::RetireAll() {
  // In the order SMM code first wrote them.
  const size_t count = open_count_;
  open_count_ = 0;
  for (size_t i = 0; i < count; ++i) Retire(open_[i]);
}

}  // namespace sim
