// A step is the one instruction that faulted, run again: out of line, or
// with the trap flag set (the kernel clears the flag for any other signal's
// handler). A run stopped in between (the time limit) leaves no step behind
// but the guard's own record, which opening SMRAM clears.
#include "sim/engine/smram_guard.h"

#include <sys/ucontext.h>
#include <ucontext.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/engine/runner.h"
#include "sim/signals/fault_signals.h"
#include "sim/trace/hex.h"

namespace sim {
namespace {

constexpr uint64_t PageSize = 4096;
constexpr uint64_t TrapFlag = 0x100;

void Mprotect(uint64_t address, uint64_t size, int protection) {
  if (size != 0 && mprotect(reinterpret_cast<void*>(address), size, protection) != 0) {
    std::perror("smmreset: protecting SMRAM");
    std::abort();
  }
}

// The span of bytes that differ between `before` and the page now.
void ChangedSpan(const std::vector<uint8_t>& before, uint64_t page, uint64_t* first, uint64_t* size) {
  const auto* now = reinterpret_cast<const uint8_t*>(page);
  uint64_t lo = PageSize, hi = 0;
  for (uint64_t i = 0; i < PageSize; ++i) {
    if (now[i] == before[i]) continue;
    if (i < lo) lo = i;
    hi = i + 1;
  }
  if (hi == 0) return;
  *first = page + lo;
  *size = hi - lo;
}

}  // namespace

SmramGuard::SmramGuard(Firmware& firmware) : firmware_(firmware) {
  firmware_.SetSmramProtection(this);
}

SmramGuard::~SmramGuard() {
  DxeCodeRuns(false);
  if (shut_) OpenAll();
  firmware_.SetSmramProtection(nullptr);
}

void SmramGuard::AddRange(uint64_t base, uint64_t size, const std::vector<GuardedPart>& parts) {
  // Mapped with the parts' own protection; closed at once while SMRAM is.
  ranges_.push_back({base, size, parts, std::vector<bool>(parts.size(), true)});
  if (shut_) CloseRange(ranges_.back());
}

void SmramGuard::RemoveRange(uint64_t base) {
  for (size_t i = code_open_.size(); i-- > 0;)
    if (code_open_[i] == base) code_open_.erase(code_open_.begin() + static_cast<long>(i));
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (ranges_[i].base != base) continue;
    ranges_.erase(ranges_.begin() + static_cast<long>(i));
    return;
  }
}

bool SmramGuard::Covers(uint64_t address) const { return RangeAt(address) != nullptr; }

const SmramGuard::Range* SmramGuard::RangeAt(uint64_t address) const {
  for (const Range& r : ranges_)
    if (address - r.base < r.size) return &r;
  return nullptr;
}

SmramGuard::Range* SmramGuard::MutableRangeAt(uint64_t address) {
  return const_cast<Range*>(static_cast<const SmramGuard*>(this)->RangeAt(address));
}

const GuardedPart* SmramGuard::PartAt(uint64_t address) const {
  const Range* r = RangeAt(address);
  if (r == nullptr) return nullptr;
  for (const GuardedPart& p : r->parts)
    if (address - p.address < p.size) return &p;
  return nullptr;
}

const uint8_t* SmramGuard::CodeAt(uint64_t address) const {
  const GuardedPart* p = PartAt(address);
  if (p != nullptr && p->loaded != nullptr) return p->loaded + (address - p->address);
  return reinterpret_cast<const uint8_t*>(address);
}

std::string SmramGuard::Describe(uint64_t address) const {
  const GuardedPart* p = PartAt(address);
  if (p == nullptr || p->name.empty()) return "";
  return p->name + "+" + HexNumber(address - p->address);
}

void SmramGuard::SetPart(Range& r, size_t i, bool open) {
  if (r.open[i] == open) return;
  const GuardedPart& p = r.parts[i];
  Mprotect(p.address, p.size, open ? p.protection : PROT_NONE);
  if (open && pool_) pool_->CloseAgain(p.address, p.size);
  r.open[i] = open;
}

