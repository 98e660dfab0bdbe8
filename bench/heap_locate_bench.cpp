// HeapLocate among 64 imported buffers: the registry is filled once from a
// HOB list of 64 heap HOBs through its constructor against the simulated
// firmware (outside any timing); the look-up itself walks the list only and
// calls no firmware service.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/build_settings.h"
#include "framework/library_hooks.h"
#include "framework/services.h"
#include "memory/heap_registry.h"
#include "sim/firmware/firmware.h"
#include "sim/trace/trace.h"
#include "uefi/guids.h"

namespace {

constexpr uint32_t kBuffers = 64;
constexpr uint32_t kFirstHandle = 0xA000;

// The driver caches the HOB list's address for good: one list, one import,
// for the whole program.
bool ImportOnce() {
  static bool ok = [] {
    mBuildSettings.AssertStopEnable = FALSE;
    static sim::Trace trace;
    sim::FirmwareOptions options;
    options.hob_list = false;
    static sim::Firmware firmware(trace, options);
    firmware.SetInSmm(true);
    sim::HobListBuilder hobs;
    for (uint32_t i = 0; i < kBuffers; i++) {
      hobs.Heap(kFirstHandle + i, std::vector<uint8_t>(64, static_cast<uint8_t>(i)));
    }
    static std::vector<uint8_t> area;
    area = hobs.Bytes();
    if (firmware.PlatformInstallConfigurationTable(guids::HobList, area.data()) != EFI_SUCCESS) return false;
    mSystemTable = firmware.SystemTable();
    mBootServices = firmware.BootServices();
    EFI_SMM_SYSTEM_TABLE2* previous = mSmst;
    mSmst = firmware.Smst();
    (void)SmramRangesConstructor(nullptr, mSystemTable);
    (void)HobListConstructor(nullptr, mSystemTable);
    EFI_STATUS s = HeapRegistryConstructor(nullptr, mSystemTable);
    mSmst = previous;
    return s == EFI_SUCCESS;
  }();
  return ok;
}

void HeapLocate64(benchmark::State& state) {
  if (!ImportOnce()) {
    state.SkipWithError("the registry could not be filled");
    return;
  }
  const uint32_t handle = static_cast<uint32_t>(state.range(0));
  // The answer is checked once, outside the timed loop.
  HeapLocateRequest check{};
  check.Handle = handle;
  const UINT32 answer = HeapLocate(&check);
  const bool want_found = handle >= kFirstHandle && handle < kFirstHandle + kBuffers;
  if ((answer == 0) != want_found || (want_found && check.Size != 64)) {
    static std::string why;
    why = "HeapLocate answered " + std::to_string(answer) + " with size " + std::to_string(check.Size);
    state.SkipWithError(why.c_str());
    return;
  }
  HeapLocateRequest request{};
  for (auto _ : state) {
    request.Handle = handle;
    benchmark::DoNotOptimize(HeapLocate(&request));
    benchmark::ClobberMemory();
  }
}

}  // namespace

// The first buffer, the last (the walk passes all 64) and a handle none carries.
BENCHMARK(HeapLocate64)->ArgName("handle")->Arg(kFirstHandle)->Arg(kFirstHandle + kBuffers - 1)->Arg(0xFFFF);
