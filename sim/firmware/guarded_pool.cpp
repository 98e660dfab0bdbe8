// The guarded pool's layout: each pool allocation ends where its guard page
// begins, its start aligned as the pool promises (8 bytes), and the few
// bytes between its end and the guard page hold a pattern that its free
// checks; a freed allocation's pages close for good. The protection
// (PoolProtection) closes the pages; the firmware only says which.
#include <cstring>

#include "sim/firmware/firmware_impl.h"
#include "sim/trace/hex.h"

namespace sim {
namespace {

constexpr uint64_t PoolAlignment = 8;  // what AllocatePool promises
constexpr uint8_t SlackPattern = 0xDB;

// The registry's view from inside the firmware, for naming an allocation.
struct MemoryView : FirmwareMemory {
  explicit MemoryView(FirmwareState* state) : FirmwareMemory(state) {}
};

}  // namespace

const char* PoolModeName(PoolMode mode) { return mode == PoolMode::Guarded ? "guarded" : "plain"; }

bool ParsePoolMode(const std::string& name, PoolMode* out) {
  if (name == "plain") {
    *out = PoolMode::Plain;
  } else if (name == "guarded") {
    *out = PoolMode::Guarded;
  } else {
    return false;
  }
  return true;
}

void* Firmware::Impl::AllocateGuarded(Arena& arena, uint64_t size, uint64_t limit, Allocation* a) {
  if (size > arena.Size()) return nullptr;
  const uint64_t span = (size + PoolAlignment - 1) & ~(PoolAlignment - 1);
  const uint64_t data = (span + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1};
  void* p = arena.Take(data + EFI_PAGE_SIZE, EFI_PAGE_SIZE, limit);
  if (!p) return nullptr;
  a->pages_base = reinterpret_cast<uint64_t>(p);
  a->guard_page = a->pages_base + data;
  const uint64_t start = a->guard_page - span;
  std::memset(reinterpret_cast<void*>(start + size), SlackPattern, span - size);
  if (pool_protection) {
    pool_protection->CloseGuardPages(a->guard_page, EFI_PAGE_SIZE);
    pool_protection->RefuseSlack(start + size, span - size, true);
  }
  return reinterpret_cast<void*>(start);
}

void Firmware::Impl::FreeGuarded(const Allocation& a) {
  const uint64_t end = a.address + a.size;
  if (pool_protection) pool_protection->RefuseSlack(end, a.guard_page - end, false);
  const auto* slack = reinterpret_cast<const uint8_t*>(end);
  uint64_t changed = 0, first = 0;
  for (uint64_t i = a.guard_page - end; i-- > 0;) {
    if (slack[i] == SlackPattern) continue;
    ++changed;
    first = i;
  }
  if (changed)
    pool_overrun = std::to_string(changed) + " of the " + std::to_string(a.guard_page - end) +
                   " bytes past the end of " + MemoryView(this).AllocationName(a) +
                   " were written (the first at offset " + std::to_string(a.size + first) + ")";
  if (pool_protection && a.guard_page > a.pages_base)
    pool_protection->CloseGuardPages(a.pages_base, a.guard_page - a.pages_base);
}

void Firmware::Impl::StopOnPoolOverrun() {
  if (pool_overrun.empty()) return;
  stop_reason = "pool overrun: " + pool_overrun;
  pool_overrun.clear();
  if (stop) stop(stop_reason);
}

PoolMode FirmwareMemory::GetPoolMode() const { return impl_->options.pool; }

void FirmwareMemory::SetPoolProtection(PoolProtection* protection) { impl_->pool_protection = protection; }

const Allocation* FirmwareMemory::GuardedAllocationAt(uint64_t addr) const {
  // The allocation at or before addr is the one whose pages hold it: each
  // guarded allocation's pages and guard page lie before the next one's.
  const FirmwareState& fw = *impl_;
  for (const auto* index : {&fw.live_by_address, &fw.freed_by_address}) {
    auto it = index->upper_bound(addr);
    if (it == index->begin()) continue;
    const Allocation& a = fw.allocations[std::prev(it)->second];
    if (!a.guard_page) continue;
    if (addr - a.guard_page < EFI_PAGE_SIZE) return &a;
    if (!a.live && addr - a.pages_base < a.guard_page - a.pages_base) return &a;
  }
  // An address in a freed allocation's first page, before its start.
  auto it = fw.freed_by_address.upper_bound(addr);
  if (it != fw.freed_by_address.end()) {
    const Allocation& a = fw.allocations[it->second];
    if (a.guard_page && addr - a.pages_base < a.guard_page - a.pages_base) return &a;
  }
  return nullptr;
}

std::string FirmwareMemory::AllocationName(const Allocation& a) const {
  std::string name = std::string(a.world == World::Smm ? "SMM pool buffer " : "pool buffer ") + HexNumber(a.address) +
                     " of " + std::to_string(a.size) + " bytes";
  std::string published;
  for (const Published& p : PublishedPointers())
    if (p.pointer == a.address) published += (published.empty() ? "" : ", ") + p.what + " " + p.name;
  if (a.platform) published = "the platform's" + std::string(published.empty() ? "" : ", ") + published;
  return published.empty() ? name : name + " (" + published + ")";
}

}  // namespace sim