void SmramGuard::CloseRange(Range& r) {
  bool all = !r.parts.empty();
  for (bool open : r.open) all = all && open;
  if (!all) {
    for (size_t i = 0; i < r.parts.size(); ++i) SetPart(r, i, false);
    return;
  }
  // Every part open: one call closes them all (the pages between them are closed already).
  Mprotect(r.base, r.size, PROT_NONE);
  r.open.assign(r.parts.size(), false);
}

void SmramGuard::DxeCodeRuns(bool runs) {
  if (runs) {
    if (closed_) return;
    closed_ = true;
    for (Range& r : ranges_) CloseRange(r);
    if (!shut_) ClaimFaults(FaultRank::SmramGuard, &SmramGuard::Claim, this);
    shut_ = true;
    return;
  }
  if (closed_) {
    FinishStep();  // a step the run left behind (a stop in between) is noted and its page closed
    code_open_.clear();
    // Open for a machine access: the pool's guarded pages are open too, so every part is set again.
    if (machine_)
      for (Range& r : ranges_) r.open.assign(r.parts.size(), false);
    machine_ = false;
    closed_ = false;
  }
  // Outside a run (also past a stop, which leaves the pages as they were) they open at once.
  const Runner* runner = Runner::Active();
  if (shut_ && (runner == nullptr || !runner->Running())) OpenAll();
}

void SmramGuard::OpenAll() {
  for (Range& r : ranges_)
    for (size_t i = 0; i < r.parts.size(); ++i) SetPart(r, i, true);
  if (shut_) ReleaseFaults(&SmramGuard::Claim, this);
  shut_ = false;
}

bool SmramGuard::OpenDeferred(uint64_t address) {
  for (Range& r : ranges_) {
    if (address - r.base >= r.size) continue;
    for (size_t i = 0; i < r.parts.size(); ++i) {
      if (address - r.parts[i].address >= r.parts[i].size) continue;
      if (r.open[i]) return false;  // open already: the fault has a reason of its own
      SetPart(r, i, true);
      return true;
    }
    return false;  // a gap no one may touch
  }
  return false;
}

void SmramGuard::MachineAccess(bool inside) {
  if (!closed_) {
    // The machine reads memory without faulting: a deferred open happens first.
    if (inside && shut_) OpenAll();
    return;
  }
  if (inside == machine_) return;
  FinishStep();
  machine_ = inside;
  for (Range& r : ranges_) {
    if (inside) {
      // The machine's own access never reaches past an allocation, and the
      // pages close again as it returns: only DXE and SMM code meet the pool's guard.
      for (const GuardedPart& p : r.parts) Mprotect(p.address, p.size, p.protection);
      r.open.assign(r.parts.size(), true);
      continue;
    }
    Mprotect(r.base, r.size, PROT_NONE);
    r.open.assign(r.parts.size(), false);
    for (uint64_t base : code_open_)
      if (base == r.base) OpenCode(r);
  }
}

void SmramGuard::OpenCode(Range& r) {
  for (size_t i = 0; i < r.parts.size(); ++i)
    if (r.parts[i].protection & PROT_EXEC) SetPart(r, i, true);
}

bool SmramGuard::Claim(void* self, int sig, siginfo_t* info, ucontext_t* uc) {
  auto* g = static_cast<SmramGuard*>(self);
  if (g->stepping_ && g->out_of_line_.Ended(sig, uc)) return g->HandleOutOfLineEnd(uc);
  if (sig == SIGSEGV) return g->HandleFault(info, uc);
  if (sig == SIGTRAP) return g->HandleStep(uc);
  return false;
}

