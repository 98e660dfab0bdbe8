// GetMmioConfigBase on MSR values the test chooses: the enable bit, the base
// without its low 20 bits, and the window size formed in 32 bits, so that a
// bus-range value of 12 or more gives 0.
#include <gtest/gtest.h>

#include <vector>

#include "framework/cpu.h"
#include "s3/qel_s3_save.h"

namespace {

UINT64 gMsrValue = 0;
std::vector<UINT32> gMsrReads;

}  // namespace

extern "C" UINT64 EFIAPI ReadMsr64(UINT32 Index) {
  gMsrReads.push_back(Index);
  return gMsrValue;
}

namespace {

TEST(GetMmioConfigBase, BaseAndSizeFromTheMsrOnlyWhenItIsEnabled) {
  struct Row {
    UINT64 msr;
    BOOLEAN result;
    UINT64 base;  // expected outputs (untouched: the preset values)
    UINT32 size;
  };
  const UINT64 PresetBase = 0x1111111111111111ull;
  const UINT32 PresetSize = 0x22222222u;
  const Row rows[] = {
      {0xF8000000ull | (8 << 2) | 1, TRUE, 0xF8000000ull, 0x10000000u},  // 256 buses
      {0xE0000000ull | 1, TRUE, 0xE0000000ull, 0x00100000u},             // 1 bus
      {0xFEDCBA9876543000ull | (11 << 2) | 1, TRUE, 0xFEDCBA9876500000ull, 0x80000000u},
      {0xC0000000ull | (12 << 2) | 1, TRUE, 0xC0000000ull, 0},
      {0xC0000000ull | (15 << 2) | 1, TRUE, 0xC0000000ull, 0},
      {0xFFFFFFFFFFFFFFFFull, TRUE, 0xFFFFFFFFFFF00000ull, 0},
      {0xF8000000ull | (8 << 2), FALSE, PresetBase, PresetSize},  // bit 0 clear
      {0, FALSE, PresetBase, PresetSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msr);
    gMsrValue = row.msr;
    gMsrReads.clear();
    UINT64 base = PresetBase;
    UINT32 size = PresetSize;
    EXPECT_EQ(GetMmioConfigBase(&base, &size), row.result);
    EXPECT_EQ(base, row.base);
    EXPECT_EQ(size, row.size);
    EXPECT_EQ(gMsrReads, std::vector<UINT32>{0xC0010058u});
  }
}

}  // namespace
