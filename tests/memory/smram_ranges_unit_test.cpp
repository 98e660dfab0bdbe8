// The SMRAM-range cache against a platform whose access protocol reports
// more descriptors than it wrote: the cache covers only the array it
// allocated, never the bytes behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "framework/library_hooks.h"
#include "framework/services.h"
#include "memory/smm_pool.h"
#include "memory/smram_ranges.h"
#include "sim/firmware/firmware.h"
#include "tests/memory/smm_tables.h"
#include "uefi/guids.h"

namespace {

EFI_SMRAM_DESCRIPTOR gReal = {0x10000000, 0x10000000, 0x1000, EFI_SMRAM_CLOSED};
EFI_SMRAM_DESCRIPTOR gBehind = {0x20000000, 0x20000000, 0x1000, EFI_SMRAM_CLOSED};

// Asked for the size, it reports one descriptor; asked to fill, it writes
// that one, leaves a second one's bytes right behind the array (as if the
// pool held them), and claims to have written two.
EFI_STATUS EFIAPI OverReportingCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* Size,
                                            EFI_SMRAM_DESCRIPTOR* Map) {
  if (Map == nullptr) {
    *Size = sizeof(EFI_SMRAM_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(&Map[0], &gReal, sizeof gReal);
  std::memcpy(&Map[1], &gBehind, sizeof gBehind);
  *Size = 2 * sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

TEST(SmramRangesCache, NeverCoversMoreThanTheArrayItAllocated) {
  sim::FirmwareOptions options;
  options.smm_access2 = false;
  memory_test::SmmTables tables(options);
  static EFI_SMM_ACCESS2_PROTOCOL access = {};
  access.GetCapabilities = OverReportingCapabilities;
  tables.firmware.PlatformInstallProtocol(guids::SmmAccess2Protocol, &access);

  ASSERT_EQ(SmramRangesConstructor(nullptr, mSystemTable), EFI_SUCCESS);
  EXPECT_TRUE(SmramContains(reinterpret_cast<const VOID*>(gReal.CpuStart)));
  EXPECT_TRUE(SmramContains(reinterpret_cast<const VOID*>(gReal.CpuStart + 0xFFF)));
  EXPECT_FALSE(SmramContains(reinterpret_cast<const VOID*>(gReal.CpuStart + 0x1000)));
  EXPECT_FALSE(SmramContains(reinterpret_cast<const VOID*>(gBehind.CpuStart)));
}

// Two adjacent ranges and one alone, for the guards' edges.
const EFI_SMRAM_DESCRIPTOR gEdgeMap[] = {
    {0x10000000, 0x10000000, 0x1000, EFI_SMRAM_CLOSED},
    {0x10001000, 0x10001000, 0x1000, EFI_SMRAM_CLOSED},
    {0x20000000, 0x20000000, 0x1000, EFI_SMRAM_CLOSED},
};

EFI_STATUS EFIAPI EdgeCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* Size, EFI_SMRAM_DESCRIPTOR* Map) {
  if (Map == nullptr || *Size < sizeof gEdgeMap) {
    *Size = sizeof gEdgeMap;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Map, gEdgeMap, sizeof gEdgeMap);
  *Size = sizeof gEdgeMap;
  return EFI_SUCCESS;
}

struct RangeCase {
  const char* what;
  UINT64 address, length;
  bool contained;  // SmramContainsRange
  bool overlaps;   // SmramOverlapsRange
};

TEST(SmramRangeGuards, HoldAtEveryEdge) {
  sim::FirmwareOptions options;
  options.smm_access2 = false;
  memory_test::SmmTables tables(options);
  static EFI_SMM_ACCESS2_PROTOCOL access = {};
  access.GetCapabilities = EdgeCapabilities;
  tables.firmware.PlatformInstallProtocol(guids::SmmAccess2Protocol, &access);
  ASSERT_EQ(SmramRangesConstructor(nullptr, mSystemTable), EFI_SUCCESS);

  constexpr UINT64 C = 0x20000000;  // the range alone, 0x1000 bytes
  const RangeCase cases[] = {
      {"the whole range", C, 0x1000, true, true},
      {"ending at its last byte", C + 0xF00, 0x100, true, true},
      {"ending one byte past it", C + 0xF00, 0x101, false, true},
      {"starting at its first byte", C, 1, true, true},
      {"starting one byte before it", C - 1, 2, false, true},
      {"whose last byte is its first byte", C - 0x100, 0x101, false, true},
      {"ending just before it", C - 0x100, 0x100, false, false},
      {"starting at its last byte", C + 0xFFF, 1, true, true},
      {"starting one byte past it", C + 0x1000, 0x100, false, false},
      {"around it", C - 0x1000, 0x3000, false, true},
      {"zero length at its first byte (one byte; empty)", C, 0, true, false},
      {"zero length one past it", C + 0x1000, 0, false, false},
      {"wrapping past the top of memory", ~UINT64{0} - 0xFF, 0x200, false, true},
      {"up to the top of memory", ~UINT64{0} - 0xFF, 0x100, false, false},
      {"across two adjacent ranges", 0x10000F00, 0x200, false, true},
      {"in the second of two adjacent ranges", 0x10001000, 0x1000, true, true},
      {"between the ranges", 0x18000000, 0x1000, false, false},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SmramContainsRange(reinterpret_cast<const VOID*>(static_cast<UINTN>(c.address)), c.length) != FALSE,
              c.contained);
    EXPECT_EQ(SmramOverlapsRange(c.address, c.length) != FALSE, c.overlaps);
  }
}

}  // namespace
