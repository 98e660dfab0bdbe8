// Pool and page allocation of both worlds, and the allocation registry.
#include "sim/firmware/firmware_impl.h"

#include <cstring>

namespace sim {
namespace {

// Hands out pool and page memory from one arena per world and records each block. Allocate appends
// the record to allocations and files its index under the address in live_by_address; Free checks
// the request against that record, then moves the index to freed_by_address. The record itself
// stays, so a second free can be told from an unknown address.
constexpr uint8_t AllocationFill = 0xAF;

}  // namespace

void* Firmware::Impl::Allocate(bool smm, bool pages, EFI_MEMORY_TYPE type, uint64_t size,
                               uint64_t limit, bool platform) {
  Arena& arena = smm ? smram : dxe;
  Allocation a;
  void* p = !pages && options.pool == PoolMode::Guarded ? AllocateGuarded(arena, size, limit, &a)
                                                        : arena.Take(size, pages ? EFI_PAGE_SIZE : 16, limit);
  if (!p) return nullptr;
  // Firmware hands over what the memory last held: never zeros a driver
  // could take for granted.
  std::memset(p, AllocationFill, size);
  a.address = reinterpret_cast<uint64_t>(p);
  a.size = size;
  a.type = type;
  a.world = smm ? World::Smm : World::Dxe;
  a.pages = pages;
  a.platform = platform;
  a.by_smm_code = !platform && CurrentWorld() == World::Smm;
  live_by_address[a.address] = allocations.size();
  // An address handed out again must not still count as freed.
  freed_by_address.erase(a.address);
  allocations.push_back(a);
  return p;
}

std::string Firmware::Impl::Free(bool smm, bool pages, uint64_t addr, uint64_t pages_count) {
  auto it = live_by_address.find(addr);
  if (it == live_by_address.end())
    return freed_by_address.count(addr) ? "buffer already freed" : "unknown buffer";
  Allocation& a = allocations[it->second];
  if ((a.world == World::Smm) != smm || a.pages != pages)
    return "buffer of another allocation service";
  // Two pages freed with a count of 1 are refused (8192 against 4096), and the block stays live.
  if (pages && a.size != pages_count * EFI_PAGE_SIZE) return "page count differs from the allocation";
  a.live = false;
  freed_by_address[addr] = it->second;
  live_by_address.erase(it);
  if (a.guard_page) FreeGuarded(a);
  return "";
}

}  // namespace sim
