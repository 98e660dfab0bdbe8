// A record published outside SMM that describes an unsound table: the table
// is neither terminated nor saved, everything else goes on as for a table
// address of 0, and no boot-time script is saved for it.
#include "boot_script_fixture.h"

namespace bootscript_test {
namespace {

struct Unsound {
  const char* name;
  uint32_t length;
  uint16_t pages;
  uint16_t allocated_pages;
  sim::TablePlace place;
  // An extra SMRAM page over part of the area.
  enum { None, LastByte, Interior, Unaligned } smram;
};

const Unsound Cases[] = {
    {"no pages", 0x100, 0, 1, sim::TablePlace::Outside, Unsound::None},
    {"terminate entry runs past the pages", 4094, 1, 1, sim::TablePlace::Outside, Unsound::None},
    {"length + 3 wraps in 32 bits", 0xFFFFFFFE, 1, 1, sim::TablePlace::Outside, Unsound::None},
    {"area inside SMRAM", 0x100, 1, 1, sim::TablePlace::Smram, Unsound::None},
    {"area runs into SMRAM", 0x100, 2, 2, sim::TablePlace::Outside, Unsound::LastByte},
    {"an SMRAM page inside the area", 0x100, 3, 3, sim::TablePlace::Outside, Unsound::Interior},
    {"an SMRAM range inside the first page", 0x100, 2, 2, sim::TablePlace::Outside, Unsound::Unaligned},
};

TEST(BootScriptUnsound, TableIsNeitherWrittenNorSaved) {
  for (const Unsound& c : Cases) {
    SCOPED_TRACE(c.name);
    sim::Platform p;
    sim::OutsideBootScriptOptions o;
    o.table_length = c.length;
    o.table_pages = c.pages;
    o.allocated_pages = c.allocated_pages;
    o.table_place = c.place;
    sim::OutsideBootScript script(p.firmware, o);
    script.PublishBeforeLoad();
    ASSERT_NE(script.Table(), nullptr);
    if (c.smram != Unsound::None) {
      auto ranges = p.firmware.SmramDescriptors();
      EFI_SMRAM_DESCRIPTOR extra{};
      const uint64_t first = script.TableAddress();
      const uint64_t last = first + 0x1000ull * c.pages - 1;
      // Interior: the page after the first byte's, holding neither end.
      // Unaligned: a small range after the first byte that holds no page boundary.
      uint64_t page = c.smram == Unsound::LastByte ? (last & ~0xFFFull) : (first & ~0xFFFull) + 0x1000;
      uint64_t size = 0x1000;
      if (c.smram == Unsound::Unaligned) {
        page = first + 0x200;
        size = 0x100;
      }
      ASSERT_TRUE(c.smram != Unsound::Interior || (page > first && page + 0x1000 <= last));
      extra.PhysicalStart = extra.CpuStart = page;
      extra.PhysicalSize = size;
      ranges.push_back(extra);
      p.firmware.SetSmramDescriptors(ranges);
    }
    ASSERT_EQ(p.Load().status, EFI_SUCCESS);
    const std::vector<uint8_t> image = script.TableImage();

    p.Phase(PhaseKind::EndOfDxe);
    p.Phase(PhaseKind::DxeSmmReadyToLock);
    p.Phase(PhaseKind::SmmReadyToLock);
    EXPECT_EQ(Bytes(script.Table(), image.size()), image) << "the table was written";
    EXPECT_EQ(script.Record()->SmmLocked, 1) << "the record is locked all the same";
    EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{AddressBox}));
    auto boxes = sim::ReadLockBoxes(p.firmware);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].data, Bytes(&script.Record()->TableAddress, 8));

    p.Phase(PhaseKind::ExitBootServices);
    EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{AddressBox, RecordBox}))
        << "no boot-time script for an unsound table";
    EXPECT_EQ(Bytes(script.Table(), image.size()), image);
    BOOT_SCRIPT_PRIVATE_DATA* smram = sim::PublishedSmmBootScriptRecord(p.firmware);
    ASSERT_NE(smram, nullptr);
    EXPECT_EQ(smram->AtRuntime, 1);
  }
}

// When the SMRAM ranges could not be read (here the filling call fails),
// SMM cannot tell the outside record and its table from SMRAM: it writes
// into neither and saves no table, even one that does lie in SMRAM.
TEST(BootScriptUnsound, WithNoSmramRangesKnownTheOutsideRecordAndTableAreLeftAlone) {
  for (sim::TablePlace place : {sim::TablePlace::Outside, sim::TablePlace::Smram}) {
    SCOPED_TRACE(place == sim::TablePlace::Smram ? "table in SMRAM" : "table outside SMRAM");
    sim::Platform p;
    sim::OutsideBootScriptOptions o;
    o.table_place = place;
    sim::OutsideBootScript script(p.firmware, o);
    script.PublishBeforeLoad();
    p.firmware.Faults().FailOnce("GetCapabilities", 2, EFI_DEVICE_ERROR);
    ASSERT_EQ(p.Load().status, EFI_SUCCESS);
    const std::vector<uint8_t> image = script.TableImage();
    const std::vector<uint8_t> record = Bytes(script.Record(), sizeof(BOOT_SCRIPT_PRIVATE_DATA));

    p.Phase(PhaseKind::EndOfDxe);
    p.Phase(PhaseKind::DxeSmmReadyToLock);
    p.Phase(PhaseKind::SmmReadyToLock);
    p.Phase(PhaseKind::ExitBootServices);
    EXPECT_EQ(Bytes(script.Table(), image.size()), image) << "the table was written";
    EXPECT_EQ(Bytes(script.Record(), record.size()), record) << "the outside record was written";
    EXPECT_EQ(BoxNames(p.firmware), (std::vector<uint32_t>{RecordBox})) << "only the SMRAM record is saved";
  }
}

}  // namespace
}  // namespace bootscript_test
