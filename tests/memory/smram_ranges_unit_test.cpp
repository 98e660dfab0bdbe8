// The SMRAM-range cache against a platform whose access protocol reports
// more descriptors than it wrote: the cache covers only the array it
// allocated, never the bytes behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "framework/library_hooks.h"
#include "framework/services.h"
#include "memory/smm_pool.h"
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

}  // namespace
