// The lock-box store: LockBoxSave and LockBoxRestore of a 64 KiB box, and
// LockBoxFind among 1, 16 and 256 boxes.
//
// The store runs against an SMST of this program's own: a configuration
// table with the registry entry and page and pool services that hand out
// pieces of one preallocated arena. Those services cost a few instructions,
// so the figures are the store's own code and its copy of the data, not a
// firmware's allocator (the simulated firmware's services trace every call
// and would dominate).
//
// Boxes are never freed, so every timed save gets a fresh store: a new
// empty registry list and an empty arena, set up outside the timed part.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/list.h"
#include "framework/services.h"
#include "s3/lock_box.h"
#include "s3/lock_box_layout.h"
#include "uefi/guids.h"

namespace {

constexpr size_t kBoxBytes = 64u << 10;
constexpr size_t kArenaBytes = 64u << 20;

struct BenchSmst {
  EFI_SMM_SYSTEM_TABLE2 table{};
  EFI_CONFIGURATION_TABLE entry{};
  LOCK_BOX_REGISTRY_CONTEXT context{};
  LIST_ENTRY head{};
  unsigned char* arena = nullptr;
  size_t used = 0;
};

BenchSmst gSmst;

void* Take(size_t bytes, size_t align) {
  size_t at = (gSmst.used + align - 1) & ~(align - 1);
  if (at + bytes > kArenaBytes) return nullptr;
  gSmst.used = at + bytes;
  return gSmst.arena + at;
}

EFI_STATUS EFIAPI BenchAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
  void* p = Take(Pages * EFI_PAGE_SIZE, EFI_PAGE_SIZE);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  *Memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BenchFreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI BenchAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  *Buffer = Take(Size, 16);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI BenchFreePool(VOID*) { return EFI_SUCCESS; }

// A fresh, empty store: the registry entry points at a new empty list and
// the arena starts over (every earlier box is gone with it).
void FreshStore() {
  if (gSmst.arena == nullptr) {
    gSmst.arena = static_cast<unsigned char*>(std::aligned_alloc(4096, kArenaBytes));
    std::memset(gSmst.arena, 0, kArenaBytes);  // every page touched before any timing
    gSmst.table.SmmAllocatePages = BenchAllocatePages;
    gSmst.table.SmmFreePages = BenchFreePages;
    gSmst.table.SmmAllocatePool = BenchAllocatePool;
    gSmst.table.SmmFreePool = BenchFreePool;
    gSmst.table.NumberOfTableEntries = 1;
    gSmst.table.SmmConfigurationTable = &gSmst.entry;
    gSmst.entry.VendorGuid = guids::LockBoxRegistry;
    gSmst.entry.VendorTable = &gSmst.context;
  }
  gSmst.used = 0;
  InitializeListHead(&gSmst.head);
  gSmst.context.Signature = LOCK_BOX_REGISTRY_SIGNATURE;
  gSmst.context.ListHeadAddress = reinterpret_cast<UINT64>(&gSmst.head);
  mSmst = &gSmst.table;
}

EFI_GUID BoxGuid(uint32_t n) {
  EFI_GUID g = {0x6c0ab5e1, 0x2f1d, 0x4b7a, {0x9e, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
  g.Data4[4] = static_cast<UINT8>(n >> 24);
  g.Data4[5] = static_cast<UINT8>(n >> 16);
  g.Data4[6] = static_cast<UINT8>(n >> 8);
  g.Data4[7] = static_cast<UINT8>(n);
  return g;
}

std::vector<unsigned char>& Data() {
  static std::vector<unsigned char> d = [] {
    std::vector<unsigned char> v(kBoxBytes);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<unsigned char>(i * 7u + 3u);
    return v;
  }();
  return d;
}

void LockBoxSave64K(benchmark::State& state) {
  const EFI_GUID guid = BoxGuid(1);
  std::vector<unsigned char>& data = Data();
  for (auto _ : state) {
    FreshStore();
    // Only the save itself is timed (manual time: pausing the benchmark's
    // own timer costs more than a save of this size takes).
    const auto start = std::chrono::steady_clock::now();
    EFI_STATUS s = LockBoxSave(&guid, data.data(), data.size());
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (s != EFI_SUCCESS) state.SkipWithError("LockBoxSave failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBoxBytes));
}

void LockBoxRestore64K(benchmark::State& state) {
  FreshStore();
  const EFI_GUID guid = BoxGuid(1);
  std::vector<unsigned char>& data = Data();
  if (LockBoxSave(&guid, data.data(), data.size()) != EFI_SUCCESS) state.SkipWithError("LockBoxSave failed");
  std::vector<unsigned char> out(kBoxBytes);
  for (auto _ : state) {
    UINTN length = out.size();
    EFI_STATUS s = LockBoxRestore(&guid, out.data(), &length);
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
  }
  if (std::memcmp(out.data(), data.data(), kBoxBytes) != 0) state.SkipWithError("restore gave other data");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBoxBytes));
}

// The box looked for is the last one saved: the walk passes every record.
void LockBoxFindLast(benchmark::State& state) {
  const uint32_t boxes = static_cast<uint32_t>(state.range(0));
  FreshStore();
  unsigned char byte = 0x5A;
  for (uint32_t i = 0; i < boxes; i++) {
    EFI_GUID g = BoxGuid(i);
    if (LockBoxSave(&g, &byte, 1) != EFI_SUCCESS) state.SkipWithError("LockBoxSave failed");
  }
  const EFI_GUID last = BoxGuid(boxes - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(LockBoxFind(&last));
  }
}

}  // namespace

BENCHMARK(LockBoxSave64K)->UseManualTime();
BENCHMARK(LockBoxRestore64K);
BENCHMARK(LockBoxFindLast)->Arg(1)->Arg(16)->Arg(256);
