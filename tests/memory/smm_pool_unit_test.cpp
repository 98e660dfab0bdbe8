// AllocatePool and AllocateZeroPool against an SMST whose pool service is
// scripted: an error status gives NULL and nothing is written, whatever
// the service left in its output; any other status gives the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/services.h"
#include "memory/smm_pool.h"

namespace {

alignas(16) uint8_t gArea[64];
EFI_STATUS gStatus = EFI_SUCCESS;
std::vector<UINTN> gSizes;
std::vector<EFI_MEMORY_TYPE> gTypes;

// Always hands out gArea, even with an error status.
EFI_STATUS EFIAPI ScriptedAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  gTypes.push_back(Type);
  gSizes.push_back(Size);
  *Buffer = gArea;
  return gStatus;
}

TEST(SmmPool, AnErrorStatusGivesNullAndAZeroPoolWritesNothing) {
  struct Row {
    const char* name;
    EFI_STATUS status;
    UINTN size;
    bool buffer;  // the buffer is the result
  };
  const Row rows[] = {
      {"success", EFI_SUCCESS, 24, true},
      {"a warning is not an error", EFI_WARN_STALE_DATA, 24, true},
      {"out of resources", EFI_OUT_OF_RESOURCES, 24, false},
      {"size 0", EFI_SUCCESS, 0, true},
  };
  EFI_SMM_SYSTEM_TABLE2 smst = {};
  smst.SmmAllocatePool = ScriptedAllocatePool;
  EFI_SMM_SYSTEM_TABLE2* saved = mSmst;
  mSmst = &smst;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gStatus = row.status;
    gSizes.clear();
    gTypes.clear();

    std::memset(gArea, 0xA5, sizeof gArea);
    EXPECT_EQ(AllocatePool(row.size), row.buffer ? gArea : nullptr);
    for (uint8_t b : gArea) ASSERT_EQ(b, 0xA5) << "AllocatePool wrote into the buffer";

    std::memset(gArea, 0xA5, sizeof gArea);
    EXPECT_EQ(AllocateZeroPool(row.size), row.buffer ? gArea : nullptr);
    for (size_t i = 0; i < sizeof gArea; ++i) {
      const uint8_t want = row.buffer && i < row.size ? 0 : 0xA5;
      ASSERT_EQ(gArea[i], want) << "at byte " << i;
    }

    EXPECT_EQ(gSizes, (std::vector<UINTN>{row.size, row.size}));
    EXPECT_EQ(gTypes, (std::vector<EFI_MEMORY_TYPE>{EfiRuntimeServicesData, EfiRuntimeServicesData}));
  }
  mSmst = saved;
}

}  // namespace
