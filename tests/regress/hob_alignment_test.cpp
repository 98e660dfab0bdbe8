// A HOB whose length is not a multiple of 8 leaves every later HOB at an
// unaligned address. The walk and the heap import read such HOBs field by
// field as unaligned values (the sanitizer build reported the aligned reads
// they made before), and still find and import what follows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/assert_stop.h"
#include "framework/library_hooks.h"
#include "framework/services.h"
#include "memory/heap_registry.h"
#include "memory/hob_list.h"
#include "sim/firmware/firmware.h"
#include "tests/memory/smm_tables.h"
#include "uefi/guids.h"

BOOLEAN AssertStop(UINT32) { return TRUE; }

namespace {

alignas(8) uint8_t gHobArea[4096];

TEST(HobAlignment, HobsAfterAnOddLengthAreWalkedAndImportedAtTheirUnalignedAddresses) {
  sim::FirmwareOptions options;
  options.hob_list = false;
  memory_test::SmmTables tables(options);
  (void)SmramRangesConstructor(nullptr, mSystemTable);

  // A HOB of another type, 9 bytes long, then a heap HOB and a plain GUID
  // HOB, each at an odd address.
  const uint8_t odd[9] = {0x06, 0x00, 0x09, 0x00, 0, 0, 0, 0, 0xAA};
  const EFI_GUID other = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  const uint8_t payload[3] = {1, 2, 3};
  sim::HobListBuilder b;
  b.Raw(odd, sizeof odd).Heap(0x77, {'o', 'd', 'd'}).Guid(other, payload, sizeof payload);
  std::vector<uint8_t> bytes = b.Bytes();
  ASSERT_LE(bytes.size(), sizeof gHobArea);
  std::memcpy(gHobArea, bytes.data(), bytes.size());
  ASSERT_EQ(tables.firmware.PlatformInstallConfigurationTable(guids::HobList, gHobArea), EFI_SUCCESS);

  (void)HobListConstructor(nullptr, mSystemTable);
  ASSERT_EQ(HeapRegistryConstructor(nullptr, mSystemTable), EFI_SUCCESS);

  const auto* heap = static_cast<const uint8_t*>(FindGuidHob(&guids::HeapHob));
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(heap) % 2, 1u) << "the heap HOB should stand at an odd address";
  EXPECT_NE(FindGuidHob(&other), nullptr);

  HeapLocateRequest r = {0x77, 0, 0};
  ASSERT_EQ(HeapLocate(&r), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Address), r.Size), "odd");
}

}  // namespace