bool SmramGuard::HandleFault(siginfo_t* info, ucontext_t* uc) {
  if (info->si_code == SI_KERNEL) return false;
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  if (!closed_) return shut_ && OpenDeferred(address);  // the access runs again on the open part
  greg_t* regs = uc->uc_mcontext.gregs;
  const uint64_t rip = static_cast<uint64_t>(regs[REG_RIP]);
  const uint64_t error = static_cast<uint64_t>(regs[REG_ERR]);
  Range* range = MutableRangeAt(address);
  const GuardedPart* part = PartAt(address);
  const uint64_t page = address & ~(PageSize - 1);
  // A fault that is not the guard's is passed on; a copy run out of line
  // then stands back at its instruction, which faults as it would have.
  auto pass = [&] {
    if (out_of_line_.AtCopy(rip)) {
      out_of_line_.Abandon(uc);
      FinishStep();
    }
    return false;
  };
  if (range == nullptr || part == nullptr) return pass();  // outside SMRAM, or a gap no one may touch
  // A page that is open already faulted for a reason of its own.
  for (const OpenPage& o : open_)
    if (o.page == page) return pass();
  for (uint64_t base : code_open_)
    if (base == range->base && (part->protection & PROT_EXEC)) return pass();

  if ((error & PageFaultFetch) != 0 || address == rip) {
    firmware_.NoteSmramAccess("code", address, 0, Describe(address));
    if (firmware_.GetSmramLock() == SmramLock::Enforce) {
      firmware_.EndRunAfterSmramFetch();  // leaves through the runner when a run is active
    }
    // Observe: the code runs on, its data pages still closed, until the
    // firmware next has control.
    OpenCode(*range);
    code_open_.push_back(range->base);
    return true;
  }

  // A step whose trap never came (a processor model that ignores the trap
  // flag, such as valgrind's) ends at the next access.
  // A copy that meets another closed page runs again with that page open too.
  const bool again = out_of_line_.AtCopy(rip);
  if (stepping_ && rip != step_rip_ && !again) FinishStep();
  OpenPage o;
  o.page = page;
  o.address = address;
  o.write = (error & PageFaultWrite) != 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(page);
  if (pool_) pool_->SlackOpen(page, true);  // the guard's copies read the page whole
  if (firmware_.GetSmramLock() == SmramLock::Enforce) {
    // The instruction meets all ones; the page's own bytes come back after it.
    Mprotect(page, PageSize, PROT_READ | PROT_WRITE);
    o.bytes.assign(bytes, bytes + PageSize);
    std::memset(reinterpret_cast<void*>(page), 0xFF, PageSize);
  } else {
    Mprotect(page, PageSize, part->protection);
    if (o.write && (part->protection & PROT_READ)) o.bytes.assign(bytes, bytes + PageSize);
  }
  open_.push_back(std::move(o));
  if (again) return true;
  stepping_ = true;
  step_rip_ = rip;
  if (!out_of_line_.Start(uc, CodeAt(rip))) regs[REG_EFL] |= TrapFlag;
  return true;
}

bool SmramGuard::HandleOutOfLineEnd(ucontext_t* uc) {
  if (!stepping_ || !out_of_line_.AtEnd(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]))) return false;
  out_of_line_.Finish(uc);
  FinishStep();
  return true;
}

bool SmramGuard::HandleStep(ucontext_t* uc) {
  if (!stepping_) return false;
  uc->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(TrapFlag);
  FinishStep();
  return true;
}

void SmramGuard::FinishStep() {
  if (!stepping_) return;
  out_of_line_.Forget();
  const bool enforce = firmware_.GetSmramLock() == SmramLock::Enforce;
  // The notes are made once the pages are closed again, so nothing the
  // firmware does while recording meets an open page.
  struct Note {
    bool write;
    uint64_t address, size;
  };
  Note notes[4];
  size_t count = 0;
  for (const OpenPage& o : open_) {
    Note n{o.write, o.address, 0};
    if (o.write && enforce) {
      // What the write would have changed, measured against the all-ones page.
      ChangedSpan(std::vector<uint8_t>(PageSize, 0xFF), o.page, &n.address, &n.size);
    } else if (o.write && !o.bytes.empty()) {
      ChangedSpan(o.bytes, o.page, &n.address, &n.size);
    }
    if (enforce) std::memcpy(reinterpret_cast<void*>(o.page), o.bytes.data(), PageSize);
    if (pool_) pool_->SlackOpen(o.page, false);
    Mprotect(o.page, PageSize, PROT_NONE);
    if (count < 4) notes[count++] = n;
  }
  open_.clear();
  stepping_ = false;
  for (size_t i = 0; i < count; ++i)
    firmware_.NoteSmramAccess(notes[i].write ? "write" : "read", notes[i].address, notes[i].size,
                              Describe(notes[i].address));
}

}  // namespace sim
